// The HTTP server's handlers run on workers of their own: handlers that block (here on a gate,
// as a folder picker waits for the user) never delay another connection's request, and Stop
// lets running handlers finish; computing handlers take turns on a pool of their own without
// delaying the others. Runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/http_server.h"
#include "server/reply.h"
#include "support/program.h"
#include "support/gate.h"

namespace server {
namespace {

using vztest::Gate;

std::unique_ptr<HttpServer> serve(Router& router) {
  auto listened = HttpServer::Listen([&router](const Request& req, Reply& res) { router.Serve(req, res); });
  if (!listened.ok()) return nullptr;
  listened.value->Start();
  return std::move(listened.value);
}

TEST(HttpServerConcurrencyTest, BlockedHandlersDoNotDelayOtherRequests) {
  Gate gate;
  std::atomic<int> slowDone{0};
  Router router;
  router.Handle("/slow", [&](const Request&, Reply& res) {
    gate.Wait();
    SetAPIHeaders(res);
    WriteJSON(res, nlohmann::json{{"slow", true}});
    ++slowDone;
  });
  router.Handle("/fast", [](const Request& req, Reply& res) {
    SetAPIHeaders(res);
    WriteJSON(res, nlohmann::json{{"q", std::string(req.Query("q"))}});
  });
  auto http = serve(router);
  ASSERT_TRUE(http);
  const std::string host = "127.0.0.1";

  // More blocked handlers than a fixed pool of threads per core would have.
  constexpr int kSlow = 40;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      httplib::Client c(host, http->Port());
      c.set_read_timeout(30, 0);
      auto r = c.Get("/slow");
      EXPECT_TRUE(r && r->status == 200);
    });
  }
  ASSERT_TRUE(gate.WaitForWaiters(kSlow));

  // Fast requests on new and on kept-alive connections are answered while all of them wait.
  httplib::Client keep(host, http->Port());
  keep.set_keep_alive(true);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Client fresh(host, http->Port());
    auto r = (i % 2 ? keep : fresh).Get("/fast?q=a?b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"q\":\"a?b\"}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_EQ(slowDone.load(), 0);
  gate.Open();
  for (auto& t : slow) t.join();
  EXPECT_EQ(slowDone.load(), kSlow);
  http->Stop();
}

TEST(HttpServerConcurrencyTest, LanesKeepComputingHandlersFromDelayingTheOthers) {
  // More computing handlers than the fixed pool has workers: all of them finish in the end, and
  // while every compute worker is held, a handler on the I/O thread, one on the growing pool and
  // the 404 reply are still answered at once.
  Gate gate;
  std::atomic<int> computed{0};
  Router router;
  router.Handle("/compute", [&](const Request&, Reply& res) {
    gate.Wait();
    ++computed;
    WriteJSON(res, nlohmann::json::object());
  });
  router.Handle("/inline", [&](const Request& req, Reply& res) {
    if (req.Query("boom") == "1") throw std::runtime_error("boom");
    WriteJSON(res, nlohmann::json{{"inline", true}});
  });
  router.Handle("/blocking", [](const Request&, Reply& res) { WriteJSON(res, nlohmann::json{{"blocking", true}}); });
  HttpServer::Options options;
  options.laneFor = [](std::string_view path) {
    if (path == "/compute") return HttpServer::Lane::Compute;
    if (path == "/inline") return HttpServer::Lane::Inline;
    return HttpServer::Lane::Blocking;
  };
  auto listened = HttpServer::Listen([&router](const Request& req, Reply& res) { router.Serve(req, res); }, options);
  ASSERT_TRUE(listened.ok());
  auto http = std::move(listened.value);
  http->Start();

  const int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int kCompute = workers + 4;
  std::vector<std::thread> compute;
  for (int i = 0; i < kCompute; ++i) {
    compute.emplace_back([&] {
      httplib::Client c("127.0.0.1", http->Port());
      c.set_read_timeout(30, 0);
      auto r = c.Get("/compute");
      EXPECT_TRUE(r && r->status == 200);
    });
  }
  // Every compute worker holds a request; the rest wait in the queue.
  ASSERT_TRUE(gate.WaitForWaiters(workers));

  httplib::Client c("127.0.0.1", http->Port());
  c.set_keep_alive(true);
  for (const char* path : {"/inline", "/blocking", "/inline?boom=1", "/nowhere"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << path;
    if (std::string_view(path) == "/inline?boom=1") {
      // A handler that throws on the I/O thread gets 500 and the server goes on.
      EXPECT_EQ(r->status, 500);
      EXPECT_NE(r->body.find("boom"), std::string::npos);
    } else if (std::string_view(path) == "/nowhere") {
      EXPECT_EQ(r->status, 404);
    } else {
      EXPECT_EQ(r->status, 200) << path;
    }
  }
  EXPECT_EQ(computed.load(), 0);
  gate.Open();
  for (auto& t : compute) t.join();
  EXPECT_EQ(computed.load(), kCompute);
  http->Stop();
}

TEST(HttpServerConcurrencyTest, StopLetsRunningHandlersFinish) {
  Gate gate;
  std::atomic<bool> finished{false};
  Router router;
  router.Handle("/slow", [&](const Request&, Reply& res) {
    gate.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    WriteJSON(res, nlohmann::json::object());
  });
  auto http = serve(router);
  ASSERT_TRUE(http);
  std::thread client([&] {
    httplib::Client c("127.0.0.1", http->Port());
    c.Get("/slow");  // the reply may or may not come: the server is stopping
  });
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // The handler is let go once Stop is being called, so that it still runs while Stop waits.
  std::atomic<bool> stopping{false};
  std::thread opener([&] {
    vztest::WaitUntil([&] { return stopping.load(); });
    gate.Open();
  });
  stopping = true;
  http->Stop();
  EXPECT_TRUE(finished.load());
  opener.join();
  client.join();
  // The listener is gone.
  EXPECT_LT(vztest::ConnectLoopback(http->Port()), 0);
}

}  // namespace
}  // namespace server
