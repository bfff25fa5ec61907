// File operations: the paste's recursive copy and the folder listing of "/api/browse", each
// beside a baseline run in the same process on the same data (`cp -a`, `ls -la`).
//
// The copy flushes every file to stable storage before the next (as the paste promises), which
// `cp` does not; the figure with the flush and the baseline without it are both shown.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "server/file_ops.h"
#include "server/routes_volumes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A tree of 40 folders x 50 files of 8 KiB and four files of 4 MiB; a flat folder of 20000 files.
struct Data {
  vztest::TempDir dir{"vz-bench"};
  std::string root = dir.path(), tree, flat;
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
    fs::create_directories(flat);
    for (int f = 0; f < 20000; ++f) std::ofstream(flat + "/Entry " + std::to_string(f) + ".dat") << "x";
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_CopyRecursive(benchmark::State& state) {
  std::string dst = data().root + "/copy";
  for (auto _ : state) {
    fs::remove_all(dst);
    if (auto err = server::copyRecursive(data().tree, dst)) state.SkipWithError(err.message().c_str());
  }
  fs::remove_all(dst);
}
BENCHMARK(BM_CopyRecursive)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyBaselineCpA(benchmark::State& state) {
  std::string dst = data().root + "/cp";
  for (auto _ : state) {
    fs::remove_all(dst);
    platform::Run({"cp", "-a", data().tree, dst});
  }
  fs::remove_all(dst);
}
BENCHMARK(BM_CopyBaselineCpA)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyBaselineCpASync(benchmark::State& state) {
  std::string dst = data().root + "/cps";
  for (auto _ : state) {
    fs::remove_all(dst);
    platform::Run({"cp", "-a", data().tree, dst});
    platform::Run({"sync", "-f", dst});
  }
  fs::remove_all(dst);
}
BENCHMARK(BM_CopyBaselineCpASync)->Unit(benchmark::kMillisecond)->Iterations(3);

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
