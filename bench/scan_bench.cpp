// File-system scanner: entries per second over a generated tree of 210,000 entries and over
// /usr, beside `find TREE -printf '%s %T@\n' | wc -l` on the same tree in the same run. Both read
// every entry's status; the page cache is warmed by one run of each before the timed runs.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/index.h"
#include "engine/scanner.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 20 x 20 x 25 folders, 20 entries in each leaf: names of mixed shape and case, a few hidden.
int64_t makeTree(const std::string& root) {
  static const char* kNames[] = {"main.cpp", "README", "IMG_%d.JPG", "report %d.pdf", ".hidden%d",
                                 "notes.txt", "lib%d.so.6", "Makefile", "data_%d.json", "photo-%d.png",
                                 "index.html", "a.out", "Übersicht%d.odt", "script.py", "style.css",
                                 "build.log", "archive%d.tar.gz", "LICENSE", "song %d.mp3", "x"};
  int64_t entries = 0;
  char buf[256];
  for (int a = 0; a < 20; ++a) {
    std::string pa = root + "/Projects" + std::to_string(a);
    ::mkdir(pa.c_str(), 0755);
    ++entries;
    for (int b = 0; b < 20; ++b) {
      std::string pb = pa + "/src_module" + std::to_string(b);
      ::mkdir(pb.c_str(), 0755);
      ++entries;
      for (int c = 0; c < 25; ++c) {
        std::string pc = pb + "/Sub" + std::to_string(c);
        ::mkdir(pc.c_str(), 0755);
        ++entries;
        for (int f = 0; f < 20; ++f) {
          std::snprintf(buf, sizeof buf, kNames[f], a * 1000 + b * 50 + c);
          std::string pf = pc + "/" + buf;
          int fd = ::open(pf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd >= 0) {
            if (f % 4 == 0 && ::write(fd, buf, std::strlen(buf)) < 0) std::perror("write");
            ::close(fd);
          }
          ++entries;
        }
      }
    }
  }
  return entries;
}

struct Timing {
  double seconds = 0;
  int64_t entries = 0;
};

Timing timeFind(const std::string& tree) {
  auto t0 = Clock::now();
  auto res = platform::Run({"sh", "-c", "find \"$1\" -printf '%s %T@\\n' 2>/dev/null | wc -l", "sh", tree},
                           {.captureOutput = true});
  Timing t{secondsSince(t0), 0};
  if (res.ok()) t.entries = std::atoll(res.value.output.c_str());
  return t;
}

// fdfind (fd), where installed: a parallel walk that lists names without reading their status.
Timing timeFd(const std::string& tree) {
  auto t0 = Clock::now();
  auto res = platform::Run({"sh", "-c", "fdfind -u . \"$1\" 2>/dev/null | wc -l", "sh", tree}, {.captureOutput = true});
  Timing t{secondsSince(t0), 0};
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
  auto t0 = Clock::now();
  base::Error err = scanner->Scan(tree, true);
  Timing t{secondsSince(t0), index->Count()};
  if (err) std::printf("scan error: %s\n", err.message().c_str());
  return t;  // the index is released after the clock stopped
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
  double fm = median(finds), sm = median(scans);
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
    const double dm = median(fds);
    std::printf("%s: fdfind %lld entries in %.3f s; scanner/fdfind wall time %.2fx, find/fdfind %.2fx, median of %d\n",
                label.c_str(), static_cast<long long>(d.entries + 1), dm, sm / dm, fm / dm, runs);
  }
}

}  // namespace

int main() {
  std::string dirTemplate = std::filesystem::temp_directory_path() / "vz_scan_bench_XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tree = dirTemplate;
  auto t0 = Clock::now();
  int64_t made = makeTree(tree);
  std::printf("generated tree: %lld entries below %s in %.1f s\n", static_cast<long long>(made),
              tree.c_str(), secondsSince(t0));
  compare("generated tree", tree, 7);
  compare("/usr", "/usr", 7);
  std::filesystem::remove_all(tree);
  return 0;
}
