// Copy-or-cut and state requests from many clients at once: the paths and the cut flag always
// change together, so every state read sees a pair that some request wrote.
#include "support/routes_harness.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

using ClipboardConcurrencyTest = RoutesTest;

TEST_F(ClipboardConcurrencyTest, PathsAndCutFlagChangeTogether) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port_);
      for (int i = 0; i < kRounds; ++i) {
        // A list of odd length is always cut, of even length never.
        int n = 1 + (t + i) % 4;
        std::vector<std::string> paths(n, "/p" + std::to_string(t));
        c.Post("/api/clipboard/file", nlohmann::json{{"paths", paths}, {"is_cut", n % 2 == 1}}.dump(), "application/json");
        auto r = c.Get("/api/clipboard/state");
        if (!r) {
          ++mismatches;
          continue;
        }
        auto j = nlohmann::json::parse(r->body);
        int count = j["count"];
        if (j["is_cut"] != (count % 2 == 1) || static_cast<int>(j["paths"].size()) != count) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vztest
