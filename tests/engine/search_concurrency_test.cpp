// Many searches at once while other threads add, remove, rename and clear: every search works on
// the snapshot it took, so each reply must be internally consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/content/content.h"
#include "engine/store/index.h"
#include "engine/search/search.h"
#include "engine/store/store.h"

namespace engine {
namespace {

// Returns the same hits every time; safe to call from any thread.
class FixedContent : public ContentIndexer {
 public:
  void Configure(bool, const std::vector<std::string>&, int64_t) override {}
  bool IsEnabled() const override { return true; }
  void SetDebugLogging(bool) override {}
  bool IsDebugLogging() const override { return false; }
  ContentStats Stats() const override { return {}; }
  void Reindex(std::stop_token) override {}
  void IndexFile(const std::string&) override {}
  void RemoveFile(const std::string&) override {}
  std::vector<ContentMatch> SearchContent(std::string_view, std::string_view, int64_t) const override {
    std::vector<ContentMatch> hits;
    for (int i = 0; i < 50; ++i) hits.push_back({"/data/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "hit"});
    hits.push_back({"/nowhere/at/all.txt", "gone"});
    return hits;
  }
};

std::vector<RecordPtr> batch(int from, int count, const std::string& root = "/data") {
  std::vector<RecordPtr> recs;
  for (int i = from; i < from + count; ++i) {
    recs.push_back(NewFileRecord(root + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + (i % 4 ? ".txt" : ".PDF"),
                                 i % 1000, i, i, false));
  }
  return recs;
}

TEST(SearchConcurrencyTest, SearchesWhileTheIndexChanges) {
  Index idx(std::make_shared<FixedContent>());
  // Above the parallel threshold, so searches also run their own workers.
  constexpr int kRecords = 24000;
  idx.BatchAdd(batch(0, kRecords));

  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::atomic<int> failures{0};

  auto searcher = [&](int seed) {
    const char* queries[] = {"f1", "*.pdf", "", "d3 f2", "d?/f1*", "nothing"};
    const char* keys[] = {"name", "size", "path", "type", "modified"};
    int i = seed;
    // At least a few rounds each, then until the writers finish.
    for (int round = 0; round < 6 || !done.load(); ++round, ++i) {
      std::string q = queries[i % 6];
      std::string key = keys[i % 5];
      bool content = i % 7 == 0;
      int64_t limit = i % 3 == 0 ? 600 : 100;
      SearchResult r = idx.Search(q, i % 4 == 0 ? "/data/d3" : "", {i % 5 == 0 ? "txt" : ""}, key, i % 2 == 0,
                                  limit, 0, content);
      if (r.results) {
        const auto& page = *r.results;
        bool ok = static_cast<int64_t>(page.size()) <= std::min<int64_t>(limit, r.total);
        ok = ok && std::is_sorted(page.begin(), page.end(), [&](const RecordPtr& a, const RecordPtr& b) {
               return compareRecords(*a, *b, key, i % 2 == 0);
             });
        if (!content && q == "f1") {
          for (const RecordPtr& rec : page) ok = ok && rec->PathLower().find("f1") != std::string_view::npos;
        }
        if (!ok) failures.fetch_add(1);
      }
      searches.fetch_add(1);
    }
  };

  auto writer = [&](int id) {
    for (int round = 0; round < 20; ++round) {
      const int base = kRecords + id * 100000 + round * 200;
      switch ((round + id) % 6) {
        case 0:
          idx.BatchAdd(batch(base, 200));
          break;
        case 1:
          for (int k = 0; k < 50; ++k) idx.AddOrUpdate(NewFileRecord("/data/new" + std::to_string(base + k), k, 0, 0, false));
          break;
        case 2:
          for (int k = 0; k < 50; ++k) idx.Remove("/data/d" + std::to_string(k % 10) + "/f" + std::to_string(round * 50 + k) + ".txt");
          break;
        case 3:
          idx.Rename("/data/d" + std::to_string(round % 10), "/data/r" + std::to_string(id) + "_" + std::to_string(round), true);
          break;
        case 4:
          idx.RemovePrefix("/data/r" + std::to_string(id));
          break;
        case 5: {
          // A folder read again from disk: a third of its files gone, some new ones.
          const std::string folder = "/data/d" + std::to_string((round + id) % 10);
          std::vector<RecordPtr> now;
          for (int k = 0; k < 300; ++k) {
            if (k % 3 != 0) now.push_back(NewFileRecord(folder + "/f" + std::to_string(base + k) + ".txt", k, 0, 0, false));
          }
          idx.ReplaceSubtree(folder, now);
          break;
        }
      }
    }
  };

  std::vector<std::jthread> threads;
  for (int s = 0; s < 6; ++s) threads.emplace_back(searcher, s);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) writers.emplace_back(writer, w);
    writers.emplace_back([&] {
      // A scan starting over: clear, then refill in batches.
      idx.Clear();
      for (int b = 0; b < 10; ++b) idx.BatchAdd(batch(b * 1000, 1000, "/data"));
    });
  }
  done.store(true);
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(searches.load(), 36);
  // Once everything settles, a search sees the final state.
  EXPECT_EQ(idx.Search("", "", {}, "name", true, 1, 0, false).total, idx.Count());
}

// A folder flips between two contents through ReplaceSubtree (one writer pass each) while
// searches run: every search sees one of the two, never a mix or a half-done change, above and
// below the parallel bound.
TEST(SearchConcurrencyTest, SubtreeReplacementIsSeenWhole) {
  Index idx(nullptr);
  idx.BatchAdd(batch(0, 22000, "/other"));
  auto state = [](char letter) {
    std::vector<RecordPtr> recs;
    for (int i = 0; i < 3000; ++i) {
      recs.push_back(NewFileRecord("/flip/s" + std::to_string(i % 7) + "/" + std::string(1, letter) + std::to_string(i), i, 0, 0, false));
    }
    return recs;
  };
  const std::vector<RecordPtr> a = state('a'), b = state('b');
  idx.ReplaceSubtree("/flip", a);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, searches{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10 || !done.load(); ++k) {
        SearchResult r = idx.Search(t % 2 ? "" : "/s", "/flip", {}, "name", true, 200, 0, false);
        bool ok = r.total == 3000 && r.results && r.results->size() == 200;
        if (ok) {
          const char first = (*r.results)[0]->Name()[0];
          for (const RecordPtr& rec : *r.results) ok = ok && rec->Name()[0] == first;
        }
        if (!ok) failures.fetch_add(1);
        searches.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    const SubtreeChanges ch = idx.ReplaceSubtree("/flip", round % 2 ? a : b);
    EXPECT_EQ(ch.added, 3000);
    EXPECT_EQ(ch.removed, 3000);
  }
  done.store(true);
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(searches.load(), 40);
}

// A search keeps working on the snapshot it took even when the index is cleared under it and
// every record leaves the map.
TEST(SearchConcurrencyTest, ResultsOutliveTheIndexContents) {
  Index idx(nullptr);
  idx.BatchAdd(batch(0, 30000));
  // Taken before the index changes; must stay readable however the index changes later.
  SearchResult kept = idx.Search("f2", "", {}, "path", true, 50, 0, false);
  ASSERT_TRUE(kept.results.has_value());
  std::vector<std::jthread> threads;
  std::atomic<int64_t> seen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        SearchResult r = idx.Search("f2", "", {}, "path", true, 50, 0, false);
        if (r.results) {
          for (const RecordPtr& rec : *r.results) seen += static_cast<int64_t>(rec->Path().size());
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 5; ++k) {
      idx.Clear();
      idx.BatchAdd(batch(0, 30000));
    }
  });
  threads.clear();
  for (const RecordPtr& rec : *kept.results) {
    EXPECT_TRUE(rec->Path().starts_with("/data/d")) << rec->Path();
    EXPECT_NE(rec->NameLower().find("f2"), std::string_view::npos);
  }
  idx.Clear();
  EXPECT_EQ(kept.results->size(), 50u);
  EXPECT_EQ((*kept.results)[0]->Ext(), "pdf");
}

