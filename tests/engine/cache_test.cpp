#include "engine/store/cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "engine/store/index.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Every fsync of this program goes through here: the test sees which file each one synced (its
// name at that moment) and can make the sync of one file fail. Writes go through here too, so
// that the writes to one file can fail as on a full disk.
namespace {

using vztest::TempDir;
std::mutex syncMu;
std::vector<std::string> synced;
std::string failSyncOf;
std::atomic<bool> failingWrites{false};
std::string failWritesOf;  // set while failingWrites is false

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (failingWrites.load() && vztest::PathOfFd(fd) == failWritesOf) {
    errno = ENOSPC;
    return -1;
  }
  return ::syscall(SYS_write, fd, buf, count);
}

extern "C" int fsync(int fd) {
  const std::string path = vztest::PathOfFd(fd);
  {
    std::lock_guard lock(syncMu);
    synced.push_back(path);
    if (!failSyncOf.empty() && path == failSyncOf) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace engine {
namespace {

namespace fs = std::filesystem;

void expectSameStored(const FileRecord& got, const FileRecord& want) {
  EXPECT_EQ(got.Path(), want.Path());
  EXPECT_EQ(got.Name(), want.Name()) << want.Path();
  EXPECT_EQ(got.Ext(), want.Ext()) << want.Path();
  EXPECT_EQ(got.Size(), want.Size()) << want.Path();
  EXPECT_EQ(got.CreatedAt(), want.CreatedAt()) << want.Path();
  EXPECT_EQ(got.ModifiedAt(), want.ModifiedAt()) << want.Path();
  EXPECT_EQ(got.IsDir(), want.IsDir()) << want.Path();
  EXPECT_EQ(got.NameLower(), base::ToLower(want.Name())) << want.Path();
  EXPECT_EQ(got.PathLower(), base::ToLower(want.Path())) << want.Path();
  EXPECT_EQ(got.Snippet(), "");
}

// Records of every shape the stream must carry: derived and stored names and extensions,
// Unicode and invalid UTF-8, extreme numbers, and a path longer than the I/O buffers.
std::vector<RecordPtr> variedRecords() {
  return {
      NewFileRecord("/a/b/Report.PDF", 123, 100, 200, false),
      NewFileRecord("/a/b", 4096, 100, 200, true),
      NewFileRecord("/x/Photos.app", 96, 1, 2, true),
      NewFileRecord("/", 4096, 0, 0, true),
      NewFileRecord("/x/dir/", 4096, 5, 6, true),
      NewFileRecord("/Ä/ÖL.TXT", 7, 8, 9, false),
      NewFileRecord("/bad\xFF/F\xFE.Ab", 1, 2, 3, false),
      NewFileRecord("/x/.bashrc", 10, 11, 12, false),
      NewFileRecord("rel/path.Tar.GZ", 1, 1, 1, false),
      MakeStoredRecord("/x/Doc.PDF", "Doc.PDF", "weird", 1, 2, 3, false),
      MakeStoredRecord("/x/odd", "Other Name", "", 1, 2, 3, false),
      MakeStoredRecord("/x/a.TXT", "a.TXT", "TXT", 1, 2, 3, false),
      MakeStoredRecord("/x/dir.d", "dir.d", "d", 1, 2, 3, true),
      MakeStoredRecord("/x/ÄÖ.ÜX", "ÄÖ.ÜX", "", 1, 2, 3, false),
      NewFileRecord("/x/extremes", INT64_MIN, INT64_MAX, -1, false),
      NewFileRecord("/long/" + std::string(300000, 'L') + ".Bin", 42, 43, 44, false),
  };
}

// The temporary file a save of file by process pid writes.
std::string tempOf(const std::string& file, pid_t pid = ::getpid()) { return file + ".tmp." + std::to_string(pid); }

TEST(IndexCacheTest, RoundTripRestoresEveryStoredField) {
  TempDir dir;
  const std::string file = dir / "missing/parents/index.bin";
  auto src = NewIndex();
  auto recs = variedRecords();
  src->BatchAdd(recs);
  ASSERT_TRUE(src->IsDiskDirty());

  const mode_t mask = ::umask(022);
  ::umask(mask);
  base::Error err = src->SaveToFile(file);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(src->IsDiskDirty());
  EXPECT_FALSE(fs::exists(tempOf(file)));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  auto dst = NewIndex();
  auto res = dst->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, static_cast<int64_t>(recs.size()));
  EXPECT_FALSE(dst->IsDiskDirty());
  for (const RecordPtr& want : recs) {
    RecordPtr got = dst->Get(want->Path());
    ASSERT_TRUE(got) << want->Path();
    expectSameStored(*got, *want);
  }
  // The snapshot is rebuilt from the loaded records.
  EXPECT_EQ(dst->snapshot()->size(), recs.size());
}

// The store keeps a name as long as its lower-cased form and sizes and times in 32 bits, with
// room aside for the rest: names whose lower-cased form is shorter (Kelvin sign, capital sharp
// s, dotted capital I, Ohm and Angstrom signs) and values outside 32 bits go that other way.
// Each must come back whole from the store, after its folder is renamed, after the name text is
// compacted, and through the cache file.
TEST(IndexCacheTest, NamesAndValuesOutsideTheCompactFormSurviveEveryPath) {
  struct Case {
    std::string name;
    int64_t size, created, modified;
  };
  const std::vector<Case> cases = {
      {"\xE2\x84\xAA" "elvin.TXT", 1, 2, 3},                       // K (Kelvin sign) -> k
      {"Stra\xE1\xBA\x9E" "E.md", int64_t{1} << 40, 5, 6},          // capital sharp s -> sharp s
      {"\xC4\xB0stanbul", 4294967295, -1, 4294967294},            // dotted capital I -> i
      {"\xE2\x84\xA6" "hm \xE2\x84\xAB.dat", INT64_MAX, INT64_MIN, 0},  // Ohm, Angstrom signs
      {"plain.txt", 4294967294, 4294967296, -86400},
      {"\xC5\xBF" "hort", 7, 8, 9},                                 // long s: already lower-case
  };
  RecordStore::SetCompactFromForTesting(1024);
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto idx = NewIndex();
  std::vector<RecordPtr> filler;
  for (int i = 0; i < 3000; ++i) {
    filler.push_back(NewFileRecord("/filler/some-longer-file-name-" + std::to_string(i), i, i, i, false));
  }
  idx->BatchAdd(filler);
  for (const Case& c : cases) idx->AddOrUpdate(NewFileRecord("/old/" + c.name, c.size, c.created, c.modified, false));
  // Neighbours in the same chunk with ordinary values, whose own values must stay theirs.
  idx->AddOrUpdate(NewFileRecord("/old/neighbour", 11, 12, 13, false));

  auto expectAll = [&](Index& in, const std::string& folder, const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      const std::string path = folder + "/" + c.name;
      RecordPtr got = in.Get(path);
      ASSERT_TRUE(got) << path;
      expectSameStored(*got, *NewFileRecord(path, c.size, c.created, c.modified, false));
      // The name is found by its lower-cased form and given back as stored.
      SearchResult r = in.Search(base::ToLower(c.name), folder, {}, "size", true, 10, 0, false);
      ASSERT_TRUE(r.results) << c.name;
      ASSERT_EQ(r.total, 1) << c.name;
      EXPECT_EQ((*r.results)[0]->Name(), c.name);
      EXPECT_EQ((*r.results)[0]->Size(), c.size);
    }
    RecordPtr n = in.Get(folder + "/neighbour");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Size(), 11);
    EXPECT_EQ(n->CreatedAt(), 12);
    EXPECT_EQ(n->ModifiedAt(), 13);
  };
  expectAll(*idx, "/old", "stored");

  // Values change in place between wide and narrow.
  for (const Case& c : cases) idx->AddOrUpdate(NewFileRecord("/old/" + c.name, c.modified, c.size, c.created, false));
  for (const Case& c : cases) {
    RecordPtr got = idx->Get("/old/" + c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Size(), c.modified) << c.name;
    EXPECT_EQ(got->CreatedAt(), c.size) << c.name;
    EXPECT_EQ(got->ModifiedAt(), c.created) << c.name;
  }
  for (const Case& c : cases) idx->AddOrUpdate(NewFileRecord("/old/" + c.name, c.size, c.created, c.modified, false));

  idx->Rename("/old", "/new", true);
  expectAll(*idx, "/new", "renamed");

  const uint64_t compactions = RecordStore::CompactionsForTesting();
  idx->RemovePrefix("/filler");
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
  EXPECT_GT(RecordStore::CompactionsForTesting(), compactions);
  expectAll(*idx, "/new", "compacted");

  ASSERT_TRUE(idx->SaveToFile(file).ok());
  auto loaded = NewIndex();
  auto res = loaded->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, static_cast<int64_t>(cases.size()) + 1);
  expectAll(*loaded, "/new", "restored");
}

