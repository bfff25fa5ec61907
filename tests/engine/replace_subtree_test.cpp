// Index::ReplaceSubtree: the one writer pass the watcher's repair uses to make a folder's records
// equal to what is on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/store/index.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

RecordPtr rec(const std::string& path, int64_t size = 1, bool isDir = false) {
  return NewFileRecord(path, size, 10, 20, isDir);
}

class ReplaceSubtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/r", "/r/a", "/r/a/x", "/r/b", "/r-sibling", "/rx/c", "/other"}) index_.AddOrUpdate(rec(p));
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const RecordPtr& r : *index_.snapshot()) out.emplace_back(r->Path());
    std::sort(out.begin(), out.end());
    return out;
  }
  Index index_{nullptr};
};

TEST_F(ReplaceSubtreeTest, RemovesAddsAndReplacesOnlyBelowTheFolder) {
  std::vector<RecordPtr> recs = {rec("/r/a"), rec("/r/a/x", 5), rec("/r/new")};
  std::vector<std::string> removed;
  SubtreeChanges c = index_.ReplaceSubtree("/r", recs, &removed);
  EXPECT_EQ(c.added, 1);
  EXPECT_EQ(c.changed, 1);  // /r/a/x has a new size; /r/a is equal and kept
  EXPECT_EQ(c.removed, 1);
  EXPECT_EQ(removed, std::vector<std::string>{"/r/b"});
  // The folder itself, a sibling sharing its name's prefix and everything elsewhere stay.
  EXPECT_EQ(keys(), (std::vector<std::string>{"/other", "/r", "/r-sibling", "/r/a", "/r/a/x", "/r/new", "/rx/c"}));
  EXPECT_EQ(index_.Get("/r/a/x")->Size(), 5);
}

TEST_F(ReplaceSubtreeTest, ChangedFlagOnlyWhenSomethingChanged) {
  std::vector<RecordPtr> same = {rec("/r/a"), rec("/r/a/x"), rec("/r/b")};
  ASSERT_TRUE(index_.IsDiskDirty());
  // A save clears the flag; ReplaceSubtree with what is stored leaves it clear.
  vztest::TempDir dir("vz-replace");
  const std::string cache = dir / "index.bin";
  ASSERT_FALSE(index_.SaveToFile(cache));
  ASSERT_FALSE(index_.IsDiskDirty());
  SubtreeChanges c = index_.ReplaceSubtree("/r", same);
  EXPECT_EQ(c.added + c.changed + c.removed, 0);
  EXPECT_FALSE(index_.IsDiskDirty());
  c = index_.ReplaceSubtree("/r", std::vector<RecordPtr>{rec("/r/a"), rec("/r/a/x")});
  EXPECT_EQ(c.removed, 1);
  EXPECT_TRUE(index_.IsDiskDirty());
}

TEST_F(ReplaceSubtreeTest, EmptyFolderNameActsAsTheRoot) {
  SubtreeChanges c = index_.ReplaceSubtree("", std::vector<RecordPtr>{rec("/other")});
  EXPECT_EQ(c.removed, 6);
  EXPECT_EQ(keys(), std::vector<std::string>{"/other"});
  c = index_.ReplaceSubtree("/gone", {});
  EXPECT_EQ(c.removed, 0);
}

// Index::SyncFolders: one folder's listing replaces what the index holds directly in it; what
// vanished goes with everything below it, what changed kind loses what was below it, a kept
// entry stays as stored, and a name kept whole (not split into folder and name) is compared too.
TEST_F(ReplaceSubtreeTest, SyncFoldersMakesEachFolderEqualToItsListing) {
  index_.AddOrUpdate(rec("/r/a", 0, true));
  index_.AddOrUpdate(rec("/r/b", 0, true));
  index_.AddOrUpdate(rec("/r/b/deep", 3));
  index_.AddOrUpdate(rec("/r/own", 7));
  index_.AddOrUpdate(rec("/r/d\u00e9j\u00e0", 1));  // not ASCII
  ASSERT_TRUE(index_.Get("/r/a/x"));
  std::vector<Index::FolderEntries> folders{
      {"/r",
       {
           {.name = "a", .size = 9, .created = 10, .modified = 20, .isDir = false},  // folder became a file
           {.name = "own", .keep = true},
           {.name = "d\u00e9j\u00e0", .size = 1, .created = 10, .modified = 20},  // unchanged
           {.name = "n", .size = 0, .created = 1, .modified = 2, .isDir = true},   // new folder
       }},
      {"/r/n", {{.name = "leaf", .size = 4, .created = 1, .modified = 2}}},
  };
  std::vector<std::string> removed, stored;
  SubtreeChanges c = index_.SyncFolders(folders, &removed, &stored);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"/r/a/x", "/r/b", "/r/b/deep"}));
  EXPECT_EQ(stored, (std::vector<std::string>{"/r/a", "/r/n/leaf"}));
  EXPECT_EQ(c.removed, 3);
  EXPECT_EQ(c.changed, 1);
  EXPECT_EQ(c.added, 2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"/other", "/r", "/r-sibling", "/r/a", "/r/d\u00e9j\u00e0", "/r/n",
                                              "/r/n/leaf", "/r/own", "/rx/c"}));
  EXPECT_FALSE(index_.Get("/r/a")->IsDir());
  EXPECT_EQ(index_.Get("/r/own")->Size(), 7);
  // The same listing again changes nothing.
  c = index_.SyncFolders(folders);
  EXPECT_EQ(c.added + c.changed + c.removed, 0);
}

}  // namespace
}  // namespace engine