// Views taken on other threads stay whole while the writer copies chunks and groups of chunks
// (more than 64 chunks of records here), appends past a group's end, renames and removes folders
// and compacts the text: each view counts its records right and reads the same keys twice.
TEST(SearchConcurrencyTest, ViewsStayWholeWhileChunkGroupsAreCopied) {
  Index idx(nullptr);
  std::vector<RecordPtr> recs;
  for (int i = 0; i < 66000; ++i) recs.push_back(NewFileRecord("/d" + std::to_string(i % 50) + "/f" + std::to_string(i), i, 0, 0, false));
  idx.BatchAdd(recs);
  RecordStore::SetCompactFromForTesting(4096);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, views{0};
  auto reader = [&] {
    // At least a few views each, then until the writer is done.
    for (int round = 0; round < 3 || !done.load(); ++round) {
      std::shared_ptr<const StoreView> v = idx.View();
      auto keyBytes = [&] {
        size_t bytes = 0;
        int64_t live = static_cast<int64_t>(v->Side().size());
        for (uint32_t id = 0; id < v->RecordSlots(); ++id) {
          if (!v->RecordRefAt(id).Live()) continue;
          ++live;
          bytes += v->PathOf(id).size();
        }
        if (live != v->Count()) bad.fetch_add(1);
        return bytes;
      };
      const size_t first = keyBytes();
      std::this_thread::yield();
      if (keyBytes() != first) bad.fetch_add(1);
      views.fetch_add(1);
    }
  };
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  for (int round = 0; round < 40; ++round) {
    std::vector<RecordPtr> more;
    for (int i = 0; i < 1000; ++i) more.push_back(NewFileRecord("/n" + std::to_string(round) + "/g" + std::to_string(i), i, 0, 0, false));
    idx.BatchAdd(more);
    for (int i = round; i < 66000; i += 997) {
      idx.AddOrUpdate(NewFileRecord("/d" + std::to_string(i % 50) + "/f" + std::to_string(i), -i, 0, 0, false));
    }
    idx.Rename("/d" + std::to_string(round % 50), "/e" + std::to_string(round), true);
    idx.RemovePrefix("/n" + std::to_string(round / 2));
    idx.View();
  }
  // Dead text now outweighs the live text: the arena is compacted while views read the old one.
  for (int d = 0; d < 50; ++d) idx.RemovePrefix("/d" + std::to_string(d));
  for (int r = 0; r < 40; ++r) {
    idx.RemovePrefix("/n" + std::to_string(r));
    idx.RemovePrefix("/e" + std::to_string(r));
  }
  idx.BatchAdd(recs);
  done.store(true);
  readers.clear();
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(views.load(), 9);
  EXPECT_GE(RecordStore::CompactionsForTesting(), 1u);
}

}  // namespace
}  // namespace engine
