// File-system scanner: entries per second over the benchmarks' tree (bench/tree.h) of 210,000
// entries written to disk and over /usr, beside `find TREE -printf '%s %T@\n' | wc -l` on the same tree in the same run. Both read
// every entry's status; the page cache is warmed by one run of each before the timed runs.
// Given a tree (scan_bench TREE [RUNS]), it only scans that tree, RUNS times, printing each
// scan's wall time and the cores it kept busy, for comparison with other walkers run by hand.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "timing.h"
#include "tree.h"

namespace {

using namespace benchdata;

// The benchmarks' tree of n entries written below root; the number of entries made.
int64_t makeTree(const std::string& root, size_t n) {
  Tree t = TreeGen(root, n).Generate();
  if (!writeTree(t)) std::exit(1);
  return static_cast<int64_t>(t.entries.size());
}

struct Timing {
  double seconds = 0;
  int64_t entries = 0;
  double cpu = 0;  // CPU seconds of the whole process while timed (scans only)
};

// CPU seconds (user and system) the process has used so far.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Timing timeFind(const std::string& tree) {
  auto t0 = Clock::now();
  auto res = platform::Run({"sh", "-c", "find \"$1\" -printf '%s %T@\\n' 2>/dev/null | wc -l", "sh", tree},
                           {.captureOutput = true});
  Timing t{SecondsSince(t0), 0};
  if (res.ok()) t.entries = std::atoll(res.value.output.c_str());
  return t;
}

// fdfind (fd), where installed: a parallel walk that lists names without reading their status.
Timing timeFd(const std::string& tree) {
  auto t0 = Clock::now();
  auto res = platform::Run({"sh", "-c", "fdfind -u . \"$1\" 2>/dev/null | wc -l", "sh", tree}, {.captureOutput = true});
  Timing t{SecondsSince(t0), 0};
  if (res.ok()) t.entries = std::atoll(res.value.output.c_str());
  return t;
}

bool haveFd() {
  auto res = platform::Run({"sh", "-c", "command -v fdfind"}, {.captureOutput = true});
  return res.ok() && !res.value.output.empty();
}

Timing timeScan(const std::string& tree) {
  auto index = engine::NewIndex();
  auto scanner = engine::NewScanner(*index);
  const double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  base::Error err = scanner->Scan(tree, true);
  Timing t{SecondsSince(t0), index->Count(), cpuSeconds() - cpu0};
  if (err) std::printf("scan error: %s\n", err.message().c_str());
  return t;  // the index is released after the clock stopped
}

// Scans of an existing tree, each printed with its wall time and the cores it kept busy (CPU
// time over wall time), for comparing by hand with other walkers run on the same tree: the
// first run is as cold as the caller made the page cache.
void scanOnly(const std::string& tree, int runs) {
  for (int i = 0; i < runs; ++i) {
    Timing s = timeScan(tree);
    std::printf("scan %d: %lld records in %.3f s, %.1f cores\n", i + 1, static_cast<long long>(s.entries), s.seconds,
                s.cpu / s.seconds);
  }
}

void compare(const std::string& label, const std::string& tree, int runs) {
  timeFind(tree);  // warm the page cache for both
  timeScan(tree);
  std::vector<double> finds, scans;
  Timing f, s;
  for (int i = 0; i < runs; ++i) {
    f = timeFind(tree);
    finds.push_back(f.seconds);
    s = timeScan(tree);
    scans.push_back(s.seconds);
  }
  double fm = Median(finds), sm = Median(scans);
  std::printf("%s: find %lld entries in %.3f s (%.0f entries/s); scanner %lld records in %.3f s "
              "(%.0f entries/s); scanner/find wall time %.2fx (target <= 1.3x), median of %d\n",
              label.c_str(), static_cast<long long>(f.entries), fm, f.entries / fm,
              static_cast<long long>(s.entries), sm, s.entries / sm, sm / fm, runs);
  if (haveFd()) {
    std::vector<double> fds;
    Timing d;
    for (int i = 0; i < runs; ++i) {
      d = timeFd(tree);
      fds.push_back(d.seconds);
    }
    const double dm = Median(fds);
    std::printf("%s: fdfind %lld entries in %.3f s; scanner/fdfind wall time %.2fx, find/fdfind %.2fx, median of %d\n",
                label.c_str(), static_cast<long long>(d.entries + 1), dm, sm / dm, fm / dm, runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    scanOnly(argv[1], argc > 2 ? std::atoi(argv[2]) : 3);
    return 0;
  }
  vztest::TempDir tmp("vz-scan-bench");
  const std::string tree = tmp.path();
  auto t0 = Clock::now();
  int64_t made = makeTree(tree + "/t", 210000);
  std::printf("generated tree: %lld entries below %s in %.1f s\n", static_cast<long long>(made),
              tree.c_str(), SecondsSince(t0));
  compare("generated tree", tree, 7);
  compare("/usr", "/usr", 7);
  return 0;
}
