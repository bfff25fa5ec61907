// Index::ReplaceSubtree: the one writer pass the watcher's repair uses to make a folder's records
// equal to what is on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/index.h"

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
  char tmpl[] = "/tmp/vz_replace_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string cache = std::string(tmpl) + "/index.bin";
  ASSERT_FALSE(index_.SaveToFile(cache));
  ASSERT_FALSE(index_.IsDiskDirty());
  SubtreeChanges c = index_.ReplaceSubtree("/r", same);
  EXPECT_EQ(c.added + c.changed + c.removed, 0);
  EXPECT_FALSE(index_.IsDiskDirty());
  c = index_.ReplaceSubtree("/r", std::vector<RecordPtr>{rec("/r/a"), rec("/r/a/x")});
  EXPECT_EQ(c.removed, 1);
  EXPECT_TRUE(index_.IsDiskDirty());
  std::remove(cache.c_str());
  std::remove((cache + ".tmp").c_str());
  ::rmdir(tmpl);
}

TEST_F(ReplaceSubtreeTest, EmptyFolderNameActsAsTheRoot) {
  SubtreeChanges c = index_.ReplaceSubtree("", std::vector<RecordPtr>{rec("/other")});
  EXPECT_EQ(c.removed, 6);
  EXPECT_EQ(keys(), std::vector<std::string>{"/other"});
  c = index_.ReplaceSubtree("/gone", {});
  EXPECT_EQ(c.removed, 0);
}

}  // namespace
}  // namespace engine
