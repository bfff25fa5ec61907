// Live watcher figures, each beside a baseline measured in the same run:
//   1. latency from a file's creation to its record being found by Index::Get (median of 1000),
//      beside the raw event stream's delivery latency;
//   2. events per second the pipeline absorbs in a burst of 100,000 file creations, with the
//      events dropped by the queue and the kernel queue overflows, beside the creation rate
//      without any watcher;
//   3. time and number of inotify watches to set up a stream over a 200,000-entry tree, beside
//      a plain walk of the same folders.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_stream.h"
#include "engine/index.h"
#include "engine/watcher.h"
#include "engine/watcher_testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace engine;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string makeTempDir() {
  char tmpl[] = "/tmp/vz_watch_bench_XXXXXX";
  return fs::canonical(::mkdtemp(tmpl)).string();
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

struct Percentiles {
  double p50, p90, p99;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

int64_t slabKB() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  int64_t v = 0;
  std::string unit;
  while (f >> key >> v >> unit) {
    if (key == "Slab:") return v;
  }
  return 0;
}

void latency() {
  constexpr int kFiles = 1000;
  std::string dir = makeTempDir();

  // Baseline: the stream alone, time until its callback sees the path.
  std::atomic<int> seen{-1};
  std::vector<double> raw;
  {
    EventStreamOptions o;
    o.fanotify = FanotifyUse::Never;
    o.callback = [&](const char* p, uint32_t) {
      const char* base = std::strrchr(p, '/');
      if (base && base[1] == 'r') seen.store(std::atoi(base + 2), std::memory_order_release);
    };
    auto s = start_fsevents(dir.c_str(), o);
    s->WaitReady(std::chrono::seconds(10));
    for (int i = 0; i < kFiles; ++i) {
      auto t0 = Clock::now();
      touch(dir + "/r" + std::to_string(i));
      while (seen.load(std::memory_order_acquire) < i) std::this_thread::yield();
      raw.push_back(micros(Clock::now() - t0));
    }
    stop_fsevents(std::move(s));
  }

  Index index(nullptr);
  Watcher w(index);
  WatcherTestPeer::SetStreamOptions(w, EventStreamOptions{.fanotify = FanotifyUse::Never});
  w.Start(dir);
  WatcherTestPeer::WaitStreamReady(w, std::chrono::seconds(10));
  std::vector<double> full;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = dir + "/f" + std::to_string(i);
    auto t0 = Clock::now();
    touch(path);
    while (!index.Get(path)) std::this_thread::yield();
    full.push_back(micros(Clock::now() - t0));
  }
  w.Stop();
  fs::remove_all(dir);
  auto a = percentiles(full), b = percentiles(raw);
  std::printf("creation -> Index::Get finds it (%d files): median %.1f us, p90 %.1f us, p99 %.1f us\n",
              kFiles, a.p50, a.p90, a.p99);
  std::printf("  baseline, stream callback alone:           median %.1f us, p90 %.1f us, p99 %.1f us\n",
              b.p50, b.p90, b.p99);
}

void burst(int writers) {
  constexpr int kFiles = 100000;
  constexpr int kFolders = 100;
  std::string dir = makeTempDir();
  for (int d = 0; d < kFolders; ++d) fs::create_directory(dir + "/d" + std::to_string(d));

  // Baseline: creating the files with nothing watching.
  std::string base = makeTempDir();
  for (int d = 0; d < kFolders; ++d) fs::create_directory(base + "/d" + std::to_string(d));
  auto b0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) touch(base + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
  double baseSecs = seconds(Clock::now() - b0);
  fs::remove_all(base);

  Index index(nullptr);
  Watcher w(index);
  WatcherTestPeer::SetStreamOptions(w, EventStreamOptions{.fanotify = FanotifyUse::Never});
  w.Start(dir);
  WatcherTestPeer::WaitStreamReady(w, std::chrono::seconds(10));
  int64_t handled0 = w.Stats().eventsHandled;
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kFiles; i += writers) {
          touch(dir + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
        }
      });
    }
  }
  double createSecs = seconds(Clock::now() - t0);
  // Done when every file is in the index, or when the queue is empty and nothing more comes.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  auto lastProgress = Clock::now();
  auto drained = Clock::now();
  int64_t lastHandled = -1;
  while (Clock::now() < deadline) {
    int64_t h = w.Stats().eventsHandled;
    if (h != lastHandled) {
      lastHandled = h;
      lastProgress = Clock::now();
    }
    bool empty = WatcherTestPeer::QueueLength(w) == 0;
    if (empty) drained = Clock::now();
    if (index.Count() >= kFiles && empty) break;
    if (empty && Clock::now() - lastProgress > std::chrono::milliseconds(300)) break;
    if (!empty) drained = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double secs = seconds(drained - t0);
  int64_t events = w.Stats().eventsHandled - handled0;
  int64_t dropped = WatcherTestPeer::Dropped(w);
  auto info = WatcherTestPeer::StreamInfo(w);
  int64_t overflows = info ? info->overflows : -1;
  int64_t read = info ? info->eventsRead : -1;
  int64_t count = index.Count();
  w.Stop();
  fs::remove_all(dir);
  std::printf("burst of %d file creations in %d folders by %d writer threads: %lld kernel events in %.2f s = %.0f events/s "
              "absorbed (%lld handled after merging repeats); "
              "%lld of %d records in the index; %lld events dropped by the queue, %lld kernel queue overflows\n",
              kFiles, kFolders, writers, static_cast<long long>(read), secs, read / secs, static_cast<long long>(events),
              static_cast<long long>(count), kFiles, static_cast<long long>(dropped),
              static_cast<long long>(overflows));
  std::printf("  creating the files took %.2f s while watched; baseline, unwatched: %.2f s (%.0f files/s)\n",
              createSecs, baseSecs, kFiles / baseSecs);
}

