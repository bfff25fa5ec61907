// API server benchmark over an index of 1,000,000 synthetic records.
//
//  1. /api/search over HTTP (keep-alive, 200-record pages): client-side latency beside the
//     took_ms the server reports; the difference is parameter parsing, JSON encoding and HTTP.
//  2. /api/status requests per second with wrk over keep-alive connections, beside wrk against a
//     bare cpp-httplib server answering a constant JSON text in the same run.
//  3. Restoring a 1M-record cache file: time from process start to a usable index (the restore
//     line and a status reporting every record), beside Index::LoadFromFile in this process.
// Run with: scripts/bench server_bench
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/program_harness.h"
#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "platform/process.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecords = 1000000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Deep paths with common folder names, realistic file names and mixed extensions.
std::vector<engine::RecordPtr> syntheticRecords(int n) {
  static const char* dirs[] = {"home", "user", "src", "lib", "docs", "Documents", "Projects", "build",
                               "assets", "images", "node_modules", "vendor", "2023", "2024", "Work",
                               "Archive", "include", "tests", "share", "icons", "Music", "Photos"};
  static const char* words[] = {"main", "index", "report", "budget", "notes", "draft", "final", "photo",
                                "invoice", "summary", "parser", "reader", "writer", "config", "setup",
                                "module", "theme", "track", "album", "scan", "contract", "meeting"};
  static const char* exts[] = {".c", ".h", ".cpp", ".py", ".js", ".json", ".md", ".txt", ".png", ".jpg",
                               ".pdf", ".docx", ".mp3", ".html", ".css", ".o", ".so", ""};
  std::mt19937 rng(42);
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  std::vector<engine::RecordPtr> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string p;
    int depth = 3 + static_cast<int>(rng() % 6);
    for (int d = 0; d < depth; ++d) {
      p += '/';
      p += pick(dirs);
    }
    p += '/';
    p += pick(words);
    p += '_';
    p += std::to_string(i);
    p += pick(exts);
    out.push_back(engine::NewFileRecord(p, rng() % 10000000, 1600000000 + rng() % 100000000,
                                        1600000000 + rng() % 100000000, false));
  }
  return out;
}

double wrkRequestsPerSecond(const std::string& url) {
  auto r = platform::Run({"wrk", "-t2", "-c16", "-d3s", url}, {.captureOutput = true});
  if (!r.ok()) return -1;
  auto at = r.value.output.find("Requests/sec:");
  if (at == std::string::npos) return -1;
  return std::stod(r.value.output.substr(at + 13));
}

