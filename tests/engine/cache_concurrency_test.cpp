#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "engine/store/cache.h"
#include "engine/store/index.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Every read and write of this program goes through here, so that a test can hold the save's
// writes or the restore's reads of one file at a moment of its choosing: a save that has copied
// the records and begun writing, a restore with half of its file read. (The save makes its
// temporary file new and the restore reads only regular files, so a FIFO cannot stand in.)
namespace {

std::mutex holdMu;
std::condition_variable holdCv;
std::atomic<bool> holding{false};
std::string heldPath;  // the file whose reads and writes are held, under holdMu
size_t holdAfter = 0, passed = 0;
bool reached = false, released = false;

// Lets at most holdAfter bytes of the held file through, then waits for the release.
void maybeHold(int fd, size_t& count) {
  if (!holding.load()) return;
  const std::string path = vztest::PathOfFd(fd);
  std::unique_lock lock(holdMu);
  if (path != heldPath || released) return;
  if (passed >= holdAfter) {
    reached = true;
    holdCv.notify_all();
    holdCv.wait(lock, [] { return released; });
    return;
  }
  count = std::min(count, holdAfter - passed);
  passed += count;
}

// Holds the reads and writes of path once after bytes have passed, until Release.
class Hold {
 public:
  Hold(const std::string& path, size_t after) {
    std::lock_guard lock(holdMu);
    heldPath = path;
    holdAfter = after;
    passed = 0;
    reached = released = false;
    holding = true;
  }
  ~Hold() {
    Release();
    holding = false;
  }
  // True once a read or write waits at the hold.
  bool WaitReached() {
    std::unique_lock lock(holdMu);
    return holdCv.wait_for(lock, std::chrono::seconds(30), [] { return reached; });
  }
  void Release() {
    std::lock_guard lock(holdMu);
    released = true;
    holdCv.notify_all();
  }
};

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  maybeHold(fd, count);
  return ::syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  maybeHold(fd, count);
  return ::syscall(SYS_read, fd, buf, count);
}

namespace engine {
namespace {

using vztest::TempDir;

namespace fs = std::filesystem;

std::unique_ptr<Index> indexOf(size_t n, std::string_view prefix = "/data/file-") {
  auto idx = NewIndex();
  std::vector<RecordPtr> recs;
  for (size_t i = 0; i < n; ++i) {
    recs.push_back(NewFileRecord(std::string(prefix) + std::to_string(i) + ".txt", 1, 2, 3, false));
  }
  idx->BatchAdd(recs);
  return idx;
}

// The save's writes are held once it has written 64 KiB: the test can change the index at a
// moment when the save has copied the records and is writing.
void saveHeldWhileWriting(bool changeWhileWriting) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto idx = indexOf(20000);  // far more than the write buffer holds

  base::Error saveErr;
  Hold hold(file + ".tmp." + std::to_string(::getpid()), 64 << 10);
  std::thread saver([&] { saveErr = idx->SaveToFile(file); });
  EXPECT_TRUE(hold.WaitReached()) << "the save did not begin writing";  // the save is writing now
  if (changeWhileWriting) idx->AddOrUpdate(NewFileRecord("/landed/during/save", 1, 1, 1, false));
  hold.Release();
  saver.join();