void setup() {
  // 20 x 20 x 50 leaf folders with 9 files each: 20,420 folders, 183,780 files.
  std::string dir = makeTempDir();
  int64_t entries = 0;
  for (int a = 0; a < 20; ++a) {
    std::string pa = dir + "/a" + std::to_string(a);
    fs::create_directory(pa);
    ++entries;
    for (int b = 0; b < 20; ++b) {
      std::string pb = pa + "/b" + std::to_string(b);
      fs::create_directory(pb);
      ++entries;
      for (int c = 0; c < 50; ++c) {
        std::string pc = pb + "/c" + std::to_string(c);
        fs::create_directory(pc);
        ++entries;
        for (int f = 0; f < 9; ++f) {
          touch(pc + "/file" + std::to_string(f) + ".txt");
          ++entries;
        }
      }
    }
  }

  // Baseline: the same walk without watches.
  auto w0 = Clock::now();
  int64_t folders = 0;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    ++folders;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dp)) {
        if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
          stack.push_back(d + "/" + e->d_name);
        }
      }
      ::closedir(dp);
    }
  }
  double walkSecs = seconds(Clock::now() - w0);

  int64_t slab0 = slabKB();
  EventStreamOptions o;
  o.fanotify = FanotifyUse::Never;
  o.callback = [](const char*, uint32_t) {};
  auto t0 = Clock::now();
  auto s = start_fsevents(dir.c_str(), o);
  double startMs = micros(Clock::now() - t0) / 1000;
  s->WaitReady(std::chrono::seconds(120));
  double secs = seconds(Clock::now() - t0);
  int64_t slab1 = slabKB();
  auto info = s->Info();
  stop_fsevents(std::move(s));

  o.fanotify = FanotifyUse::Always;
  auto f0 = Clock::now();
  auto fa = start_fsevents(dir.c_str(), o);
  fa->WaitReady(std::chrono::seconds(10));
  double faMs = micros(Clock::now() - f0) / 1000;
  bool isFa = fa->Info().fanotify;
  stop_fsevents(std::move(fa));
  fs::remove_all(dir);

  std::printf("inotify over a %lld-entry tree (%lld folders): start returned in %.2f ms, watches set up in "
              "%.3f s; %lld watches, %lld unwatched; kernel slab grew by %lld KB (about %.0f bytes a watch, "
              "noisy: shared machine)\n",
              static_cast<long long>(entries), static_cast<long long>(folders), startMs, secs,
              static_cast<long long>(info.watches), static_cast<long long>(info.unwatched),
              static_cast<long long>(slab1 - slab0),
              info.watches ? (slab1 - slab0) * 1024.0 / info.watches : 0.0);
  std::printf("  baseline, walking the same folders without watches: %.3f s\n", walkSecs);
  std::printf("  fanotify (%s) over the same tree: ready in %.2f ms, one file-system mark\n",
              isFa ? "accepted" : "refused, inotify instead", faMs);
}

}  // namespace

int main() {
  latency();
  burst(1);
  burst(4);
  setup();
  return 0;
}
