#include "engine/store/index.h"

#include "base/text.h"
#include "engine/store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace engine {
namespace {

using vztest::TempDir;

RecordPtr rec(std::string_view path, bool isDir = false, int64_t size = 1) {
  return NewFileRecord(path, size, 10, 20, isDir);
}

TEST(FileRecordTest, NamesAndExtensions) {
  struct Case {
    std::string path;
    bool isDir;
    std::string name, ext, nameLower;
  } cases[] = {
      {"/Users/a/.bashrc", false, ".bashrc", "bashrc", ".bashrc"},
      {"/x/Archive.TAR.GZ", false, "Archive.TAR.GZ", "gz", "archive.tar.gz"},
      {"/x/a.", false, "a.", "", "a."},
      {"/x/README", false, "README", "", "readme"},
      {"/x/Photos.app", true, "Photos.app", "", "photos.app"},
      {"/x/Photos.app", false, "Photos.app", "app", "photos.app"},
      {"/x/dir/", true, "dir", "", "dir"},
      {"/", true, "/", "", "/"},
      {"///", true, "/", "", "/"},
      {"", false, ".", "", "."},
      {"rel", false, "rel", "", "rel"},
      {"/Ä/ÖL.TXT", false, "ÖL.TXT", "txt", "öl.txt"},
      {"/\xC4\xB0X/\xC4\xB0.\xC4\xB0Q", false, "\xC4\xB0.\xC4\xB0Q", "iq", "i.iq"},
      {"/bad\xFF/F\xFE.Ab", false, "F\xFE.Ab", "ab", "f\xEF\xBF\xBD.ab"},
  };
  for (const auto& c : cases) {
    RecordPtr r = NewFileRecord(c.path, 5, 6, 7, c.isDir);
    EXPECT_EQ(r->Path(), c.path);
    EXPECT_EQ(r->Name(), c.name) << c.path;
    EXPECT_EQ(r->Ext(), c.ext) << c.path;
    EXPECT_EQ(r->NameLower(), c.nameLower) << c.path;
    EXPECT_EQ(r->PathLower(), base::ToLower(c.path)) << c.path;
    EXPECT_EQ(r->Snippet(), "");
    EXPECT_EQ(r->Size(), 5);
    EXPECT_EQ(r->CreatedAt(), 6);
    EXPECT_EQ(r->ModifiedAt(), 7);
    EXPECT_EQ(r->IsDir(), c.isDir);
  }
}

TEST(FileRecordTest, StoredRecordKeepsNameAndExtAsGiven) {
  RecordPtr r = MakeStoredRecord("/x/Doc.PDF", "Doc.PDF", "weird", 1, 2, 3, false);
  EXPECT_EQ(r->Name(), "Doc.PDF");
  EXPECT_EQ(r->Ext(), "weird");
  EXPECT_EQ(r->NameLower(), "doc.pdf");
  RecordPtr s = MakeStoredRecord("/x/y", "other", "pdf", 1, 2, 3, false);
  EXPECT_EQ(s->Name(), "other");
  EXPECT_EQ(s->NameLower(), "other");
  EXPECT_EQ(s->Ext(), "pdf");
  RecordPtr t = MakeStoredRecord("/x/Doc.PDF", "Doc.PDF", "pdf", 1, 2, 3, false);
  EXPECT_EQ(t->Ext(), "pdf");
  RecordPtr w = WithSnippet(*t, "...hit...");
  EXPECT_EQ(w->Snippet(), "...hit...");
  EXPECT_EQ(w->Path(), t->Path());
  EXPECT_EQ(w->NameLower(), t->NameLower());
  EXPECT_EQ(w->Ext(), "pdf");
}

TEST(FileRecordTest, ExtractRecordReadsTheEntryItself) {
  TempDir dir;
  std::string file = dir.path() + "/Note.TXT";
  std::ofstream(file) << "hello";
  std::string sub = dir.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);

