// Index cache file: save and load of 1,000,000 records of realistic shape (the benchmarks' tree,
// bench/tree.h, with some names beyond ASCII), beside a baseline measured in the same run: writing and reading the bare paths (one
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

#include "engine/store/index.h"
#include "engine/store/record.h"
#include "support/temp_dir.h"
#include "timing.h"
#include "tree.h"

namespace {

using namespace benchdata;

// A whole disk's worth of records, some names with letters beyond ASCII.
std::vector<engine::RecordPtr> makeRecords(size_t n, uint64_t& pathBytes) {
  return TreeRecords("/srv/disk", n, true, &pathBytes);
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
  return SecondsSince(t0);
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
  return SecondsSince(t0);
}

// The resident memory of a restore into an empty index: before it, its peak and after it, and
// the time it took. Run with nothing else of the benchmark in memory.
void restoreMemory(const std::string& file) {
  ::malloc_trim(0);
  const long long before = StatusKb("VmRSS");
  ResetPeak();
  // VmHWM, with a sampler of VmRSS as a cross-check.
  std::atomic<bool> done{false};
  long long sampled = before;
  std::thread sampler([&] {
    while (!done.load()) sampled = std::max(sampled, StatusKb("VmRSS"));
  });
  auto fresh = engine::NewIndex();
  auto t0 = Clock::now();
  auto res = fresh->LoadFromFile(file);
  const double took = SecondsSince(t0);
  done = true;
  sampler.join();
  const long long peak = std::max(StatusKb("VmHWM"), sampled);
  const long long after = StatusKb("VmRSS");
  // What the index itself holds: freed memory the allocator kept is given back first.
  ::malloc_trim(0);
  const long long steady = StatusKb("VmRSS");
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
  vztest::TempDir tmp("vz-cache-bench");
  const std::string dir = tmp.path();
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
    saves.push_back(SecondsSince(t0));
    if (err) {
      std::printf("save failed: %s\n", err.message().c_str());
      return 1;
    }
    auto fresh = engine::NewIndex();
    t0 = Clock::now();
    auto res = fresh->LoadFromFile(file);
    loads.push_back(SecondsSince(t0));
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
              Median(saves), Median(rawWrites));
  std::printf("load (median of %d):      %.3f s   baseline raw read of the paths:  %.3f s   (target < 1 s)\n",
              kRuns, Median(loads), Median(rawReads));
  return 0;
}
