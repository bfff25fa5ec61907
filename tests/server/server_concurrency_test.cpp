// Searches, status polls and scans of changing roots at the same time, over real HTTP against
// a server started in this process (runs under ThreadSanitizer).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "server/server.h"
#include "support/program.h"

namespace {

using nlohmann::json;

TEST(ServerConcurrencyTest, ParallelSearchStatusAndScan) {
  vztest::TempDir home, a, b;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  for (int i = 0; i < 200; ++i) std::ofstream(a / ("a" + std::to_string(i) + ".txt")) << "x";
  for (int i = 0; i < 100; ++i) std::ofstream(b / ("b" + std::to_string(i) + ".md")) << "y";

  auto index = engine::NewIndex();
  auto scanner = engine::NewScanner(*index);
  auto watcher = engine::NewWatcher(*index);
  auto srv = server::NewServer(*index, *scanner, *watcher, a.path());
  auto started = srv->Start(&server::EmbeddedAssets());
  ASSERT_TRUE(started.ok()) << started.err.message();
  const std::string url = started.value;

  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c(url);
      c.set_keep_alive(true);
      c.set_read_timeout(30, 0);
      for (int i = 0; i < 60; ++i) {
        auto call = [&]() -> httplib::Result {
          switch ((t + i) % 4) {
            case 0: return c.Get("/api/status");
            case 1: return c.Get("/api/search?q=a1&limit=5&sort=size");
            case 2: return c.Get("/");
            default: {
              const std::string root = i % 2 ? a.path() : b.path();
              return c.Post("/api/scan", R"({"path":")" + root + R"("})", "application/json");
            }
          }
        };
        auto r = call();
        (r && r->status == 200 ? ok : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 8 * 60);

  // Let the last scan finish before the objects go away.
  httplib::Client c(url);
  json last;
  ASSERT_TRUE(vztest::WaitUntil([&] {
    auto r = c.Get("/api/status");
    if (!r) return false;
    json s = json::parse(r->body);
    bool same = s == last && !s["is_scanning"].get<bool>();
    last = s;
    return same;
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(last["root_path"] == a.path() || last["root_path"] == b.path());
  // Stop joins what the server still runs in the background before the engine objects go.
  srv->Stop();
}

}  // namespace
