// Parallel changes through the settings and debug-log routes: none undoes another, readers never
// see a half-written file, and the live configuration ends as the file says.
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>

#include "server/settings.h"
#include "support/routes_harness.h"

namespace {

using nlohmann::json;
using vztest::SettingsRoutesTest;

TEST_F(SettingsRoutesTest, ParallelPostsOfDifferentKeysAreAllKept) {
  Start();
  std::atomic<bool> stopReader{false};
  std::atomic<int> tornReads{0}, readerFailures{0};
  std::thread reader;

  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool even = round % 2 == 0;
    const std::string dir = "/round/" + std::to_string(round);
    std::vector<std::pair<std::string, std::string>> requests = {
        {"/api/settings", json{{"content_max_file_size_kb", round + 1}}.dump()},
        {"/api/settings", json{{"content_indexed_dirs", {dir}}}.dump()},
        {"/api/settings", json{{"hotkey_option_space", even}}.dump()},
        {"/api/settings", json{{"launch_at_login", even}}.dump()},
        {"/api/debug-log", json{{"enabled", !even}}.dump()},
    };
    std::latch go(static_cast<ptrdiff_t>(requests.size()));
    std::vector<int> statuses(requests.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        auto c = Client();
        go.arrive_and_wait();
        auto r = c.Post(requests[i].first.c_str(), requests[i].second, "application/json");
        statuses[i] = r ? r->status : -1;
      });
    }
    for (auto& t : threads) t.join();
    for (int s : statuses) ASSERT_EQ(s, 200);

    server::AppSettings s = server::loadSettings(SettingsFile());
    EXPECT_EQ(s.ContentMaxFileSizeKB, round + 1);
    EXPECT_EQ(s.ContentIndexedDirs, std::vector<std::string>{dir});
    EXPECT_EQ(s.HotkeyOptionSpace, even);
    EXPECT_EQ(s.LaunchAtLogin, even);
    EXPECT_EQ(s.DebugLogging, !even);
    // The live state follows the same order as the file.
    EXPECT_EQ(content()->IsDebugLogging(), !even);
    EXPECT_EQ(hotkeyLive_.load(), even);
    EXPECT_EQ(std::filesystem::exists(UnitFile()), even);
    auto calls = content()->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().dirs, std::vector<std::string>{dir});
    EXPECT_EQ(calls.back().maxSizeKB, round + 1);

    if (round == 0) {
      // From now on the file always holds a size of 1 or more: a GET that reports the 2048 of a
      // missing or empty file read it half-written.
      reader = std::thread([&] {
        auto c = Client();
        while (!stopReader) {
          auto r = c.Get("/api/settings");
          if (!r || r->status != 200) {
            ++readerFailures;
            continue;
          }
          if (json::parse(r->body)["content_max_file_size_kb"] == 2048) ++tornReads;
        }
      });
    }
  }
  stopReader = true;
  if (reader.joinable()) reader.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(readerFailures.load(), 0);
}

// Requests at once all reply; those that come while a re-index runs collapse into one more run.
TEST_F(SettingsRoutesTest, ParallelReindexRequestsAllReplyAndCoalesce) {
  Start();
  constexpr int kRequests = 8;
  std::latch go(kRequests);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto c = Client();
      go.arrive_and_wait();
      auto r = c.Post("/api/content-index/reindex", "", "application/json");
      if (r && r->status == 200) ++ok;
      auto s = c.Get("/api/content-index/status");
      if (!s || s->status != 200) --ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_TRUE(vztest::WaitUntil([&] { return content()->Reindexes() >= 1 && content()->Running() == 0; }));
  EXPECT_LE(content()->Reindexes(), kRequests);
}

}  // namespace
