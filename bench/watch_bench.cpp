// Live watcher figures, each beside a baseline measured in the same run:
//   1. latency from a file's creation to its record being found by Index::Get (median of 1000),
//      beside the raw event stream's delivery latency;
//   2. events per second the pipeline absorbs in a burst of 100,000 file creations, with the
//      events dropped by the queue and the kernel queue overflows, beside the creation rate
//      without any watcher;
//   3. time and number of inotify watches to set up a stream over a 200,000-entry tree, beside
//      a plain walk of the same folders;
//   4. convergence in a 1,000,000-record index (a real tree of about 160,000 entries, the rest
//      synthetic records elsewhere): 10,000 files deleted, 100,000 files deleted (far beyond the
//      event queue, so the repair walk has to finish the job), a 50,000-entry folder renamed; the
//      time until the index matches the disk and the stale and missing records left, checked
//      against `find` over the tree, beside the time `find` itself takes to list that end state.
//      Then a repair of the root after a full queue: its time and the resident memory before it,
//      at its peak and after it, beside `find` over the tree.
//   5. folders without a watch (the watch limit reached): the lag from a file's creation in one
//      of 20,000 (and 200,000) such folders to its record in the index, the lag of a file grown
//      in place there, and the processor time the look at them takes while nothing changes,
//      beside the same in watched folders (`unwatched [N[xF]...]` for other numbers of folders,
//      F files in each).
// Run one part alone with its name as the argument: latency, burst, setup, convergence, unwatched.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/event_stream.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "support/files.h"
#include "support/watcher_peer.h"
#include "timing.h"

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