TEST(IndexCacheTest, StreamStoresOnlyWhatThePathDoesNotGive) {
  // An ordinary record costs its path plus a few bytes; stored names and extensions are added.
  std::string base = EncodeIndexStream({});
  std::vector<RecordPtr> plain{NewFileRecord("/home/u/Some File.JPG", 1000, 1700000000, 1700000000, false)};
  std::string one = EncodeIndexStream(plain);
  EXPECT_LE(one.size() - base.size(), plain[0]->Path().size() + 16);
  std::vector<RecordPtr> odd{MakeStoredRecord("/home/u/Some File.JPG", "Some File.JPG", "JPG", 1000,
                                              1700000000, 1700000000, false)};
  EXPECT_EQ(EncodeIndexStream(odd).size(), one.size() + 4);
  auto back = DecodeIndexStream(EncodeIndexStream(odd));
  ASSERT_TRUE(back.ok()) << back.err.message();
  ASSERT_EQ(back.value.size(), 1u);
  EXPECT_EQ(back.value[0]->Ext(), "JPG");
}

TEST(IndexCacheTest, EmptyIndexSavesAValidEmptyList) {
  TempDir dir;
  auto src = NewIndex();
  ASSERT_TRUE(src->SaveToFile(dir / "index.bin").ok());
  auto dst = NewIndex();
  auto res = dst->LoadFromFile(dir / "index.bin");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, 0);
}

