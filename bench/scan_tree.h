// Synthetic trees of the shape a scan reads, for the benchmarks that need one in memory: every
// folder is a record too (about one entry in ten), and each new file or folder goes into a folder
// picked at random among those made so far, so the records come in no folder's order.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/record.h"

namespace benchdata {

// The words a tree is made of: top folders (with their ancestors, made first), folder names (a
// third get a number), and file names: a stem, sep, the entry's number and an extension.
struct Words {
  std::span<const char* const> tops, dirs, stems, exts;
  std::string_view sep;
};

// n records; *pathBytes, when given, gets the sum of their path lengths.
inline std::vector<engine::RecordPtr> ScanShapedTree(size_t n, const Words& w, uint64_t* pathBytes = nullptr) {
  std::mt19937_64 rng(42);
  std::vector<engine::RecordPtr> recs;
  recs.reserve(n);
  uint64_t bytes = 0;
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& path, bool isDir) {
    const int64_t mtime = 1500000000 + static_cast<int64_t>(rng() % 250000000);
    const int64_t btime = rng() % 2 ? mtime : mtime - static_cast<int64_t>(rng() % 10000000);
    const int64_t size = isDir ? 4096 : static_cast<int64_t>(rng() % (rng() % 4 == 0 ? 1 << 30 : 1 << 16));
    recs.push_back(engine::NewFileRecord(path, size, btime, mtime, isDir));
    bytes += path.size();
    if (isDir) folders.push_back(path);
  };
  for (const std::string top : w.tops) {
    for (size_t slash = top.find('/', 1);; slash = top.find('/', slash + 1)) {
      const std::string prefix = top.substr(0, slash);
      if (seen.insert(prefix).second) add(prefix, true);
      if (slash == std::string::npos) break;
    }
  }
  std::string path;
  for (size_t i = 0; recs.size() < n; ++i) {
    path = folders[rng() % folders.size()];
    path += '/';
    if (rng() % 10 == 0) {
      path += w.dirs[rng() % w.dirs.size()];
      if (rng() % 3 == 0) path += std::to_string(rng() % 100);
      if (seen.insert(path).second) add(path, true);
    } else {
      path += w.stems[rng() % w.stems.size()];
      path += w.sep;
      path += std::to_string(i);
      path += w.exts[rng() % w.exts.size()];
      add(path, false);
    }
  }
  if (pathBytes) *pathBytes = bytes;
  return recs;
}

}  // namespace benchdata