// Resident memory now and at its peak since the last reset (VmRSS, VmHWM), in MiB.
std::pair<double, double> residentMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  double now = 0, peak = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  return {now, peak};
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
      vztest::Touch(dir + "/r" + std::to_string(i));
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
    vztest::Touch(path);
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
  for (int i = 0; i < kFiles; ++i) vztest::Touch(base + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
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
          vztest::Touch(dir + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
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
          vztest::Touch(pc + "/file" + std::to_string(f) + ".txt");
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

// Runs `find root` and returns the paths it prints, one a line; *secs is the time it took.
std::vector<std::string> findTree(const std::string& root, double* secs) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string r = root;
  char find[] = "find";
  char* argv[] = {find, r.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "find", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[1 << 16];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  *secs = seconds(Clock::now() - t0);
  std::vector<std::string> paths;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    paths.emplace_back(text, at, nl - at);
    at = nl + 1;
  }
  return paths;
}

// total: the index's size; maxUserWatches: the watch limit the stream assumes (0: the system's),
// low enough here to leave folders without a watch.
void convergence(FanotifyUse use, int64_t kTotal, int64_t maxUserWatches) {
  const std::string root = makeTempDir();
  // The real tree: 10,000 files in one folder, 100,000 in 100 folders of 1,000, a folder of
  // 50,000 entries (50 folders of 999 files), and a few untouched neighbours.
  auto fill = [](const std::string& dir, int files, const char* stem) {
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) vztest::Touch(dir + "/" + stem + std::to_string(i) + ".dat");
  };
  fill(root + "/ten", 10000, "t");
  for (int d = 0; d < 100; ++d) fill(root + "/hundred/h" + std::to_string(d), 1000, "f");
  for (int d = 0; d < 50; ++d) fill(root + "/big/b" + std::to_string(d), 999, "g");
  for (int d = 0; d < 10; ++d) fill(root + "/keep/k" + std::to_string(d), 100, "k");

  Index index(nullptr);
  {
    auto scanner = NewScanner(index);
    scanner->Scan(root, false);
  }
  const int64_t real = index.Count();
  // Synthetic records elsewhere bring the index to a million.
  {
    std::vector<RecordPtr> batch;
    const char* exts[] = {"txt", "jpg", "cpp", "h", "pdf", "md", "json", "png"};
    for (int64_t i = 0; real + i < kTotal; ++i) {
      std::string path = "/synthetic/home/user" + std::to_string(i % 7) + "/projects/p" + std::to_string(i % 997) +
                         "/src/module" + std::to_string(i % 89) + "/file_" + std::to_string(i) + "." + exts[i % 8];
      batch.push_back(NewFileRecord(path, i % 5000, 1700000000, 1700000000 + i, false));
      if (batch.size() == 10000) {
        index.BatchAdd(batch);
        batch.clear();
      }
    }
    index.BatchAdd(batch);
  }
  std::printf("convergence (%s%s): %lld records (%lld from a real tree under %s)\n",
              use == FanotifyUse::Never ? "inotify" : "fanotify",
              maxUserWatches > 0 ? ", watch limit reached" : "", static_cast<long long>(index.Count()),
              static_cast<long long>(real), root.c_str());

  Watcher w(index);
  w.SetLog([](const std::string& line) { std::printf("  watcher: %s\n", line.c_str()); });
  WatcherTestPeer::SetStreamOptions(
      w, EventStreamOptions{.maxUserWatches = maxUserWatches, .fanotify = use, .warn = [](const std::string& line) {
                              std::printf("  stream: %s\n", line.c_str());
                            }});
  w.Start(root);
  w.WaitReady(std::chrono::seconds(120));
  if (maxUserWatches > 0) {
    std::printf("  %lld folders watched, %lld without a watch\n",
                static_cast<long long>(WatcherTestPeer::StreamInfo(w)->watches),
                static_cast<long long>(WatcherTestPeer::StreamInfo(w)->unwatched));
  }
  if (use != FanotifyUse::Never && !WatcherTestPeer::StreamInfo(w)->fanotify) {
    std::printf("  fanotify refused here: skipped\n");
    w.Stop();
    fs::remove_all(root);
    return;
  }

  // Index keys at and below root beside find's listing: (stale, missing).
  auto compare = [&](double* findSecs) {
    std::vector<std::string> disk = findTree(root, findSecs);
    std::set<std::string_view> onDisk(disk.begin(), disk.end());
    int64_t stale = 0, seen = 0;
    for (const RecordPtr& r : *index.snapshot()) {
      if (r->Path() != root && !r->Path().starts_with(root + "/")) continue;
      ++seen;
      if (!onDisk.count(r->Path())) ++stale;
    }
    int64_t missing = static_cast<int64_t>(onDisk.size()) - (seen - stale);
    return std::pair<int64_t, int64_t>{stale, missing};
  };

  auto scenario = [&](const char* what, const std::function<void()>& change, const std::function<bool()>& done) {
    const int64_t repairs0 = w.Stats().repairs;
    const int64_t dropped0 = WatcherTestPeer::Dropped(w);
    auto t0 = Clock::now();
    change();
    const double changeSecs = seconds(Clock::now() - t0);
    auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline && !(done() && WatcherTestPeer::WaitIdle(w, std::chrono::milliseconds(0)))) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double secs = seconds(Clock::now() - t0);
    // Settled: nothing queued, nothing in hand, for a moment.
    WatcherTestPeer::WaitIdle(w, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WatcherTestPeer::WaitIdle(w, std::chrono::seconds(60));
    double findSecs = 0;
    auto [stale, missing] = compare(&findSecs);
    std::printf("  %s: converged %.3f s after the change began (the change itself took %.3f s); %lld stale, "
                "%lld missing records; %lld events dropped by the queue, %lld repair walks; index %lld records\n",
                what, secs, changeSecs, static_cast<long long>(stale), static_cast<long long>(missing),
                static_cast<long long>(WatcherTestPeer::Dropped(w) - dropped0),
                static_cast<long long>(w.Stats().repairs - repairs0), static_cast<long long>(index.Count()));
    std::printf("    baseline, `find` over the tree for the end state: %.3f s (ratio %.2f)\n", findSecs, secs / findSecs);
  };

  const int64_t before10k = index.Count();
  scenario("10,000 files deleted one by one",
           [&] {
             for (int i = 0; i < 10000; ++i) ::unlink((root + "/ten/t" + std::to_string(i) + ".dat").c_str());
           },
           [&] { return index.Count() == before10k - 10000; });
  const int64_t before100k = index.Count();
  scenario("100,000 files deleted (rm -rf of 100 folders of 1,000)",
           [&] { fs::remove_all(root + "/hundred"); },
           [&] { return index.Count() == before100k - 100101; });
  const int64_t beforeRename = index.Count();
  scenario("a 50,000-entry folder renamed",
           [&] { fs::rename(root + "/big", root + "/big-renamed"); },
           [&] {
             return index.Count() == beforeRename && !index.Get(root + "/big/b0") &&
                    index.Get(root + "/big-renamed/b49/g998.dat");
           });

  // A repair of the root: a full queue, one more event, and a tenth of the folders changed unseen.
  {
    const int64_t repairs0 = w.Stats().repairs;
    benchdata::ResetPeak();
    const auto [before, peak0] = residentMiB();
    (void)peak0;
    WatcherTestPeer::HoldEvents(w, true);
    for (int i = 0; i < 10000; ++i) WatcherTestPeer::Inject(w, root + "/filler");
    for (int d = 0; d < 10; ++d) fs::remove_all(root + "/keep/k" + std::to_string(d));
    WatcherTestPeer::Inject(w, root + "/one-too-many");
    auto t0 = Clock::now();
    WatcherTestPeer::HoldEvents(w, false);
    while (w.Stats().repairs == repairs0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WatcherTestPeer::WaitIdle(w, std::chrono::seconds(300));
    const double secs = seconds(Clock::now() - t0);
    const auto [after, peak] = residentMiB();
    double findSecs = 0;
    auto [stale, missing] = compare(&findSecs);
    std::printf("  repair of the root (%lld records, 10,000 queued events first): %.3f s; %lld stale, %lld missing; "
                "RSS before %.1f MiB, peak %.1f MiB (%.2fx), after %.1f MiB (%.2fx)\n",
                static_cast<long long>(index.Count()), secs, static_cast<long long>(stale),
                static_cast<long long>(missing), before, peak, peak / before, after, after / before);
    std::printf("    baseline, `find` over the tree for the end state: %.3f s (ratio %.2f)\n", findSecs, secs / findSecs);
  }
  w.Stop();
  fs::remove_all(root);
}

// The lag of a change in a folder without a watch, beside the same change in a watched folder:
// a file made (an entry of the folder), and a file grown in place (only the file's own status
// changes), in one of `folders` folders (groups of 1,000 in one parent, `files` files in each:
// 27 gives the shape of a disk, about a million entries for 37,000 folders).
void unwatched(int kFolders, int kFiles) {
  // Fewer probes where each takes a round of the look at many folders.
  const int kProbes = kFolders > 50000 ? 6 : 20, kGrowProbes = kFolders > 50000 ? 2 : 5;
  const std::string root = makeTempDir();
  auto dirOf = [&](int d) { return root + "/g" + std::to_string(d / 1000) + "/d" + std::to_string(d); };
  for (int d = 0; d < kFolders; ++d) {
    if (d % 1000 == 0) fs::create_directory(root + "/g" + std::to_string(d / 1000));
    fs::create_directory(dirOf(d));
    vztest::Touch(dirOf(d) + "/old");
    for (int f = 1; f < kFiles; ++f) vztest::Touch(dirOf(d) + "/file" + std::to_string(f) + ".txt");
  }
  auto run = [&](int64_t maxUserWatches, const char* what) {
    Index index(nullptr);
    NewScanner(index)->Scan(root, false);
    Watcher w(index);
    w.SetLog([](const std::string&) {});
    WatcherTestPeer::SetStreamOptions(
        w, EventStreamOptions{.maxUserWatches = maxUserWatches, .fanotify = FanotifyUse::Never, .warn = [](const std::string& line) {
                                std::printf("    stream: %s\n", line.c_str());
                              }});
    w.Start(root);
    w.WaitReady(std::chrono::seconds(300));
    const EventStreamInfo info = *WatcherTestPeer::StreamInfo(w);
    // Processor time over five idle seconds: the look at the folders without a watch.
    rusage r0, r1;
    ::getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::getrusage(RUSAGE_SELF, &r1);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double idleCpu = (cpu(r1) - cpu(r0)) / 5;
    const EventStreamInfo idle = *WatcherTestPeer::StreamInfo(w);
    // Changes come at any moment of the look's round, not right after the last look.
    std::vector<double> lags;
    for (int i = 0; i < kProbes; ++i) {
      const std::string path = dirOf((i * 997) % kFolders) + "/new-" + what + std::to_string(i);
      std::this_thread::sleep_for(std::chrono::milliseconds((i * 379) % 1000));
      auto t0 = Clock::now();
      vztest::Touch(path);
      while (!index.Get(path) && Clock::now() - t0 < std::chrono::seconds(60)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      lags.push_back(seconds(Clock::now() - t0) * 1000);
    }
    std::vector<double> grows;
    bool missed = false;
    for (int i = 0; i < kGrowProbes && !missed; ++i) {
      const std::string path = dirOf((i * 7919 + 13) % kFolders) + "/old";
      std::this_thread::sleep_for(std::chrono::milliseconds((i * 379) % 1000));
      auto t0 = Clock::now();
      vztest::AppendFile(path, "grown");
      const auto size = static_cast<int64_t>(fs::file_size(path));
      auto grown = [&] {
        RecordPtr r = index.Get(path);
        return r && r->Size() == size;
      };
      while (!grown() && Clock::now() - t0 < std::chrono::seconds(120)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      missed = !grown();
      grows.push_back(seconds(Clock::now() - t0) * 1000);
    }
    w.Stop();
    auto pc = percentiles(lags);
    std::printf("  %s (%lld watches, %lld folders without one): file made -> index median %.1f ms, p90 %.1f ms, max %.1f ms; "
                "processor time while idle %.1f ms/s\n",
                what, static_cast<long long>(info.watches), static_cast<long long>(info.unwatched), pc.p50, pc.p90,
                *std::max_element(lags.begin(), lags.end()), idleCpu * 1000);
    if (idle.unwatched > 0) {
      std::printf("    the look's last full rounds: every folder's own status in %.1f s, their entries in %.1f s\n",
                  idle.unwatchedFolderRound, idle.unwatchedEntryRound);
    }
    if (missed) {
      std::printf("    file grown in place -> index: not seen within 120 s\n");
    } else {
      auto pg = percentiles(grows);
      std::printf("    file grown in place -> index (%d files): median %.1f ms, p90 %.1f ms, max %.1f ms\n", kGrowProbes,
                  pg.p50, pg.p90, *std::max_element(grows.begin(), grows.end()));
    }
  };
  std::printf("folders without a watch: %d folders, %d files in each (%lld entries)\n", kFolders, kFiles,
              static_cast<long long>(kFolders) * (kFiles + 1) + kFolders / 1000);
  run(4, "beyond the watch limit");
  // The baseline watches every folder, where the system's limit allows it.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_user_watches");
  int64_t limit = 0;
  limitFile >> limit;
  if (limit / 2 > kFolders + kFolders / 1000 + 1) {
    std::printf("    baseline:\n");
    run(0, "every folder watched");
  } else {
    std::printf("    baseline: left out, half the system's watch limit (%lld) cannot watch every folder\n",
                static_cast<long long>(limit / 2));
  }
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "latency") latency();
  if (only.empty() || only == "burst") {
    burst(1);
    burst(4);
  }
  if (only.empty() || only == "setup") setup();
  if (only.empty() || only == "convergence") {
    // An optional second argument sets the index's size (1,000,000 by default).
    const int64_t total = argc > 2 ? std::atoll(argv[2]) : 1000000;
    convergence(FanotifyUse::Never, total, 0);
    convergence(FanotifyUse::Always, total, 0);
    // The real tree has 165 folders: a limit of 200 (a stream takes half) leaves 65 without a watch.
    convergence(FanotifyUse::Never, total, 200);
  }
  if (only.empty() || only == "unwatched") {
    // Optional further arguments: the numbers of folders (20,000 and 200,000 by default), each
    // optionally followed by "x" and the files in each folder (1 by default), as in 37000x27.
    std::vector<std::pair<int, int>> sizes;
    for (int i = 2; only == "unwatched" && i < argc; ++i) {
      const char* x = std::strchr(argv[i], 'x');
      sizes.emplace_back(std::atoi(argv[i]), x ? std::max(1, std::atoi(x + 1)) : 1);
    }
    if (sizes.empty()) sizes = {{20000, 1}, {200000, 1}};
    for (auto [n, files] : sizes) unwatched(n, files);
  }
  return 0;
}