TEST(IndexCacheTest, LoadMergesIntoTheIndex) {
  TempDir dir;
  // A stream holding a replacement, a new path and the same path twice (the later one wins).
  std::vector<RecordPtr> stream{
      NewFileRecord("/same", 2, 2, 2, false),
      NewFileRecord("/dup", 1, 1, 1, false),
      NewFileRecord("/new", 3, 3, 3, true),
      NewFileRecord("/dup", 9, 9, 9, false),
  };
  vztest::WriteFile(dir / "index.bin", EncodeIndexStream(stream));

  auto idx = NewIndex();
  idx->AddOrUpdate(NewFileRecord("/keep", 7, 7, 7, false));
  idx->AddOrUpdate(NewFileRecord("/same", 1, 1, 1, false));
  auto before = idx->snapshot();
  ASSERT_TRUE(idx->IsDiskDirty());

  auto res = idx->LoadFromFile(dir / "index.bin");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, 4);  // /keep, /same, /dup, /new
  EXPECT_EQ(idx->Get("/keep")->Size(), 7);
  EXPECT_EQ(idx->Get("/same")->Size(), 2);
  EXPECT_EQ(idx->Get("/dup")->Size(), 9);
  EXPECT_TRUE(idx->Get("/new")->IsDir());
  EXPECT_FALSE(idx->IsDiskDirty());
  // The old snapshot was dropped: the next one holds the merged records.
  auto after = idx->snapshot();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->size(), 4u);
}

