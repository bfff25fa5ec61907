// Index cache file: save and load of 1,000,000 records of realistic shape (a tree a scan could
// have read, one entry in ten a folder, common names, mixed extensions, some upper case and
// non-ASCII), beside a baseline measured in the same run: writing and reading the bare paths (one
// per line) with plain write(2)/read(2).
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/index.h"
#include "engine/record.h"
#include "scan_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<engine::RecordPtr> makeRecords(size_t n, uint64_t& pathBytes) {
  static const char* const kTop[] = {"/home/alice", "/home/bob", "/usr/share", "/usr/lib/x86_64-linux-gnu",
                                     "/opt/Tools", "/var/lib", "/srv/Data Files"};
  static const char* const kDirs[] = {"src", "docs", "Photos", "node_modules", "build", "Music", "tests",
                                      "include", "Projects", "2024", "Übersicht", "assets", "lib", "config"};
  static const char* const kStems[] = {"main", "index", "README", "IMG_", "report", "Invoice", "notes",
                                       "util", "test_", "Makefile", "DSC", "résumé", "config", "app"};
  static const char* const kExts[] = {".cpp", ".h", ".JPG", ".png", ".pdf", ".txt", ".js", ".json", "",
                                      ".tar.gz", ".md", ".py", ".mp3", ".so.6"};
  return benchdata::ScanShapedTree(n, {kTop, kDirs, kStems, kExts, ""}, &pathBytes);
}

double rawWrite(const std::string& file, const std::vector<engine::RecordPtr>& recs) {
  auto t0 = Clock::now();
  std::string buf;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (const auto& r : recs) {
    buf.append(r->Path());
    buf.push_back('\n');
    if (buf.size() >= 262144) {
      if (::write(fd, buf.data(), buf.size()) < 0) std::perror("write");
      buf.clear();
    }
  }
  if (::write(fd, buf.data(), buf.size()) < 0) std::perror("write");
  ::close(fd);
  return secondsSince(t0);
}

double rawRead(const std::string& file) {
  auto t0 = Clock::now();
  std::vector<char> buf(262144);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  size_t lines = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  ::close(fd);
  if (lines == 0) std::printf("raw read found nothing\n");
  return secondsSince(t0);
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM drops to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The resident memory of a restore into an empty index: before it, its peak and after it, and
// the time it took. Run with nothing else of the benchmark in memory.
void restoreMemory(const std::string& file) {
  ::malloc_trim(0);
  const long long before = statusKb("VmRSS");
  resetPeak();
  // VmHWM, with a sampler of VmRSS as a cross-check.
  std::atomic<bool> done{false};
  long long sampled = before;
  std::thread sampler([&] {
    while (!done.load()) sampled = std::max(sampled, statusKb("VmRSS"));
  });
  auto fresh = engine::NewIndex();
  auto t0 = Clock::now();
  auto res = fresh->LoadFromFile(file);
  const double took = secondsSince(t0);
  done = true;
  sampler.join();
  const long long peak = std::max(statusKb("VmHWM"), sampled);
  const long long after = statusKb("VmRSS");
  // What the index itself holds: freed memory the allocator kept is given back first.
  ::malloc_trim(0);
  const long long steady = statusKb("VmRSS");
  if (!res.ok()) {
    std::printf("load failed: %s\n", res.err.message().c_str());
    return;
  }
  std::printf("restore into an empty index: %.3f s; RSS before %lld MB, peak %lld MB, after %lld MB, "
              "after a trim %lld MB; peak / steady (deltas from before) %.2f (limit 1.5)\n",
              took, before / 1024, peak / 1024, after / 1024, steady / 1024,
              static_cast<double>(peak - before) / static_cast<double>(steady - before));
}

}  // namespace

int main() {
  constexpr size_t kRecords = 1000000;
  constexpr int kRuns = 5;
  std::string dirTemplate = std::filesystem::temp_directory_path() / "vz_cache_bench_XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string file = dir + "/cache/index.bin";
  const std::string rawFile = dir + "/paths.txt";

  uint64_t pathBytes = 0;
  auto recs = makeRecords(kRecords, pathBytes);
  auto idx = engine::NewIndex();
  idx->BatchAdd(recs);
  recs.clear();

  std::vector<double> saves, loads, rawWrites, rawReads;
  int64_t loaded = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    base::Error err = idx->SaveToFile(file);
    saves.push_back(secondsSince(t0));
    if (err) {
      std::printf("save failed: %s\n", err.message().c_str());
      return 1;
    }
    auto fresh = engine::NewIndex();
    t0 = Clock::now();
    auto res = fresh->LoadFromFile(file);
    loads.push_back(secondsSince(t0));
    if (!res.ok()) {
      std::printf("load failed: %s\n", res.err.message().c_str());
      return 1;
    }
    loaded = res.value;
    auto snap = idx->snapshot();
    std::vector<engine::RecordPtr> all(snap->begin(), snap->end());
    rawWrites.push_back(rawWrite(rawFile, all));
    rawReads.push_back(rawRead(rawFile));
  }

  idx.reset();
  restoreMemory(file);

  struct stat st {};
  ::stat(file.c_str(), &st);
  const double n = static_cast<double>(kRecords);
  std::printf("records:                 %zu (loaded back: %lld)\n", kRecords, static_cast<long long>(loaded));
  std::printf("cache file:              %lld bytes, %.1f bytes/record (paths %.1f bytes/record, "
              "overhead %.1f bytes/record; limit paths + 40)\n",
              static_cast<long long>(st.st_size), st.st_size / n, pathBytes / n,
              (st.st_size - static_cast<double>(pathBytes)) / n);
  std::printf("save (median of %d):      %.3f s   baseline raw write of the paths: %.3f s\n", kRuns,
              median(saves), median(rawWrites));
  std::printf("load (median of %d):      %.3f s   baseline raw read of the paths:  %.3f s   (target < 1 s)\n",
              kRuns, median(loads), median(rawReads));
  std::filesystem::remove_all(dir);
  return 0;
}