  auto f = ExtractRecord(file);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value->Size(), 5);
  EXPECT_EQ(f.value->Ext(), "txt");
  EXPECT_FALSE(f.value->IsDir());
  EXPECT_GT(f.value->ModifiedAt(), 1600000000);
  EXPECT_GE(f.value->CreatedAt(), 1600000000);

  auto d = ExtractRecord(sub);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d.value->IsDir());

  auto l = ExtractRecord(link);
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l.value->IsDir());
  EXPECT_EQ(l.value->Size(), static_cast<int64_t>(sub.size()));

  auto missing = ExtractRecord(dir.path() + "/nope");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err.IsNotExist());
  EXPECT_NE(missing.err.message().find("lstat " + dir.path() + "/nope: "), std::string::npos);
}

std::vector<std::string> keys(const Index& idx) {
  std::vector<std::string> out;
  for (const RecordPtr& r : *idx.snapshot()) out.emplace_back(r->Path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IndexTest, FlagsFollowTheStoreOperations) {
  auto idx = NewIndex();
  EXPECT_EQ(idx->Count(), 0);
  EXPECT_FALSE(idx->IsDiskDirty());
  idx->AddOrUpdate(nullptr);
  idx->AddOrUpdate(rec(""));
  EXPECT_FALSE(idx->IsDiskDirty());
  idx->BatchAdd({});
  EXPECT_FALSE(idx->IsDiskDirty());
  std::vector<RecordPtr> skipped{nullptr, rec("")};
  idx->BatchAdd(skipped);
  EXPECT_TRUE(idx->IsDiskDirty());
  EXPECT_EQ(idx->Count(), 0);

  auto fresh = NewIndex();
  fresh->Remove("/absent");
  EXPECT_TRUE(fresh->IsDiskDirty());

  idx->Clear();
  EXPECT_EQ(idx->Count(), 0);
  EXPECT_TRUE(idx->IsDiskDirty());
}

TEST(IndexTest, KeysAreExactAndLaterDuplicatesWin) {
  auto idx = NewIndex();
  std::vector<RecordPtr> batch{rec("/A/b"), rec("/a/b"), rec("/a/b/"), rec("/a/b", false, 99)};
  idx->BatchAdd(batch);
  EXPECT_EQ(idx->Count(), 3);
  EXPECT_EQ(idx->Get("/a/b")->Size(), 99);
  idx->AddOrUpdate(rec("/a/b", false, 7));
  EXPECT_EQ(idx->Get("/a/b")->Size(), 7);
  EXPECT_EQ(idx->Count(), 3);
}

// The record table finds every stored key and none of the removed ones while it grows, fills up
// with the marks that removals leave and is rebuilt, and while freed slots are reused by other
// keys; names that differ in one byte and equal names in other folders sit side by side.
TEST(IndexTest, RecordLookupsStayExactThroughGrowthRemovalsAndReuse) {
  RecordStore store;
  std::set<std::string> want;
  std::mt19937 rng(7);
  auto key = [](uint32_t i) { return "/f" + std::to_string(i % 37) + "/n" + std::to_string(i / 37) + "x"; };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 20000; ++i) {
      const std::string k = key(static_cast<uint32_t>(rng() % 60000));
      if (rng() % 3 == 0) {
        EXPECT_EQ(store.Remove(k), want.erase(k) == 1) << k;
      } else {
        store.PutFields(k, i, 1, 2, false);
        want.insert(k);
      }
    }
    ASSERT_EQ(store.Count(), static_cast<int64_t>(want.size())) << "round " << round;
    for (uint32_t i = 0; i < 60000; ++i) {
      const std::string k = key(i);
      ASSERT_EQ(store.Has(k), want.count(k) == 1) << k << " in round " << round;
    }
  }
  // Lookups by a key one byte off, or in a folder that holds the name under another spelling.
  EXPECT_FALSE(store.Has("/f1/n1y"));
  EXPECT_FALSE(store.Has("/f1/n1"));
  EXPECT_FALSE(store.Has("/f37/n0x"));
}