TEST(IndexCacheTest, LoadReplacesRecordsWhateverTheirKeysShape) {
  // Each stored record replaces one already in the index: ordinary keys and keys whose name or
  // extension the path does not give, in both directions, with a kind (file or folder) that
  // changes, and non-ASCII names. Every record the index held is still found under its key, with
  // the file's fields.
  TempDir dir;
  struct Case {
    RecordPtr before, stored;
  };
  const std::vector<Case> cases{
      {MakeStoredRecord("/m/odd.TXT", "Other", "", 1, 1, 1, false), NewFileRecord("/m/odd.TXT", 2, 2, 2, false)},
      {NewFileRecord("/m/plain.md", 1, 1, 1, false), MakeStoredRecord("/m/plain.md", "plain.md", "MD", 2, 2, 2, false)},
      {NewFileRecord("/m/sub/Kind.d", 1, 1, 1, false), NewFileRecord("/m/sub/Kind.d", 4096, 2, 2, true)},
      {NewFileRecord("/m/Äpfel.TXT", 1, 1, 1, false), NewFileRecord("/m/Äpfel.TXT", 2, 2, 2, false)},
      {NewFileRecord("/m/trail/", 1, 1, 1, true), NewFileRecord("/m/trail/", 2, 2, 2, true)},
      {nullptr, NewFileRecord("/M/Upper/Case.C", 2, 2, 2, false)},
      {nullptr, NewFileRecord("/ü/ß/x.Y", 2, 2, 2, false)},
  };
  auto idx = NewIndex();
  std::vector<RecordPtr> stream;
  for (const Case& c : cases) {
    if (c.before) idx->AddOrUpdate(c.before);
    stream.push_back(c.stored);
  }
  idx->AddOrUpdate(NewFileRecord("/m/kept", 7, 7, 7, false));
  vztest::WriteFile(dir / "index.bin", EncodeIndexStream(stream));

  auto res = idx->LoadFromFile(dir / "index.bin");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, static_cast<int64_t>(cases.size() + 1));
  for (const Case& c : cases) {
    RecordPtr got = idx->Get(c.stored->Path());
    ASSERT_TRUE(got) << c.stored->Path();
    expectSameStored(*got, *c.stored);
  }
  EXPECT_EQ(idx->Get("/m/kept")->Size(), 7);
  EXPECT_EQ(idx->snapshot()->size(), cases.size() + 1);
  // Searches see the loaded records (by the lower-cased name, through their folders).
  EXPECT_EQ(idx->Search("case.c", "", {}, "name", true, 10, 0, false).total, 1);
  EXPECT_EQ(idx->Search("äpfel", "", {}, "name", true, 10, 0, false).total, 1);
  EXPECT_EQ(idx->Search("/m/sub/kind", "", {}, "name", true, 10, 0, false).total, 1);
}

TEST(IndexCacheTest, SaveClearsDiskDirtyAndLaterChangesSetIt) {
  TempDir dir;
  auto idx = NewIndex();
  idx->AddOrUpdate(NewFileRecord("/a", 1, 1, 1, false));
  ASSERT_TRUE(idx->SaveToFile(dir / "index.bin").ok());
  EXPECT_FALSE(idx->IsDiskDirty());
  idx->Remove("/absent");
  EXPECT_TRUE(idx->IsDiskDirty());
  ASSERT_TRUE(idx->SaveToFile(dir / "index.bin").ok());
  EXPECT_FALSE(idx->IsDiskDirty());
}

