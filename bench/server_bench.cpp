// API server benchmark over an index of 1,000,000 synthetic records.
//
//  1. /api/search over HTTP (keep-alive, 200-record pages): client-side latency beside the
//     took_ms the server reports; the difference is parameter parsing, JSON encoding and HTTP.
//  2. /api/status requests per second with wrk over keep-alive connections, beside wrk against a
//     bare cpp-httplib server answering a constant JSON text in the same run.
//  3. Restoring a 1M-record cache file: time from process start to a usable index (the restore
//     line and a status reporting every record), beside Index::LoadFromFile in this process.
//  4. The HTTP layer under load, the program beside the previous server (cpp-httplib, a fixed
//     pool of 64 connection threads; scripts/bench builds it from the last commit that had it and
//     names it in VZ_OLD_SERVER), both restoring the same 1M-record cache in the same run: wrk
//     on /api/status and /api/search at 50 and 500 connections (requests/s, p99, time-outs), a
//     new connection's latency while 500 others keep it busy, and the server's RSS under load.
// Run with: scripts/bench server_bench
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "platform/process.h"
#include "server/server.h"
#include "timing.h"
#include "tree.h"

namespace {

using benchdata::Clock;
constexpr int kRecords = 1000000;

// The benchmarks' tree (bench/tree.h): common folder names, realistic file names, mixed extensions.
std::vector<engine::RecordPtr> syntheticRecords(int n) { return benchdata::TreeRecords("/srv/disk", static_cast<size_t>(n)); }

double wrkRequestsPerSecond(const std::string& url) {
  auto r = platform::Run({"wrk", "-t2", "-c16", "-d3s", url}, {.captureOutput = true});
  if (!r.ok()) return -1;
  auto at = r.value.output.find("Requests/sec:");
  if (at == std::string::npos) return -1;
  return std::stod(r.value.output.substr(at + 13));
}

// Measures /api/search latency over HTTP and /api/status throughput against a server built in this
// process, then compares both with a bare cpp-httplib server. The HOME and XDG variables below are
// process-wide, so the server's cache and config land in the temporary home.
void benchSearchAndStatus(const std::vector<engine::RecordPtr>& recs) {
  vztest::TempDir home, emptyRoot;
  // setenv with overwrite 1 replaces any value inherited from the shell, so nothing from the real
  // home is read or written.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  auto index = engine::NewIndex();
  auto scanner = engine::NewScanner(*index);
  auto watcher = engine::NewWatcher(*index);
  // The server is rooted at an empty directory, so its own scan adds no records and the index
  // holds only the synthetic ones added below.
  auto srv = server::NewServer(*index, *scanner, *watcher, emptyRoot.path());
  // On success the value is the base URL that the client and wrk use.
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
  // A short pause after the scan reports done, before the records are added.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The records go straight into the shared index; the server sees them through the same object.
  index->BatchAdd(recs);
  std::printf("index: %lld records\n", static_cast<long long>(index->Count()));

  struct Query {
    const char* label;
    const char* path;
  } queries[] = {
      {"common term, 200 by name", "/api/search?q=report&limit=200&sort=name&asc=true"},
      {"common term, 200 by size", "/api/search?q=photo&limit=200&sort=size"},
      {"wildcard, 200 by name", "/api/search?q=*budget*.pdf&limit=200&sort=name&asc=true"},
      {"rare term, few hits", "/api/search?q=contract-999&limit=200"},
      {"excluded extensions, page 3", "/api/search?q=main&limit=200&offset=400&exclude=o,so,png"},
  };
  std::printf("\n/api/search over HTTP (median of 15, keep-alive)\n");
  std::printf("  %-30s %10s %10s %10s %8s %9s\n", "query", "http ms", "took_ms", "overhead", "total", "bytes");
  for (const auto& q : queries) {
    std::vector<double> http, took;
    size_t bytes = 0;
    int64_t total = 0;
    // Sixteen requests per query: the first is dropped as warm-up, leaving fifteen for the median.
    for (int i = 0; i < 16; ++i) {
      auto t0 = Clock::now();
      auto r = cli.Get(q.path);
      double ms = benchdata::MsSince(t0);
      // Failed or non-200 replies are skipped, so a query can end with fewer than fifteen samples,
      // or none.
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
    // Upper median: with 15 samples index 7 is picked. The overhead column is HTTP time minus
    // took_ms.
    double h = http[http.size() / 2], t = took[took.size() / 2];
    std::printf("  %-30s %10.3f %10.3f %10.3f %8lld %9zu\n", q.label, h, t, h - t, static_cast<long long>(total), bytes);
  }

  // wrk's Requests/sec figure is -1 if wrk fails or its output lacks that line.
  std::printf("\n/api/status with wrk -t2 -c16 -d3s (keep-alive)\n");
  double ours = wrkRequestsPerSecond(url + "/api/status");
  // Baseline: a bare cpp-httplib server with a constant reply of the same size.
  httplib::Server bare;
  // The baseline replies with the exact body our server just returned, so both send replies of the
  // same size.
  const std::string body = cli.Get("/api/status")->body;
  bare.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  bare.set_tcp_nodelay(true);
  // Port 0 binding lets the OS pick a free port, which is returned here.
  int port = bare.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), so it runs on its own thread while wrk drives it.
  std::thread t([&] { bare.listen_after_bind(); });
  const std::string bareURL = "http://127.0.0.1:" + std::to_string(port);
  double base = wrkRequestsPerSecond(bareURL + "/api/status");
  std::printf("  vuderizide /api/status: %10.0f requests/s\n", ours);
  std::printf("  baseline bare httplib:  %10.0f requests/s (constant reply, no guard)\n", base);

  // A new connection per request pays the per-connection owner check of the client socket.
  auto perRequest = [](const std::string& u) {
    // A cpp-httplib client without keep-alive opens a connection per Get, so 500 requests mean 500
    // connects.
    httplib::Client fresh(u);
    auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) fresh.Get("/api/status");
    // Result is the mean per request in milliseconds over all 500.
    return benchdata::MsSince(t0) / 500;
  };
  std::printf("  new connection per request: %.3f ms (baseline bare httplib %.3f ms)\n", perRequest(url),
              perRequest(bareURL));
  // stop() makes listen_after_bind return; the join must follow before the thread object is
  // destroyed, or std::terminate is called.
  bare.stop();
  t.join();
}

