// Rebuilds, single-file updates and searches of the content index running at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/content/content.h"
#include "engine/content_test_util.h"

namespace engine {
namespace {

using vztest::TempDir;
using vztest::WaitUntil;
using vztest::WriteFile;

void fill(const TempDir& dir, std::string_view sub, int n, std::string_view text) {
  for (int i = 0; i < n; ++i)
    WriteFile(dir / (std::string(sub) + "/f" + std::to_string(i) + ".txt"), text);
}

size_t hits(const ContentIndexer& idx, std::string_view q) {
  return idx.SearchContent(q, "", 0).size();
}

TEST(ContentConcurrencyTest, SearchesDuringRebuildSeeThePreviousMaps) {
  TempDir dir;
  fill(dir, "a", 12, "old words");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  idx->Reindex();
  ASSERT_EQ(hits(*idx, "old"), 12u);
  fill(dir, "a", 12, "new words");

  std::atomic<bool> done{false};
  std::jthread rebuild([&] {
    idx->Reindex();
    done = true;
  });
  int seenOldWhileBusy = 0;
  while (!done) {
    bool busy = idx->Stats().indexing;
    // One search sees one generation of the maps.
    size_t oldHits = 0, newHits = 0;
    for (const auto& m : idx->SearchContent("words", "", 0))
      ++(m.Snippet == "old words" ? oldHits : newHits);
    // Either the previous maps or the rebuilt ones, whole: never a mixture.
    EXPECT_TRUE((oldHits == 12 && newHits == 0) || (oldHits == 0 && newHits == 12))
        << oldHits << " " << newHits;
    if (busy && oldHits == 12) ++seenOldWhileBusy;
  }
  rebuild.join();
  EXPECT_GT(seenOldWhileBusy, 0);
  EXPECT_EQ(hits(*idx, "new"), 12u);
  EXPECT_FALSE(idx->Stats().indexing);
}

TEST(ContentConcurrencyTest, NewestRunWinsAndKeepsTheBusyFlag) {
  TempDir dir;
  fill(dir, "a", 30, "alpha");
  fill(dir, "b", 40, "beta");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(true);
  idx->Configure(true, {dir / "a"}, 0);
  ::testing::internal::CaptureStderr();

  std::jthread first([&] { idx->Reindex(); });
  ASSERT_TRUE(WaitUntil([&] { return idx->Stats().indexing; }));
  // The second run works on its own copy of the folders: b only.
  idx->Configure(true, {dir / "b"}, 0);
  std::atomic<bool> secondDone{false};
  std::jthread second([&] {
    idx->Reindex();
    secondDone = true;
  });
  first.join();  // cancelled: returns at its next file
  ContentStats mid = idx->Stats();
  if (!secondDone) {
    // The second run still reads its 40 files (25 ms each): the flag is its own.
    EXPECT_TRUE(mid.indexing);
  }
  EXPECT_EQ(mid.lastIndexTime, "");  // the cancelled run swapped nothing
  EXPECT_EQ(mid.docs, 0);
  second.join();
  std::string log = ::testing::internal::GetCapturedStderr();

  ContentStats end = idx->Stats();
  EXPECT_FALSE(end.indexing);
  EXPECT_NE(end.lastIndexTime, "");
  EXPECT_EQ(end.docs, 40);
  EXPECT_EQ(hits(*idx, "alpha"), 0u);
  EXPECT_EQ(hits(*idx, "beta"), 40u);
  auto count = [&](std::string_view s) {
    size_t n = 0;
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[ContentIndex] Re-indexing cancelled."), 1u) << log;
  EXPECT_EQ(count("Background content indexing completed. Total files: 40, unique tokens: 1"), 1u)
      << log;
}

// The caller's stop token cancels a rebuild as a newer one would: requested before the rebuild
// begins or while it reads, the index keeps what it had and the busy flag ends.
TEST(ContentConcurrencyTest, TheCallersStopCancelsTheRebuild) {
  TempDir dir;
  fill(dir, "a", 40, "alpha");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  std::stop_source early;
  early.request_stop();
  idx->Reindex(early.get_token());
  EXPECT_EQ(idx->Stats().lastIndexTime, "");
  EXPECT_FALSE(idx->Stats().indexing);

  std::jthread run([&](std::stop_token stop) { idx->Reindex(stop); });
  ASSERT_TRUE(WaitUntil([&] { return idx->Stats().indexing; }));
  run.request_stop();
  run.join();  // 40 files at 25 ms each: cancelled well before its end
  EXPECT_EQ(idx->Stats().lastIndexTime, "");
  EXPECT_EQ(hits(*idx, "alpha"), 0u);
  EXPECT_FALSE(idx->Stats().indexing);
}

TEST(ContentConcurrencyTest, ManyOverlappingRunsEndIdle) {
  TempDir dir;
  fill(dir, "a", 5, "gamma");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 6; ++i) runs.emplace_back([&] { idx->Reindex(); });
  }
  ContentStats s = idx->Stats();
  EXPECT_FALSE(s.indexing);
  EXPECT_EQ(s.docs, 5);
  EXPECT_NE(s.lastIndexTime, "");
}

TEST(ContentConcurrencyTest, SingleFileUpdatesDuringRebuild) {
  TempDir dir;
  fill(dir, "a", 20, "delta");
  WriteFile(dir / "c/late.txt", "delta late");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  idx->Reindex();

  std::jthread rebuild([&] { idx->Reindex(); });
  ASSERT_TRUE(WaitUntil([&] { return idx->Stats().indexing; }));
  // The running rebuild keeps its own copy of the folders: it never walks c.
  idx->Configure(true, {dir / "a", dir / "c"}, 0);
  // Updates go into the maps in use; the rebuild's swap then puts in what it read from disk.
  idx->RemoveFile(dir / "a/f0.txt");
  EXPECT_EQ(idx->Stats().docs, 19);
  idx->IndexFile(dir / "c/late.txt");
  EXPECT_EQ(hits(*idx, "late"), 1u);
  rebuild.join();
  // f0.txt is back (the rebuild read it); late.txt, outside the rebuild's folders, is gone.
  EXPECT_EQ(idx->SearchContent("delta", dir / "a/f0.txt", 0).size(), 1u);
  EXPECT_EQ(hits(*idx, "late"), 0u);
  // An update after the swap stays.
  idx->IndexFile(dir / "c/late.txt");
  EXPECT_EQ(hits(*idx, "late"), 1u);
  EXPECT_EQ(idx->Stats().docs, 21);
}

TEST(ContentConcurrencyTest, EveryOperationAtOnce) {
  TempDir dir;
  fill(dir, "a", 8, "epsilon Some Words");
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 3; ++i) idx->Reindex();
    stop = true;
  });
  workers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::string p = dir / ("a/f" + std::to_string(i % 8) + ".txt");
      if (i % 2)
        idx->IndexFile(p);
      else
        idx->RemoveFile(p);
    }
  });
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&] {
      while (!stop) {
        for (const auto& m : idx->SearchContent("\"some words\" epsilon", dir.path(), 500))
          EXPECT_FALSE(m.Snippet.empty());
        (void)idx->Stats();
        (void)idx->IsEnabled();
      }
    });
  workers.emplace_back([&] {
    while (!stop) {
      idx->Configure(true, {dir / "a"}, 0);
      idx->SetDebugLogging(false);
      (void)idx->IsDebugLogging();
    }
  });
  workers.clear();
  EXPECT_FALSE(idx->Stats().indexing);
  EXPECT_EQ(idx->Stats().terms, 3);  // epsilon some words
}

TEST(ContentConcurrencyTest, ParallelSearchesOfALargeIndexWhileFilesChange) {
  // Over 8 MB of text, so that each search splits its scan among workers.
  TempDir dir;
  std::string filler;
  while (filler.size() < 300 * 1024) filler += "zeta words in a long text\n";
  fill(dir, "a", 32, filler);
  auto idx = NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {dir / "a"}, 0);
  for (int i = 0; i < 32; ++i) idx->IndexFile(dir / ("a/f" + std::to_string(i) + ".txt"));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&] {
      while (!stop) {
        size_t n = idx->SearchContent("zeta", "", 10).size();
        EXPECT_TRUE(n == 10) << n;
        EXPECT_LE(idx->SearchContent("zeta words", "", 0).size(), 32u);
      }
    });
  for (int round = 0; round < 20; ++round) {
    std::string p = dir / ("a/f" + std::to_string(round % 32) + ".txt");
    idx->RemoveFile(p);
    idx->IndexFile(p);
  }
  stop = true;
  workers.clear();
  EXPECT_EQ(hits(*idx, "zeta"), 32u);
}

}  // namespace
}  // namespace engine