  ASSERT_TRUE(saveErr.ok()) << saveErr.message();
  EXPECT_EQ(idx->IsDiskDirty(), changeWhileWriting);
  // The file holds the records as they were copied, without the late change.
  auto decoded = DecodeIndexStream(vztest::ReadFile(file));
  ASSERT_TRUE(decoded.ok()) << decoded.err.message();
  EXPECT_EQ(decoded.value.size(), 20000u);
}

TEST(IndexCacheConcurrencyTest, ChangeDuringSaveKeepsDiskDirty) { saveHeldWhileWriting(true); }

TEST(IndexCacheConcurrencyTest, SaveWithoutChangeClearsDiskDirty) { saveHeldWhileWriting(false); }

TEST(IndexCacheConcurrencyTest, OverlappingSavesAndLoadsNeverSeeAPartialFile) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto idx = indexOf(8000);  // a little over the write buffer
  ASSERT_TRUE(idx->SaveToFile(file).ok());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!idx->SaveToFile(file).ok()) ++failures;
      }
    });
  }
  std::thread mutator([&] {
    for (int i = 0; !done; ++i) idx->AddOrUpdate(NewFileRecord("/extra/" + std::to_string(i % 50), 1, 1, 1, false));
  });
  std::thread loader([&] {
    while (!done) {
      auto other = NewIndex();
      auto res = other->LoadFromFile(file);
      if (!res.ok() || res.value < 8000) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  mutator.join();
  loader.join();
  EXPECT_EQ(failures.load(), 0);

  auto back = NewIndex();
  auto res = back->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_GE(res.value, 8000);
}

// Restores idx from a file whose reads are held once half of it is read, so that the load is
// under way and waits for the rest, then runs during() on another thread (which must finish while
// the load waits: nothing may hold the index for the whole restore), then lets the load go on.
// Returns the count the load returned.
int64_t restoreHeldHalfway(Index& idx, const std::string& stream, const std::function<void()>& during) {
  TempDir dir;
  const std::string file = dir / "restore.bin";
  vztest::WriteFile(file, stream);
  base::Result<int64_t> res;
  Hold hold(file, stream.size() / 2);
  std::thread loader([&] { res = idx.LoadFromFile(file); });
  EXPECT_TRUE(hold.WaitReached()) << "the restore did not begin reading";
  {
    auto changes = std::async(std::launch::async, during);
    const bool finished = changes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the index was held while the restore waited for its file";
    hold.Release();
  }
  loader.join();
  EXPECT_TRUE(res.ok()) << res.err.message();
  return res.value;
}

// The stream of a cache file of n records below /data, and the records of /tree/a/f0..f9.
std::string cacheStream(size_t n) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto src = indexOf(n);
  for (int i = 0; i < 10; ++i) src->AddOrUpdate(NewFileRecord("/tree/a/f" + std::to_string(i), 5, 5, 5, false));
  src->AddOrUpdate(NewFileRecord("/tree/a", 4096, 5, 5, true));
  EXPECT_TRUE(src->SaveToFile(file).ok());
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(IndexCacheConcurrencyTest, ChangesMadeDuringARestoreWinOverTheFile) {
  const std::string stream = cacheStream(100000);
  auto idx = NewIndex();
  // Held before the restore: one the file replaces, one it lacks.
  idx->AddOrUpdate(NewFileRecord("/data/file-1.txt", 111, 1, 1, false));
  idx->AddOrUpdate(NewFileRecord("/before/kept.txt", 1, 1, 1, false));

  const int64_t count = restoreHeldHalfway(*idx, stream, [&] {
    // Searches and counts answer from the index as it was.
    EXPECT_EQ(idx->Count(), 2);
    SearchResult found = idx->Search("kept", "", {}, "name", true, 10, 0, false);
    EXPECT_EQ(found.total, 1);
    idx->Remove("/data/file-5.txt");
    idx->Remove("/data/file-99999.txt");
    idx->AddOrUpdate(NewFileRecord("/data/file-6.txt", 666, 6, 6, false));
    idx->AddOrUpdate(NewFileRecord("/new/during.txt", 7, 7, 7, false));
    idx->Rename("/tree/a", "/tree/b", true);
    idx->RemovePrefix("/before");
    idx->BatchAdd(std::vector<RecordPtr>{NewFileRecord("/batch/one", 1, 1, 1, false)});
    idx->ReplaceSubtree("/data", std::vector<RecordPtr>{NewFileRecord("/data/file-8.txt", 888, 8, 8, false)});
    idx->AddOrUpdate(NewFileRecord("/data/file-9.txt", 999, 9, 9, false));
  });

  // The count is the merge's: the file's records and the one only the index held.
  EXPECT_EQ(count, 100000 + 11 + 1);
  // The file's records, with every change made during the restore made after them.
  EXPECT_EQ(idx->Count(), 1 + 1 + 1 + 1 + 10 + 1);  // file-8, file-9, during, one, /tree/b and its files
  EXPECT_FALSE(idx->Get("/data/file-5.txt"));
  EXPECT_FALSE(idx->Get("/data/file-1.txt"));
  EXPECT_FALSE(idx->Get("/before/kept.txt"));
  ASSERT_TRUE(idx->Get("/data/file-8.txt"));
  EXPECT_EQ(idx->Get("/data/file-8.txt")->Size(), 888);
  ASSERT_TRUE(idx->Get("/data/file-9.txt"));
  EXPECT_EQ(idx->Get("/data/file-9.txt")->Size(), 999);
  EXPECT_TRUE(idx->Get("/new/during.txt"));
  EXPECT_TRUE(idx->Get("/batch/one"));
  EXPECT_FALSE(idx->Get("/tree/a/f3"));
  EXPECT_TRUE(idx->Get("/tree/b/f3"));
  EXPECT_TRUE(idx->Get("/tree/b"));
  // Those changes are not in the file yet.
  EXPECT_TRUE(idx->IsDiskDirty());
  EXPECT_EQ(idx->Search("file-", "", {}, "name", true, 10, 0, false).total, 2);
}

// The watcher's folder walks and a scan's batches reach the index through their own entry
// points; made during a restore, they too must survive the file's records.
TEST(IndexCacheConcurrencyTest, FolderWalksAndFieldBatchesDuringARestoreWinOverTheFile) {
  const std::string stream = cacheStream(20000);
  auto idx = NewIndex();
  restoreHeldHalfway(*idx, stream, [&] {
    // A walk found /data holding one file now, and /tree/a holding f1 and a new g.
    std::vector<Index::FolderEntries> walked(2);
    walked[0].folder = "/data";
    walked[0].children.push_back({"file-3.txt", 333, 3, 3, false, false});
    walked[1].folder = "/tree/a";
    walked[1].children.push_back({"f1", 5, 5, 5, false, true});
    walked[1].children.push_back({"g", 6, 6, 6, false, false});
    idx->SyncFolders(walked);
    const std::vector<Index::Fields> batch{{"/fields/one", 1, 1, 1, false}};
    idx->BatchAddFields(batch);
  });
  ASSERT_TRUE(idx->Get("/data/file-3.txt"));
  EXPECT_EQ(idx->Get("/data/file-3.txt")->Size(), 333);
  EXPECT_FALSE(idx->Get("/data/file-4.txt"));
  EXPECT_TRUE(idx->Get("/tree/a/f1"));
  EXPECT_TRUE(idx->Get("/tree/a/g"));
  EXPECT_FALSE(idx->Get("/tree/a/f2"));
  EXPECT_TRUE(idx->Get("/fields/one"));
  EXPECT_EQ(idx->Search("file-", "", {}, "name", true, 10, 0, false).total, 1);
}

TEST(IndexCacheConcurrencyTest, RestoreMergesWithTheIndexWhenNothingChanges) {
  const std::string stream = cacheStream(20000);
  auto idx = NewIndex();
  idx->AddOrUpdate(NewFileRecord("/data/file-1.txt", 111, 1, 1, false));
  idx->AddOrUpdate(NewFileRecord("/before/kept.txt", 1, 1, 1, false));
  const int64_t count = restoreHeldHalfway(*idx, stream, [&] { EXPECT_EQ(idx->Count(), 2); });
  EXPECT_EQ(count, 20000 + 11 + 1);
  EXPECT_EQ(idx->Get("/data/file-1.txt")->Size(), 1);
  EXPECT_TRUE(idx->Get("/before/kept.txt"));
  EXPECT_FALSE(idx->IsDiskDirty());
}

TEST(IndexCacheConcurrencyTest, IndexEmptiedDuringARestoreKeepsOnlyWhatCameAfter) {
  const std::string stream = cacheStream(50000);
  auto idx = NewIndex();
  const int64_t count = restoreHeldHalfway(*idx, stream, [&] {
    // A scan starting: it empties the index and fills it again.
    idx->Clear();
    idx->BatchAdd(std::vector<RecordPtr>{NewFileRecord("/scanned/x", 1, 1, 1, false)});
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(idx->Count(), 1);
  EXPECT_TRUE(idx->Get("/scanned/x"));
  EXPECT_FALSE(idx->Get("/data/file-1.txt"));
  // The index keeps noting nothing: a later change lands as usual.
  idx->AddOrUpdate(NewFileRecord("/scanned/y", 1, 1, 1, false));
  EXPECT_EQ(idx->Count(), 2);
}

}  // namespace
}  // namespace engine
