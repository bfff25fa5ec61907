// Memory of the name index under churn at a flat record count: an index of 1,000,000 records
// (VZ_BENCH_SIZES to change it) takes changes as a busy disk gives them (a file created, one
// removed, one modified, one renamed; now and then a folder renamed) with a search every few
// changes, and the resident memory is printed as the changes go, beside the memory at the start
// of the same run. A store that keeps what it no longer needs (dead name text, copies of record
// chunks) grows here while its record count stays put.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/store/index.h"
#include "engine/store/record.h"

namespace {

long long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

constexpr size_t kFolders = 20000;

// File k lies in folder k % kFolders; paths are made again from k, so the benchmark keeps no
// list of them.
std::string folderOf(size_t f) {
  return "/home/user/Projects/p" + std::to_string(f / 200) + "/src-" + std::to_string(f);
}
std::string fileOf(size_t k) { return folderOf(k % kFolders) + "/Source File " + std::to_string(k) + ".cpp"; }

}  // namespace

int main() {
  const char* sizes = std::getenv("VZ_BENCH_SIZES");
  const size_t n = sizes ? std::strtoull(sizes, nullptr, 10) : 1000000;
  const char* changes = std::getenv("VZ_BENCH_CHANGES");
  // Twenty minutes at 500 changes a second: long enough for dead name text to be compacted.
  const size_t kChanges = changes ? std::strtoull(changes, nullptr, 10) : 600000;
  const size_t kSearchEvery = 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto idx = engine::NewIndex();
  {
    std::vector<engine::RecordPtr> batch;
    for (size_t f = 0; f < kFolders; ++f) batch.push_back(engine::NewFileRecord(folderOf(f), 4096, 1, 1, true));
    idx->BatchAdd(batch);
    batch.clear();
    for (size_t k = 0; k < n; ++k) {
      batch.push_back(engine::NewFileRecord(fileOf(k), static_cast<int64_t>(k), 1700000000, 1700000000, false));
      if (batch.size() == 1000) {
        idx->BatchAdd(batch);
        batch.clear();
      }
    }
    idx->BatchAdd(batch);
  }
  static const char* const kTerms[] = {"file 12", "src-7", "source file 99", "zzz", "p3", "src-123"};
  // The searches' own working memory is part of the start.
  for (int round = 0; round < 3; ++round) {
    for (const char* term : kTerms) idx->Search(term, "", {}, "name", true, 100, 0, false);
  }
  ::malloc_trim(0);
  const long long start = rssKb();
  std::printf("records: %lld; RSS at the start %lld MB\n", static_cast<long long>(idx->Count()), start / 1024);

  std::mt19937_64 rng(7);
  size_t oldest = 0, next = n;  // the files in the index are oldest .. next-1, less the renamed
  size_t renamedFolders = 0;
  for (size_t c = 1; c <= kChanges; ++c) {
    switch (c % 4) {
      case 0:  // a file created and the oldest one removed
        idx->AddOrUpdate(engine::NewFileRecord(fileOf(next++), 1, 1700000000, 1700000000, false));
        idx->Remove(fileOf(oldest++));
        break;
      case 1: {  // a file written to
        const size_t k = oldest + rng() % (next - oldest);
        idx->AddOrUpdate(engine::NewFileRecord(fileOf(k), static_cast<int64_t>(c), 1700000000, 1700000000 + c, false));
        break;
      }
      case 2: {  // a file renamed to a new number, and back later as a create
        const size_t k = oldest + rng() % (next - oldest);
        idx->Rename(fileOf(k), fileOf(k) + ".bak", false);
        idx->Remove(fileOf(k) + ".bak");
        idx->AddOrUpdate(engine::NewFileRecord(fileOf(k), 1, 1700000000, 1700000000, false));
        break;
      }
      default:
        if (c % 1000 == 3) {  // a folder renamed and back
          const std::string from = folderOf(rng() % kFolders);
          idx->Rename(from, from + " (old)", true);
          idx->Rename(from + " (old)", from, true);
          ++renamedFolders;
        }
        break;
    }
    if (c % kSearchEvery == 0) idx->Search(kTerms[c % std::size(kTerms)], "", {}, "name", true, 100, 0, false);
    if (c % (kChanges / 6) == 0) {
      const long long rss = rssKb();
      ::malloc_trim(0);
      std::printf("%7zu changes (%zu folder renames, %zu searches): RSS %lld MB (%+lld MB), after a trim %lld MB; "
                  "name text %zu MB; records %lld\n",
                  c, renamedFolders, c / kSearchEvery, rss / 1024, (rss - start) / 1024, rssKb() / 1024,
                  idx->View()->Arena().Reserved() >> 20, static_cast<long long>(idx->Count()));
    }
  }
  return 0;
}