// Records of one name in many folders keep their names right when the first records of that
// name go, when folders are renamed, when the name text is compacted, and when the name comes
// back; names whose lower-cased form is shorter keep their length through all of it.
TEST(IndexTest, NamesRepeatedAcrossFoldersSurviveRemovalsRenamesAndCompaction) {
  RecordStore::SetCompactFromForTesting(1024);
  auto idx = NewIndex();
  const std::vector<std::string> names = {
      "Quarterly Report " + std::string(200, 'Q') + ".PDF",  // lower-cased form differs
      "notes-" + std::string(200, 'n') + ".txt",             // already lower-case
      "\xE2\x84\xAA" "elvin-" + std::string(200, 'k'),       // shorter once lower-cased
  };
  constexpr int kFolders = 20000;
  std::vector<RecordPtr> recs;
  for (int f = 0; f < kFolders; ++f) {
    for (size_t n = 0; n < 2; ++n) recs.push_back(rec("/d" + std::to_string(f) + "/" + names[n], false, f));
  }
  idx->BatchAdd(recs);
  for (int f = 0; f < 50; ++f) idx->AddOrUpdate(rec("/k" + std::to_string(f) + "/" + names[2], false, f));

  auto expectNames = [&](const std::string& prefix, int from, int to, const char* when) {
    SCOPED_TRACE(when);
    for (int f = from; f < to; ++f) {
      for (size_t n = 0; n < 2; ++n) {
        RecordPtr r = idx->Get(prefix + std::to_string(f) + "/" + names[n]);
        ASSERT_TRUE(r) << f;
        EXPECT_EQ(r->Name(), names[n]);
        EXPECT_EQ(r->NameLower(), base::ToLower(names[n]));
        EXPECT_EQ(r->Size(), f);
      }
    }
    SearchResult s = idx->Search("quarterly", "", {}, "name", true, 5, 0, false);
    ASSERT_TRUE(s.results);
    for (const RecordPtr& r : *s.results) EXPECT_EQ(r->Name(), names[0]);
  };
  // The first records of each name go, then the names come back in other folders.
  for (int f = 0; f < 100; ++f) {
    for (size_t n = 0; n < 2; ++n) idx->Remove("/d" + std::to_string(f) + "/" + names[n]);
  }
  expectNames("/d", 100, kFolders, "first holders removed");
  for (int f = 0; f < 100; ++f) {
    for (size_t n = 0; n < 2; ++n) idx->AddOrUpdate(rec("/e" + std::to_string(f) + "/" + names[n], false, f));
  }
  expectNames("/e", 0, 100, "names back");
  idx->Rename("/d150", "/moved150", true);
  expectNames("/moved", 150, 151, "renamed");
  // Most folders go: the dead folder text makes a compaction, which places the names again.
  const uint64_t compactions = RecordStore::CompactionsForTesting();
  for (int f = 1000; f < kFolders; ++f) idx->RemovePrefix("/d" + std::to_string(f));
  EXPECT_GT(RecordStore::CompactionsForTesting(), compactions);
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  expectNames("/d", 100, 150, "compacted");
  expectNames("/e", 0, 100, "compacted");
  for (int f = 0; f < 50; ++f) {
    RecordPtr r = idx->Get("/k" + std::to_string(f) + "/" + names[2]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name(), names[2]);
  }
  EXPECT_EQ(idx->Search("quarterly", "", {}, "name", true, 5, 0, false).total, 900 + 100);
}

TEST(IndexTest, RemovePrefixTakesOnlyWhatIsBelow) {
  for (std::string prefix : {"/a/b", "/a/b/"}) {
    auto idx = NewIndex();
    std::vector<RecordPtr> batch{rec("/a/b", true), rec("/a/b/c"), rec("/a/b/c/d"), rec("/a/bc")};
    idx->BatchAdd(batch);
    idx->RemovePrefix(prefix);
    EXPECT_EQ(keys(*idx), (std::vector<std::string>{"/a/b", "/a/bc"})) << prefix;
  }
  for (std::string prefix : {"", "/"}) {
    auto idx = NewIndex();
    std::vector<RecordPtr> batch{rec("/", true), rec("/x"), rec("rel")};
    idx->BatchAdd(batch);
    idx->RemovePrefix(prefix);
    EXPECT_EQ(keys(*idx), (std::vector<std::string>{"rel"})) << prefix;
  }
}