// The index used by the failure tests: dirty, with enough records to pass the write buffer.
std::unique_ptr<Index> dirtyIndex(size_t n) {
  auto idx = NewIndex();
  std::vector<RecordPtr> recs;
  for (size_t i = 0; i < n; ++i) {
    recs.push_back(NewFileRecord("/data/folder/file-number-" + std::to_string(i) + ".txt", 1, 2, 3, false));
  }
  idx->BatchAdd(recs);
  return idx;
}

TEST(IndexCacheTest, SaveFailuresReportTheStepAndKeepThePreviousFile) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  const std::string tmp = tempOf(file);
  auto old = NewIndex();
  old->AddOrUpdate(NewFileRecord("/old", 1, 1, 1, false));
  ASSERT_TRUE(old->SaveToFile(file).ok());
  const std::string previous = vztest::ReadFile(file);

  auto small = dirtyIndex(10);
  auto large = dirtyIndex(20000);  // well over the 256 KiB buffer

  // Writes fail as on a full disk: a large index fails while encoding, a small one at the flush.
  failWritesOf = tmp;
  for (auto* idx : {large.get(), small.get()}) {
    failingWrites = true;
    base::Error err = idx->SaveToFile(file);
    failingWrites = false;
    const std::string want = idx == large.get() ? "failed to encode index: write " + tmp + ": "
                                                : "failed to flush buffer: write " + tmp + ": ";
    EXPECT_EQ(err.message(), want + std::strerror(ENOSPC));
    EXPECT_EQ(err.cause().code(), ENOSPC);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "temporary file left behind";
    EXPECT_EQ(vztest::ReadFile(file), previous);
    EXPECT_TRUE(idx->IsDiskDirty());
  }

  // The temporary file cannot be created.
  fs::create_directory(tmp);
  base::Error err = small->SaveToFile(file);
  EXPECT_EQ(err.message(), "failed to create temp index file: open " + tmp + ": " + std::strerror(EEXIST));
  fs::remove(tmp);

  // The folder cannot be created.
  vztest::WriteFile(dir / "plain", "x");
  err = small->SaveToFile(dir / "plain/sub/index.bin");
  EXPECT_EQ(err.message(), "failed to create cache directory: mkdir " + (dir / "plain") + ": " +
                               std::strerror(ENOTDIR));
  EXPECT_TRUE(small->IsDiskDirty());
  EXPECT_EQ(vztest::ReadFile(file), previous);
}