void benchSearchAndStatus(const std::vector<engine::RecordPtr>& recs) {
  vztest::TempDir home, emptyRoot;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  auto index = engine::NewIndex();
  auto scanner = engine::NewScanner(*index);
  auto watcher = engine::NewWatcher(*index);
  auto srv = server::NewServer(*index, *scanner, *watcher, emptyRoot.path());
  auto started = srv->Start(nullptr);
  if (!started.ok()) {
    std::printf("server start failed: %s\n", started.err.message().c_str());
    return;
  }
  const std::string url = started.value;
  httplib::Client cli(url);
  cli.set_keep_alive(true);
  // The start-up scan of the empty root empties the index; fill it once that is over.
  vztest::WaitUntil([&] {
    auto r = cli.Get("/api/status");
    return r && nlohmann::json::parse(r->body)["is_scanning"] == false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  index->BatchAdd(recs);
  std::printf("index: %lld records\n", static_cast<long long>(index->Count()));

  struct Query {
    const char* label;
    const char* path;
  } queries[] = {
      {"common term, 200 by name", "/api/search?q=report&limit=200&sort=name&asc=true"},
      {"common term, 200 by size", "/api/search?q=photo&limit=200&sort=size"},
      {"wildcard, 200 by name", "/api/search?q=*budget*.pdf&limit=200&sort=name&asc=true"},
      {"rare term, few hits", "/api/search?q=contract_99999&limit=200"},
      {"excluded extensions, page 3", "/api/search?q=main&limit=200&offset=400&exclude=o,so,png"},
  };
  std::printf("\n/api/search over HTTP (median of 15, keep-alive)\n");
  std::printf("  %-30s %10s %10s %10s %8s %9s\n", "query", "http ms", "took_ms", "overhead", "total", "bytes");
  for (const auto& q : queries) {
    std::vector<double> http, took;
    size_t bytes = 0;
    int64_t total = 0;
    for (int i = 0; i < 16; ++i) {
      auto t0 = Clock::now();
      auto r = cli.Get(q.path);
      double ms = msSince(t0);
      if (!r || r->status != 200) continue;
      auto j = nlohmann::json::parse(r->body);
      if (i == 0) continue;  // warm-up (snapshot build)
      http.push_back(ms);
      took.push_back(j["took_ms"].get<double>());
      bytes = r->body.size();
      total = j["total"].get<int64_t>();
    }
    if (http.empty()) continue;
    std::sort(http.begin(), http.end());
    std::sort(took.begin(), took.end());
    double h = http[http.size() / 2], t = took[took.size() / 2];
    std::printf("  %-30s %10.3f %10.3f %10.3f %8lld %9zu\n", q.label, h, t, h - t, static_cast<long long>(total), bytes);
  }

  std::printf("\n/api/status with wrk -t2 -c16 -d3s (keep-alive)\n");
  double ours = wrkRequestsPerSecond(url + "/api/status");
  // Baseline: a bare cpp-httplib server with a constant reply of the same size.
  httplib::Server bare;
  const std::string body = cli.Get("/api/status")->body;
  bare.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  bare.set_tcp_nodelay(true);
  int port = bare.bind_to_any_port("127.0.0.1");
  std::thread t([&] { bare.listen_after_bind(); });
  const std::string bareURL = "http://127.0.0.1:" + std::to_string(port);
  double base = wrkRequestsPerSecond(bareURL + "/api/status");
  std::printf("  vuderizide /api/status: %10.0f requests/s\n", ours);
  std::printf("  baseline bare httplib:  %10.0f requests/s (constant reply, no guard)\n", base);

  // A new connection per request pays the per-connection owner check of the client socket.
  auto perRequest = [](const std::string& u) {
    httplib::Client fresh(u);
    auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) fresh.Get("/api/status");
    return msSince(t0) / 500;
  };
  std::printf("  new connection per request: %.3f ms (baseline bare httplib %.3f ms)\n", perRequest(url),
              perRequest(bareURL));
  bare.stop();
  t.join();
}

void benchRestore(const std::vector<engine::RecordPtr>& recs) {
  std::printf("\nRestoring a 1M-record cache file\n");
  vztest::TempDir home;
  const std::string cacheDir = home.path() + "/cache/vuderizide";
  std::filesystem::create_directories(cacheDir);
  const std::string cacheFile = cacheDir + "/index.bin";
  {
    auto index = engine::NewIndex();
    index->BatchAdd(recs);
    if (auto err = index->SaveToFile(cacheFile)) {
      std::printf("  skipped: %s\n", err.message().c_str());
      return;
    }
  }
  std::printf("  cache file: %.1f MB\n", static_cast<double>(std::filesystem::file_size(cacheFile)) / 1e6);
  auto t0 = Clock::now();
  auto index = engine::NewIndex();
  auto loaded = index->LoadFromFile(cacheFile);
  double inProcess = msSince(t0);

  t0 = Clock::now();
  vztest::Program p({"-nogui"}, home.path());
  const bool restored = p.WaitForOutput("✓ Instantly restored", std::chrono::seconds(120));
  double toLine = msSince(t0);
  std::string url = p.URL();
  httplib::Client cli(url);
  vztest::WaitUntil([&] {
    auto r = cli.Get("/api/search?q=report&limit=1");
    return r && nlohmann::json::parse(r->body)["total"].get<int64_t>() > 0;
  }, std::chrono::seconds(120));
  double toSearch = msSince(t0);
  p.Signal(SIGTERM);
  p.Wait();
  if (!restored) {
    std::printf("  the program did not restore the cache: %s\n", p.Out().c_str());
    return;
  }
  std::printf("  process start to restore line:  %8.1f ms\n", toLine);
  std::printf("  process start to first search:  %8.1f ms\n", toSearch);
  std::printf("  baseline Index::LoadFromFile:   %8.1f ms in process (%lld records)\n", inProcess,
              static_cast<long long>(loaded.value));
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  auto t0 = Clock::now();
  auto recs = syntheticRecords(kRecords);
  std::printf("generated %d records in %.0f ms\n", kRecords, msSince(t0));
  benchSearchAndStatus(recs);
  benchRestore(recs);
  return 0;
}