TEST(IndexTest, RenameRekeysAFolderAndItsContents) {
  auto idx = NewIndex();
  std::vector<RecordPtr> batch{NewFileRecord("/a/old", 4096, 1, 2, true),
                               NewFileRecord("/a/old/x.TXT", 11, 3, 4, false),
                               NewFileRecord("/a/old/sub/y", 12, 5, 6, false), rec("/a/older")};
  idx->BatchAdd(batch);
  idx->Rename("/a/old", "/a/new", true);
  EXPECT_EQ(keys(*idx), (std::vector<std::string>{"/a/new", "/a/new/sub/y", "/a/new/x.TXT", "/a/older"}));
  RecordPtr x = idx->Get("/a/new/x.TXT");
  EXPECT_EQ(x->Ext(), "txt");
  EXPECT_EQ(x->Size(), 11);
  EXPECT_EQ(x->CreatedAt(), 3);
  EXPECT_EQ(x->ModifiedAt(), 4);
  EXPECT_TRUE(idx->Get("/a/new")->IsDir());
  EXPECT_EQ(idx->Get("/a/new")->Name(), "new");

  // An absent old path with isDir re-keys the descendants and makes no record for the new path.
  auto idx2 = NewIndex();
  std::vector<RecordPtr> batch2{rec("/p/q/r")};
  idx2->BatchAdd(batch2);
  idx2->Rename("/p/q", "/p/z", true);
  EXPECT_EQ(keys(*idx2), (std::vector<std::string>{"/p/z/r"}));

  // isDir false moves only the folder's own record.
  auto idx3 = NewIndex();
  std::vector<RecordPtr> batch3{rec("/f", true), rec("/f/in")};
  idx3->BatchAdd(batch3);
  idx3->Rename("/f", "/g", false);
  EXPECT_EQ(keys(*idx3), (std::vector<std::string>{"/f/in", "/g"}));
}

TEST(IndexTest, ReplaceSubtreeMakesAFolderEqualToWhatWasRead) {
  auto idx = NewIndex();
  std::vector<RecordPtr> batch{rec("/a", true),     rec("/a/keep", false, 5), rec("/a/change", false, 5),
                               rec("/a/gone"),      rec("/a/sub/deep"),       rec("/a/sub/", true),
                               rec("/ab/neighbour"), rec("/a//odd")};
  idx->BatchAdd(batch);
  ASSERT_FALSE(idx->SaveToFile(::testing::TempDir() + "/replace_subtree.bin"));
  ASSERT_FALSE(idx->IsDiskDirty());

  // The same contents again: nothing changes, and the index is not marked changed.
  std::vector<RecordPtr> same{rec("/a/keep", false, 5), rec("/a/change", false, 5), rec("/a/gone"),
                              rec("/a/sub/deep"), rec("/a/sub/", true), rec("/a//odd")};
  SubtreeChanges none = idx->ReplaceSubtree("/a", same);
  EXPECT_EQ(none.added + none.changed + none.removed, 0);
  EXPECT_FALSE(idx->IsDiskDirty());

  std::vector<RecordPtr> now{rec("/a/keep", false, 5), rec("/a/change", false, 6), rec("/a/new.TXT"),
                             rec("/a/sub/", true)};
  std::vector<std::string> removed;
  SubtreeChanges ch = idx->ReplaceSubtree("/a/", now, &removed);
  EXPECT_EQ(ch.added, 1);
  EXPECT_EQ(ch.changed, 1);
  EXPECT_EQ(ch.removed, 3);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"/a//odd", "/a/gone", "/a/sub/deep"}));
  EXPECT_TRUE(idx->IsDiskDirty());
  // The folder's own key and its neighbour stay.
  EXPECT_EQ(keys(*idx), (std::vector<std::string>{"/a", "/a/change", "/a/keep", "/a/new.TXT", "/a/sub/", "/ab/neighbour"}));
  EXPECT_EQ(idx->Get("/a/change")->Size(), 6);
  EXPECT_EQ(idx->Get("/a/new.TXT")->Ext(), "txt");
  EXPECT_EQ(idx->Search("", "/a/", {}, "name", true, 10, 0, false).total, 6);  // the scope holds /ab too

  // "" stands for "/": every key that begins with a slash is below it.
  auto all = NewIndex();
  std::vector<RecordPtr> three{rec("/", true), rec("/x"), rec("rel")};
  all->BatchAdd(three);
  std::vector<RecordPtr> one{rec("/y")};
  SubtreeChanges root = all->ReplaceSubtree("", one);
  EXPECT_EQ(root.added, 1);
  EXPECT_EQ(root.removed, 2);
  EXPECT_EQ(keys(*all), (std::vector<std::string>{"/y", "rel"}));
}