TEST(IndexCacheTest, SaveSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  const std::string real = fs::canonical(dir.path());
  const std::string file = real + "/index.bin";
  auto idx = dirtyIndex(1000);
  {
    std::lock_guard lock(syncMu);
    synced.clear();
  }
  ASSERT_TRUE(idx->SaveToFile(file).ok());
  std::vector<std::string> seen;
  {
    std::lock_guard lock(syncMu);
    seen = synced;
  }
  // The data was synced while it still had its temporary name, the rename after it.
  const auto tmpAt = std::find(seen.begin(), seen.end(), tempOf(file));
  const auto dirAt = std::find(seen.begin(), seen.end(), real);
  ASSERT_NE(tmpAt, seen.end()) << "the temporary file was never synced";
  ASSERT_NE(dirAt, seen.end()) << "the folder was never synced";
  EXPECT_LT(tmpAt, dirAt);

  // A sync that fails fails the save: the previous file stays, the temporary file goes.
  auto bigger = dirtyIndex(2000);
  {
    std::lock_guard lock(syncMu);
    failSyncOf = tempOf(file);
  }
  base::Error err = bigger->SaveToFile(file);
  {
    std::lock_guard lock(syncMu);
    failSyncOf.clear();
  }
  EXPECT_EQ(err.message().rfind("failed to flush buffer: ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(tempOf(file)));
  EXPECT_TRUE(bigger->IsDiskDirty());
  EXPECT_EQ(NewIndex()->LoadFromFile(file).value, 1000);
}

TEST(IndexCacheTest, FailedRenameLeavesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "taken";
  fs::create_directories(target + "/inside");
  auto idx = dirtyIndex(3);
  base::Error err = idx->SaveToFile(target);
  ASSERT_FALSE(err.ok());
  // The rename error itself, not wrapped in a sentence.
  EXPECT_EQ(err.message(), "rename " + tempOf(target) + " " + target + ": " + std::strerror(EISDIR));
  EXPECT_TRUE(idx->IsDiskDirty());
  // The temporary file is complete and readable.
  auto other = NewIndex();
  auto res = other->LoadFromFile(tempOf(target));
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, 3);
}

TEST(IndexCacheTest, OpenFailureIsReturnedUnwrapped) {
  TempDir dir;
  auto idx = dirtyIndex(2);
  auto res = idx->LoadFromFile(dir / "nope.bin");
  EXPECT_EQ(res.value, 0);
  EXPECT_EQ(res.err.message(), "open " + (dir / "nope.bin") + ": " + std::strerror(ENOENT));
  EXPECT_TRUE(res.err.IsNotExist());
  EXPECT_EQ(idx->Count(), 2);
  EXPECT_TRUE(idx->IsDiskDirty());
}

// Stream pieces for hand-made damaged files.
std::string uvarint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

std::string typeDescription() {
  std::string s = EncodeIndexStream({});
  s.pop_back();  // the empty list's length
  return s;
}

TEST(IndexCacheTest, DamagedFilesGiveDecodeErrorsAndLeaveTheIndexUntouched) {
  TempDir dir;
  const std::string desc = typeDescription();
  std::vector<RecordPtr> two{NewFileRecord("/a/b.txt", 1, 2, 3, false), NewFileRecord("/a", 4, 5, 6, true)};
  const std::string valid = EncodeIndexStream(two);
  std::string wrongField = desc;
  wrongField.replace(wrongField.find("ModifiedAt"), 10, "ModifiedOn");
  std::string wrongName = desc;
  wrongName[1] = 'D';

  struct Case {
    std::string name, data, fault;
  } cases[] = {
      {"empty file", "", "unexpected end of data"},
      {"truncated record", valid.substr(0, valid.size() - 2), "unexpected end of data"},
      {"JSON", R"({"path": "/a", "name": "a"})", "type name length 123 exceeds the data"},
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "type name length 31 exceeds the data"},
      {"other record type", wrongName, "not an index stream: the type description differs from diskFileRecord"},
      {"other field", wrongField, "not an index stream: the type description differs from diskFileRecord"},
      {"huge list length", desc + uvarint(uint64_t{1} << 62), "list length 4611686018427387904 exceeds the data"},
      {"huge path length", desc + uvarint(1) + '\0' + uvarint(uint64_t{1} << 40) + "abc",
       "path length 1099511627776 exceeds the data"},
      {"varint overflow", desc + std::string(11, '\xff'), "list length overflows 64 bits"},
      {"unknown flags", desc + uvarint(1) + '\x80' + uvarint(2) + "/a" + "\x02\x02\x02",
       "record 0: unknown flags 128"},
      {"empty path", desc + uvarint(1) + '\0' + uvarint(0) + "\x02\x02\x02\x02", "record 0: empty path"},
      {"extra data", valid + "x", "extra data after the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vztest::WriteFile(dir / "index.bin", c.data);
    auto idx = dirtyIndex(2);
    auto snap = idx->snapshot();
    auto res = idx->LoadFromFile(dir / "index.bin");
    EXPECT_EQ(res.value, 0);
    EXPECT_EQ(res.err.message(), "failed to decode index: " + c.fault);
    EXPECT_EQ(idx->Count(), 2);
    EXPECT_TRUE(idx->IsDiskDirty());
    EXPECT_EQ(idx->snapshot(), snap);  // not even the snapshot was dropped
  }

  // A pipe and a folder open, but only a regular file is read: each is refused before any
  // byte of it is read, and the index stays as it was.
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = desc + uvarint(uint64_t{1} << 60) + valid.substr(desc.size() + 1);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    auto idx = dirtyIndex(2);
    const std::string pipePath = "/proc/self/fd/" + std::to_string(fds[0]);
    auto res = idx->LoadFromFile(pipePath);
    ::close(fds[0]);
    EXPECT_EQ(res.err.message(), "failed to decode index: " + pipePath + " is not a regular file");
    EXPECT_EQ(idx->Count(), 2);
  }
  auto idx = dirtyIndex(2);
  auto res = idx->LoadFromFile(dir.path());
  EXPECT_EQ(res.err.message(), "failed to decode index: " + dir.path() + " is not a regular file");
  EXPECT_EQ(idx->Count(), 2);
}

