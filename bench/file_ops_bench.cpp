// File operations: the paste's recursive copy and the folder listing of "/api/browse", each
// beside a baseline run in the same process on the same data (`cp -a`, `cp -r`, `ls -la`).
//
// The copy flushes every file to stable storage before the next (as the paste promises), which
// `cp` does not; the figure with the flush and the baseline without it are both shown.
//
// Two trees are copied: a small one (32 MiB, many 8 KiB files) and a large one of 1 GiB (eight
// 64 MiB files and 4096 files of 128 KiB in 64 folders); VZ_BENCH_COPY_MB sets the large tree's
// size in MiB (0 leaves it out). Each copy reports its throughput (bytes_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/file_ops.h"
#include "server/routes_volumes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The large tree's size in MiB: VZ_BENCH_COPY_MB, 1024 by default.
int64_t largeTreeMiB() {
  const char* v = getenv("VZ_BENCH_COPY_MB");
  return v && *v ? std::max<int64_t>(0, std::atoll(v)) : 1024;
}

// Writes a tree of about mib MiB below dir: half in eight equal big files, half in 128 KiB files
// spread over folders of 64 files. Returns the bytes written.
int64_t writeLargeTree(const std::string& dir, int64_t mib) {
  const int64_t total = mib << 20;
  const int64_t bigSize = total / 2 / 8, smallSize = 128 << 10;
  std::string chunk(1 << 20, 'L');
  for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>('a' + i / 4096 % 26);
  int64_t written = 0;
  fs::create_directories(dir);
  for (int b = 0; b < 8; ++b) {
    std::ofstream out(dir + "/big" + std::to_string(b) + ".bin", std::ios::binary);
    for (int64_t left = bigSize; left > 0; left -= static_cast<int64_t>(chunk.size())) {
      const auto n = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      out.write(chunk.data(), n);
      written += n;
    }
  }
  const int64_t smallCount = total / 2 / smallSize;
  for (int64_t f = 0; f < smallCount; ++f) {
    std::string sub = dir + "/dir" + std::to_string(f / 64);
    if (f % 64 == 0) fs::create_directories(sub);
    std::ofstream(sub + "/file" + std::to_string(f % 64) + ".dat", std::ios::binary)
        .write(chunk.data() + (f % 8) * smallSize, smallSize);
    written += smallSize;
  }
  return written;
}

// A tree of 40 folders x 50 files of 8 KiB and four files of 4 MiB; a flat folder of 20000 files;
// the large tree (written on first use).
struct Data {
  vztest::TempDir dir{"vz-bench", "/var/tmp"};
  std::string root = dir.path(), tree, flat, large;
  int64_t treeBytes = 0, largeBytes = -1;
  const std::string& Large() {
    if (largeBytes < 0) {
      large = root + "/large";
      largeBytes = writeLargeTree(large, largeTreeMiB());
      platform::Run({"sync"});
    }
    return large;
  }
  Data() {
    tree = root + "/tree";
    flat = root + "/flat";
    std::string small(8 << 10, 's'), big(4 << 20, 'b');
    for (int d = 0; d < 40; ++d) {
      std::string dir = tree + "/dir" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 50; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << small;
    }
    for (int b = 0; b < 4; ++b) std::ofstream(tree + "/big" + std::to_string(b) + ".bin") << big;
    treeBytes = 40 * 50 * static_cast<int64_t>(small.size()) + 4 * static_cast<int64_t>(big.size());
    fs::create_directories(flat);
    for (int f = 0; f < 20000; ++f) std::ofstream(flat + "/Entry " + std::to_string(f) + ".dat") << "x";
  }
};

Data& data() {
  static Data d;
  return d;
}

// Which tree a copy benchmark copies: 0 the small one, 1 the large one.
const std::string* treeOf(benchmark::State& state, int64_t* bytes) {
  if (state.range(0) == 0) {
    *bytes = data().treeBytes;
    return &data().tree;
  }
  if (largeTreeMiB() == 0) {
    state.SkipWithError("VZ_BENCH_COPY_MB=0: no large tree");
    return nullptr;
  }
  const std::string* t = &data().Large();
  *bytes = data().largeBytes;
  return t;
}

void BM_CopyRecursive(benchmark::State& state) {
  int64_t bytes = 0;
  const std::string* tree = treeOf(state, &bytes);
  if (!tree) return;
  std::string dst = data().root + "/copy";
  for (auto _ : state) {
    fs::remove_all(dst);
    if (auto err = server::copyRecursive(*tree, dst)) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(bytes * state.iterations());
  fs::remove_all(dst);
}

// A baseline: cp with these switches, then (with sync) a flush of the whole copy.
void copyWithCp(benchmark::State& state, const std::vector<std::string>& cp, bool sync) {
  int64_t bytes = 0;
  const std::string* tree = treeOf(state, &bytes);
  if (!tree) return;
  std::string dst = data().root + "/cp";
  for (auto _ : state) {
    fs::remove_all(dst);
    std::vector<std::string> argv = cp;
    argv.push_back(*tree);
    argv.push_back(dst);
    platform::Run(argv);
    if (sync) platform::Run({"sync", "-f", dst});
  }
  state.SetBytesProcessed(bytes * state.iterations());
  fs::remove_all(dst);
}
void BM_CopyBaselineCpA(benchmark::State& state) { copyWithCp(state, {"cp", "-a"}, false); }
void BM_CopyBaselineCpASync(benchmark::State& state) { copyWithCp(state, {"cp", "-a"}, true); }
void BM_CopyBaselineCpR(benchmark::State& state) { copyWithCp(state, {"cp", "-r"}, false); }
void BM_CopyBaselineCpRSync(benchmark::State& state) { copyWithCp(state, {"cp", "-r"}, true); }

// The small tree three times, the large one twice; each copy beside its baselines. Times and
// throughput are wall-clock (the copies wait on the disk, and cp runs in a child process).
BENCHMARK(BM_CopyRecursive)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyBaselineCpA)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyBaselineCpASync)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyRecursive)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CopyBaselineCpR)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CopyBaselineCpRSync)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BrowseFlatFolder(benchmark::State& state) {
  const server::VolumeRoutes routes;
  server::Request req;
  req.query.emplace("path", data().flat);
  for (auto _ : state) {
    server::Reply res;
    routes.Browse(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_BrowseFlatFolder)->Unit(benchmark::kMillisecond);

void BM_BrowseBaselineLsLa(benchmark::State& state) {
  for (auto _ : state) {
    auto r = platform::Run({"ls", "-la", data().flat}, {.captureOutput = true});
    benchmark::DoNotOptimize(r.value.output.data());
  }
}
BENCHMARK(BM_BrowseBaselineLsLa)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