TEST(IndexTest, SnapshotIsRebuiltOnlyAfterAChange) {
  auto idx = NewIndex();
  idx->AddOrUpdate(rec("/one"));
  auto s1 = idx->snapshot();
  auto s2 = idx->snapshot();
  EXPECT_EQ(s1.get(), s2.get());
  idx->AddOrUpdate(rec("/two"));
  auto s3 = idx->snapshot();
  EXPECT_NE(s1.get(), s3.get());
  EXPECT_EQ(s1->size(), 1u);  // the old list lives on unchanged
  EXPECT_EQ(s3->size(), 2u);
  idx->Remove("/one");
  EXPECT_EQ(s3->size(), 2u);
  EXPECT_EQ((*s3)[0]->Path().size(), 4u);  // records stay alive while a list holds them
}

// A view taken before a run of changes must read exactly what it read when taken, while the store
// copies the chunks and chunk groups it changes (here three groups of chunks, a fourth added),
// renames and removes folders and compacts its text. Under AddressSanitizer a chunk freed while
// the old view still points at it fails this test.
TEST(IndexTest, ViewsKeepWhatTheySawWhileTheStoreChanges) {
  auto idx = NewIndex();
  constexpr int kRecords = 150000;  // about 147 chunks of records, three groups
  std::vector<RecordPtr> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(rec("/d" + std::to_string(i % 97) + "/f" + std::to_string(i), false, i));
  idx->BatchAdd(recs);
  auto contents = [](const StoreView& v) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (uint32_t id = 0; id < v.RecordSlots(); ++id) {
      if (v.RecordRefAt(id).Live()) out.emplace_back(v.PathOf(id), v.RecordRefAt(id).Size());
    }
    return out;
  };
  const std::shared_ptr<const StoreView> before = idx->View();
  const auto seen = contents(*before);
  ASSERT_EQ(seen.size(), size_t{kRecords});

  RecordStore::SetCompactFromForTesting(4096);
  for (int i = 0; i < kRecords; i += 1000) idx->AddOrUpdate(rec("/d" + std::to_string(i % 97) + "/f" + std::to_string(i), false, -i));
  for (int i = 1; i < kRecords; i += 7) idx->Remove("/d" + std::to_string(i % 97) + "/f" + std::to_string(i));
  idx->View();  // a view between the changes: every chunk and group is shared again
  std::vector<RecordPtr> more;
  for (int i = 0; i < 70000; ++i) more.push_back(rec("/new/g" + std::to_string(i)));
  idx->BatchAdd(more);
  idx->Rename("/d3", "/moved3", true);
  for (int d = 10; d < 90; ++d) idx->RemovePrefix("/d" + std::to_string(d));  // dead text outweighs live
  const std::shared_ptr<const StoreView> after = idx->View();
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  EXPECT_GE(RecordStore::CompactionsForTesting(), 1u);

  EXPECT_EQ(contents(*before), seen);
  EXPECT_EQ(after->Count(), idx->Count());
  EXPECT_NE(contents(*after), seen);
}