// What another user, or a mistake, can leave at the cache path is not read as an index, and
// the load never waits for it: a FIFO without a writer, a device, another user's file. Each
// counts as a damaged file (the caller then scans).
TEST(IndexCacheTest, OnlyARegularFileOfTheUserIsReadAndNothingBlocks) {
  TempDir dir;
  const std::vector<RecordPtr> one{NewFileRecord("/a/b.txt", 1, 2, 3, false)};
  const std::string valid = EncodeIndexStream(one);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string fault;
    bool needsRoot;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, " is not a regular file", false},
      {"link to a character device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       " is not a regular file", false},
      {"valid index of another user",
       [&](const std::string& p) {
         vztest::WriteFile(p, valid);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       " belongs to user 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string path = dir / ("index-" + std::to_string(&c - cases) + ".bin");
    c.plant(path);
    auto idx = dirtyIndex(2);
    auto load = std::async(std::launch::async, [&] { return idx->LoadFromFile(path); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A load blocked in the FIFO's open: a writer that comes and goes lets it go on.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "the load waited on " << path;
    }
    auto res = load.get();
    EXPECT_EQ(res.value, 0);
    EXPECT_EQ(res.err.message(), "failed to decode index: " + path + c.fault);
    EXPECT_EQ(idx->Count(), 2);
  }
}

// The save makes its temporary file new: what is at that name (a link to a file the process may
// write, or a file another user made, that the rename would then make the cache) is replaced,
// never written through, and the cache file ends up the process's own.
TEST(IndexCacheTest, SaveNeverWritesThroughWhatIsAtTheTemporaryName) {
  TempDir dir;
  const std::string precious = dir / "precious";
  vztest::WriteFile(precious, "keep me", 0600);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    bool needsRoot;
  } cases[] = {
      {"link to a file of the user", [&](const std::string& tmp) { fs::create_symlink(precious, tmp); }, false},
      {"dangling link", [&](const std::string& tmp) { fs::create_symlink(dir / "made-through-link", tmp); }, false},
      {"file of another user",
       [](const std::string& tmp) {
         vztest::WriteFile(tmp, "theirs", 0666);
         ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string file = dir / ("index-" + std::to_string(&c - cases) + ".bin");
    c.plant(tempOf(file));
    auto idx = dirtyIndex(3);
    base::Error err = idx->SaveToFile(file);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(vztest::ReadFile(precious), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-through-link")));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tempOf(file))));
    EXPECT_EQ(NewIndex()->LoadFromFile(file).value, 3);
  }
}

TEST(IndexCacheTest, DecoderRejectsEveryTruncationAndSurvivesGarbage) {
  std::vector<RecordPtr> recs = variedRecords();
  recs.resize(recs.size() - 1);  // leave out the very long path to keep this quick
  const std::string valid = EncodeIndexStream(recs);
  ASSERT_TRUE(DecodeIndexStream(valid).ok());
  for (size_t n = 0; n < valid.size(); ++n) {
    auto res = DecodeIndexStream(std::string_view(valid).substr(0, n));
    ASSERT_FALSE(res.ok()) << "prefix of " << n << " bytes decoded";
    ASSERT_TRUE(res.value.empty());
  }

  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string data;
    if (i % 2 == 0) {
      data.resize(rng() % 512);
      for (char& c : data) c = static_cast<char>(rng());
    } else {
      // A valid stream with a few bytes changed: may decode (a changed path byte) or fail, but
      // a failure returns nothing.
      data = valid;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) data[rng() % data.size()] = static_cast<char>(rng());
    }
    auto res = DecodeIndexStream(data);
    if (!res.ok()) {
      ASSERT_TRUE(res.value.empty());
    }
  }
}

TEST(IndexCacheTest, KilledSaveLeavesThePreviousFileIntact) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto old = dirtyIndex(100);
  ASSERT_TRUE(old->SaveToFile(file).ok());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Saves a larger index over the file again and again until killed.
    auto big = dirtyIndex(300000);
    for (;;) {
      if (!big->SaveToFile(file).ok()) ::_exit(3);
    }
  }
  // Kill it while the temporary file is being written.
  const std::string tmp = tempOf(file, child);
  bool caught = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    struct stat st {};
    if (::stat(tmp.c_str(), &st) == 0 && st.st_size > 0) {
      ::kill(child, SIGKILL);
      caught = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!caught) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the child never started writing";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next start's load clears what the killed program left, and only that: the temporary
  // file of a program that still runs stays. So does the next save.
  const std::string running = tempOf(file, ::getppid());
  vztest::WriteFile(running, "busy");
  ASSERT_TRUE(fs::exists(tmp));

  // The file is whole: either the old index or a complete new one, never a part.
  auto idx = NewIndex();
  auto res = idx->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_TRUE(res.value == 100 || res.value == 300000) << res.value;
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(vztest::ReadFile(running), "busy");
  vztest::WriteFile(tmp, "left by the killed program");
  ASSERT_TRUE(idx->SaveToFile(file).ok());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(vztest::ReadFile(running), "busy");
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(IndexCacheTest, RestorePeakStaysNearTheRestoredIndex) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator decides the figures";
  TempDir dir;
  const std::string file = dir / "index.bin";
  {
    // 300,000 records in folders of ten, as a scan of a home folder gives them.
    auto src = NewIndex();
    std::vector<RecordPtr> recs;
    for (int i = 0; i < 300000; ++i) {
      recs.push_back(NewFileRecord("/home/user/Projects/p" + std::to_string(i / 1000) + "/src-" +
                                       std::to_string(i / 10) + "/Source File " + std::to_string(i) + ".cpp",
                                   i, 1700000000, 1700000000 + i, false));
    }
    src->BatchAdd(recs);
    ASSERT_TRUE(src->SaveToFile(file).ok());
  }
  ::malloc_trim(0);
  const long long before = statusKb("VmRSS");
  // VmHWM starts again from the resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  if (statusKb("VmHWM") > before + 1024) GTEST_SKIP() << "the peak cannot be reset here";

  auto idx = NewIndex();
  auto res = idx->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  ASSERT_EQ(res.value, 300000);
  const long long peak = statusKb("VmHWM");
  ::malloc_trim(0);
  const long long steady = statusKb("VmRSS");
  ASSERT_GT(steady, before);
  // The restore holds little beyond the index it builds: no second copy of the records.
  EXPECT_LE(static_cast<double>(peak - before), 1.5 * static_cast<double>(steady - before))
      << "before " << before << " kB, peak " << peak << " kB, restored index " << steady << " kB";
}

TEST(IndexCacheTest, TwoProgramsSavingOneCacheFileNeverShareATemporaryFile) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto saveOften = [&] {
    auto idx = dirtyIndex(5000);
    for (int i = 0; i < 150; ++i)
      if (!idx->SaveToFile(file).ok()) return false;
    return true;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(saveOften() ? 0 : 3);
  const bool mine = saveOften();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(mine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program's save failed";
  auto res = NewIndex()->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, 5000);
}

}  // namespace
}  // namespace engine