// Writes a cache file from the records, then times an in-process LoadFromFile against a full
// program start that restores the same file.
void benchRestore(const std::vector<engine::RecordPtr>& recs) {
  std::printf("\nRestoring a 1M-record cache file\n");
  vztest::TempDir home;
  // The file is placed under the temporary home's cache directory, the same home the program is
  // started with below.
  const std::string cacheDir = home.path() + "/cache/vuderizide";
  std::filesystem::create_directories(cacheDir);
  const std::string cacheFile = cacheDir + "/index.bin";
  {
    auto index = engine::NewIndex();
    index->BatchAdd(recs);
    // SaveToFile returns an error value that tests true on failure; then the whole benchmark is
    // skipped.
    if (auto err = index->SaveToFile(cacheFile)) {
      std::printf("  skipped: %s\n", err.message().c_str());
      return;
    }
  }
  std::printf("  cache file: %.1f MB\n", static_cast<double>(std::filesystem::file_size(cacheFile)) / 1e6);
  auto t0 = Clock::now();
  auto index = engine::NewIndex();
  auto loaded = index->LoadFromFile(cacheFile);
  double inProcess = benchdata::MsSince(t0);

  t0 = Clock::now();
  vztest::Program p({"-nogui"}, home.path());
  // Both timings below start just before the process is launched, so they include process
  // start-up.
  const bool restored = p.WaitForOutput("✓ Instantly restored", std::chrono::seconds(120));
  double toLine = benchdata::MsSince(t0);
  std::string url = p.URL();
  httplib::Client cli(url);
  // Waits until a search actually returns hits, that is, until the restored index answers queries.
  vztest::WaitUntil([&] {
    auto r = cli.Get("/api/search?q=report&limit=1");
    return r && nlohmann::json::parse(r->body)["total"].get<int64_t>() > 0;
  }, std::chrono::seconds(120));
  double toSearch = benchdata::MsSince(t0);
  // The process is stopped before the restore result is checked, so a failed restore does not
  // leave it running.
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


// -1 marks a figure wrk did not report; time-outs stay 0 when wrk prints no socket-error line.
struct WrkFigures {
  double rps = -1;
  double p99ms = -1;
  long timeouts = 0;
};

// Latency text of wrk ("812.00us", "3.21ms", "1.02s") in milliseconds.
double wrkMillis(const std::string& t) {
  double v = std::stod(t);
  // The unit tests run from longest suffix to shortest: "us" and "ms" both contain 's', so the
  // bare 's' case must come last. Example: "812.00us" gives 0.812 and "1.02s" gives 1020.
  if (t.find("us") != std::string::npos) return v / 1000;
  if (t.find("ms") != std::string::npos) return v;
  if (t.find('s') != std::string::npos) return v * 1000;
  return v;
}

// Runs wrk with four threads and the latency distribution enabled, then pulls requests/s, p99 and
// time-outs out of its text output.
WrkFigures runWrk(const std::string& url, int connections, int seconds) {
  WrkFigures f;
  auto r = platform::Run({"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                          "--latency", url},
                         {.captureOutput = true});
  if (!r.ok()) return f;
  const std::string& out = r.value.output;
  // 13 is the length of "Requests/sec:"; stod skips the spaces after it.
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) f.rps = std::stod(out.substr(at + 13));
  // With --latency wrk prints a line such as "     99%    3.21ms"; the value starts at the first
  // non-space after "99% " and runs to the end of the line.
  if (auto at = out.find(" 99% "); at != std::string::npos) {
    size_t b = out.find_first_not_of(' ', at + 5);
    f.p99ms = wrkMillis(out.substr(b, out.find('\n', b) - b));
  }
  // Matches "timeout N" at the end of wrk's socket-error line; 8 skips "timeout ".
  if (auto at = out.find("timeout "); at != std::string::npos) f.timeouts = std::stol(out.substr(at + 8));
  return f;
}

// Reads the process's resident set size in kB from procfs; stoll skips the leading spaces and
// stops at " kB". Returns -1 if the process or line is gone.
int64_t rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// One request on a new connection: connect, send, read the whole reply (the server closes).
double freshRequestMs(int port, const std::string& host) {
  auto t0 = Clock::now();
  int fd = vztest::ConnectLoopback(port);
  if (fd < 0) return -1;
  vztest::SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  std::string reply = vztest::ReadToEnd(fd, 30);
  close(fd);
  // rfind at position 0 is a prefix test: only a reply starting with a 200 status line counts as a
  // success.
  return reply.rfind("HTTP/1.1 200", 0) == 0 ? benchdata::MsSince(t0) : -1;
}

struct LoadFigures {
  WrkFigures status50, status500, search50, search500;
  double freshMedian = -1, freshP99 = -1;
  int freshFailed = 0;
  int64_t rssIdle = 0, rssPeak = 0, rssAfter = 0;
};

// Starts the given program binary on the shared cache, then runs four wrk loads, probes new
// connections under load and samples RSS throughout. Every figure stays at its default if the
// restore line never appears.
LoadFigures measureProgram(const std::string& program, const std::string& home) {
  LoadFigures f;
  vztest::Program p({"-nogui"}, home, {}, program);
  if (!p.WaitForOutput("✓ Instantly restored", std::chrono::seconds(120))) {
    std::printf("  %s did not restore the cache: %s\n", program.c_str(), p.Out().c_str());
    return f;
  }
  const std::string url = p.URL();
  // The port is whatever follows the last colon of the URL.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string search = url + "/api/search?q=budget-12&limit=50";
  // A pause so the idle RSS is taken after the restore has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.rssIdle = rssKB(p.pid());

  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peak{0};
  // Samples RSS every 50 ms across all wrk runs; a -1 from a vanished process never lowers the
  // maximum.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<int64_t>(peak, rssKB(p.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  f.status50 = runWrk(url + "/api/status", 50, 4);
  f.status500 = runWrk(url + "/api/status", 500, 4);
  f.search50 = runWrk(search, 50, 4);
  f.search500 = runWrk(search, 500, 4);

  // New connections while 500 others keep the server busy.
  std::thread load([&] { runWrk(url + "/api/status", 500, 6); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> fresh;
  for (int i = 0; i < 50; ++i) {
    double ms = freshRequestMs(port, host);
    if (ms < 0) ++f.freshFailed;
    else fresh.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  load.join();
  // Sampling stops only after the busy load ends, so the peak covers the probe phase too.
  sampling = false;
  sampler.join();
  f.rssPeak = peak;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.rssAfter = rssKB(p.pid());
  std::sort(fresh.begin(), fresh.end());
  if (!fresh.empty()) {
    f.freshMedian = fresh[fresh.size() / 2];
    // With 50 samples 50*99/100 = 49 is the last index, so below 100 samples this is the maximum,
    // as the table row labels it.
    f.freshP99 = fresh[std::min(fresh.size() - 1, fresh.size() * 99 / 100)];
  }
  p.Signal(SIGTERM);
  p.Wait(std::chrono::seconds(30));
  return f;
}

// Writes one cache file and measures this program and, when VZ_OLD_SERVER names an existing file,
// the previous server on it, one after the other, then prints one column per server.
void benchLoad(const std::vector<engine::RecordPtr>& recs) {
  std::printf("\nThe HTTP layer under load (1M-record index restored from the cache; wrk -t4, 4 s per figure)\n");
  const char* old = std::getenv("VZ_OLD_SERVER");
  vztest::TempDir home;
  std::filesystem::create_directories(home.path() + "/cache/vuderizide");
  {
    auto index = engine::NewIndex();
    index->BatchAdd(recs);
    if (auto err = index->SaveToFile(home.path() + "/cache/vuderizide/index.bin")) {
      std::printf("  skipped: %s\n", err.message().c_str());
      return;
    }
  }
  struct Column {
    const char* name;
    LoadFigures f;
  };
  std::vector<Column> cols;
  cols.push_back({"this server", measureProgram(vztest::ProgramPath(), home.path())});
  // Both programs use the same home and so restore the identical cache file.
  if (old != nullptr && std::filesystem::exists(old))
    cols.push_back({"previous server", measureProgram(old, home.path())});
  else
    std::printf("  (VZ_OLD_SERVER not set: no previous server to compare with)\n");

  std::printf("  %-44s", "");
  for (const auto& c : cols) std::printf(" %22s", c.name);
  std::printf("\n");
  // get maps one column's figures to its cell text; each row prints one cell per measured program.
  auto row = [&](const char* label, auto get) {
    std::printf("  %-44s", label);
    for (const auto& c : cols) std::printf(" %22s", get(c.f).c_str());
    std::printf("\n");
  };
  // The member pointer selects which of the four wrk results a pair of rows shows.
  auto wrkCells = [&](const char* label, WrkFigures LoadFigures::*m) {
    row((std::string(label) + " req/s").c_str(), [&](const LoadFigures& f) {
      char b[64];
      snprintf(b, sizeof b, "%.0f", (f.*m).rps);
      return std::string(b);
    });
    row((std::string(label) + " p99 ms (time-outs)").c_str(), [&](const LoadFigures& f) {
      char b[64];
      snprintf(b, sizeof b, "%.2f (%ld)", (f.*m).p99ms, (f.*m).timeouts);
      return std::string(b);
    });
  };
  wrkCells("/api/status, 50 conns,", &LoadFigures::status50);
  wrkCells("/api/status, 500 conns,", &LoadFigures::status500);
  wrkCells("/api/search, 50 conns,", &LoadFigures::search50);
  wrkCells("/api/search, 500 conns,", &LoadFigures::search500);
  row("new connection while 500 busy, median ms", [](const LoadFigures& f) {
    char b[64];
    snprintf(b, sizeof b, "%.2f", f.freshMedian);
    return std::string(b);
  });
  row("new connection while 500 busy, max ms (failed)", [](const LoadFigures& f) {
    char b[64];
    snprintf(b, sizeof b, "%.2f (%d)", f.freshP99, f.freshFailed);
    return std::string(b);
  });
  row("RSS MB idle / peak under load / after", [](const LoadFigures& f) {
    char b[64];
    // RSS is read in kB, so dividing by 1024 gives MB.
    snprintf(b, sizeof b, "%.0f / %.0f / %.0f", f.rssIdle / 1024.0, f.rssPeak / 1024.0, f.rssAfter / 1024.0);
    return std::string(b);
  });
}

}  // namespace

int main() {
  // Writes to sockets the peer has closed then fail with EPIPE instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // wrk and the servers under test need a descriptor for each of 500 connections and more.
  struct rlimit lim {};
  // Raises the soft descriptor limit to the hard limit; child processes such as wrk and the
  // servers inherit it.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto t0 = Clock::now();
  auto recs = syntheticRecords(kRecords);
  std::printf("generated %d records in %.0f ms\n", kRecords, benchdata::MsSince(t0));
  // Setting VZ_BENCH_LOAD_ONLY runs only the load comparison.
  if (std::getenv("VZ_BENCH_LOAD_ONLY") == nullptr) {
    benchSearchAndStatus(recs);
    benchRestore(recs);
  }
  benchLoad(recs);
  return 0;
}