// Dead name text (of removed records) is given back once it reaches a quarter of the live text,
// not only once it outweighs it: the arena then shrinks to what the live records need.
TEST(IndexTest, DeadNameTextIsReclaimedOnceAQuarterOfTheLiveText) {
  RecordStore::SetCompactFromForTesting(4096);
  auto idx = NewIndex();
  constexpr int kRecords = 100000;
  auto path = [](int i) { return "/d" + std::to_string(i % 100) + "/file-with-a-long-name-" + std::to_string(1000000 + i) + ".txt"; };
  std::vector<RecordPtr> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(rec(path(i)));
  idx->BatchAdd(recs);
  const size_t reserved = idx->View()->Arena().Reserved();
  const uint64_t before = RecordStore::CompactionsForTesting();
  // A tenth of the records gone: their text stays.
  int i = 0;
  for (; i < kRecords / 10; ++i) idx->Remove(path(i));
  EXPECT_EQ(RecordStore::CompactionsForTesting(), before);
  // A third gone: the dead text is past a quarter of the live text.
  for (; i < kRecords / 3; ++i) idx->Remove(path(i));
  const uint64_t after = RecordStore::CompactionsForTesting();
  const size_t compacted = idx->View()->Arena().Reserved();
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  EXPECT_GT(after, before);
  EXPECT_LT(compacted, reserved);
  EXPECT_EQ(idx->Count(), kRecords - kRecords / 3);
  EXPECT_TRUE(idx->Get(path(kRecords - 1)));
  EXPECT_EQ(idx->Search("long-name-1099999", "", {}, "name", true, 10, 0, false).total, 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A compaction gives the old name text back to the system at once, without waiting for a trim
// of the heap, also once big buffers have come and gone (which makes the heap serve blocks of
// the arena's size).
TEST(IndexTest, CompactedNameTextGoesBackToTheSystem) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator decides the figures";
  {
    // A search's buffers, say.
    std::vector<char> big(16 << 20, 1);
    ASSERT_EQ(big[12345], 1);
  }
  RecordStore::SetCompactFromForTesting(4096);
  auto idx = NewIndex();
  constexpr int kRecords = 200000;
  const std::string longName(80, 'n');
  auto path = [&](int i) { return "/d" + std::to_string(i % 200) + "/" + longName + std::to_string(1000000 + i); };
  {
    std::vector<RecordPtr> recs;
    for (int i = 0; i < kRecords; ++i) recs.push_back(rec(path(i)));
    idx->BatchAdd(recs);
  }
  ::malloc_trim(0);
  const long long before = rssKb();
  const uint64_t compactions = RecordStore::CompactionsForTesting();
  // A third removed: the 17 MB of name text is compacted once a fifth is gone (the dead text is
  // then a quarter of the live text).
  for (int i = 0; i < kRecords / 3; ++i) idx->Remove(path(i));
  const long long after = rssKb();
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  ASSERT_GT(RecordStore::CompactionsForTesting(), compactions);
  // 17 MB given back, 14 MB taken for the live text.
  EXPECT_LT(after, before - 1024) << "kB before " << before;
}

// Once a search is over, nothing reads the view it took: changes made after it go into the
// store's chunks in place, not into copies that leave the old chunks held by a view no one
// will read again.
TEST(IndexTest, ChangesAfterASearchHoldNoSecondCopyOfTheRecords) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator decides the figures";
  auto idx = NewIndex();
  constexpr int kRecords = 300000;  // about 300 chunks of records, 15 MB of them
  std::vector<RecordPtr> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(rec("/d" + std::to_string(i / 500) + "/f" + std::to_string(i)));
  idx->BatchAdd(recs);
  recs.clear();
  recs.shrink_to_fit();
  ASSERT_EQ(idx->Search("f1", "", {}, "name", true, 10, 0, false).results->size(), 10u);
  ::malloc_trim(0);
  const long long before = rssKb();
  // A change in every chunk: a new size for every 512th record.
  for (int i = 0; i < kRecords; i += 512) idx->AddOrUpdate(rec("/d" + std::to_string(i / 500) + "/f" + std::to_string(i), false, 7));
  const long long grown = rssKb() - before;
  EXPECT_LT(grown, 4 * 1024) << "kB held after the changes";
  ASSERT_TRUE(idx->Get("/d1/f512"));
  EXPECT_EQ(idx->Get("/d1/f512")->Size(), 7);
  SearchResult found = idx->Search("f512", "", {}, "size", false, 1, 0, false);
  ASSERT_TRUE(found.results);
  EXPECT_EQ(found.results->front()->Size(), 7);
}

}  // namespace
}  // namespace engine
