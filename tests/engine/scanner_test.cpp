#include "engine/scan/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "engine/store/index.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A temporary tree, built by the test and removed (permissions restored first) afterwards.
class Tree {
 public:
  ~Tree() {
    for (const auto& p : locked_) ::chmod(p.c_str(), 0755);
  }
  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  std::string dir(std::string_view rel) {
    fs::create_directories(path(rel));
    return path(rel);
  }
  std::string file(std::string_view rel, size_t size) {
    std::ofstream(path(rel), std::ios::binary) << std::string(size, 'x');
    return path(rel);
  }
  std::string link(std::string_view rel, const std::string& target) {
    fs::create_symlink(target, path(rel));
    return path(rel);
  }
  void lock(std::string_view rel, mode_t mode) {
    ::chmod(path(rel).c_str(), mode);
    locked_.push_back(path(rel));
  }

 private:
  vztest::TempDir dir_{"vz-scan-test"};
  std::string root_ = dir_.path();
  std::vector<std::string> locked_;
};

std::map<std::string, RecordPtr> recordsOf(const Index& idx) {
  std::map<std::string, RecordPtr> m;
  for (const RecordPtr& r : *idx.snapshot()) m.emplace(std::string(r->Path()), r);
  return m;
}

// Every expected path has a record equal to what the entry's own status gives, and nothing else
// was recorded. Returns the sum of the sizes of the non-folder records.
int64_t expectExactly(const Index& idx, const std::set<std::string>& want) {
  auto got = recordsOf(idx);
  std::set<std::string> gotPaths;
  for (const auto& [p, r] : got) gotPaths.insert(p);
  EXPECT_EQ(gotPaths, want);
  int64_t bytes = 0;
  for (const std::string& p : want) {
    auto it = got.find(p);
    if (it == got.end()) continue;
    auto ref = ExtractRecord(p);
    if (!ref.ok()) {
      ADD_FAILURE() << ref.err.message();
      continue;
    }
    const FileRecord& g = *it->second;
    const FileRecord& w = *ref.value;
    EXPECT_EQ(g.Name(), w.Name()) << p;
    EXPECT_EQ(g.Ext(), w.Ext()) << p;
    EXPECT_EQ(g.Size(), w.Size()) << p;
    EXPECT_EQ(g.CreatedAt(), w.CreatedAt()) << p;
    EXPECT_EQ(g.ModifiedAt(), w.ModifiedAt()) << p;
    EXPECT_EQ(g.IsDir(), w.IsDir()) << p;
    if (!w.IsDir()) bytes += w.Size();
  }
  return bytes;
}

TEST(ScannerTest, ScansExactlyTheTreeAsBuilt) {
  Tree t;
  std::set<std::string> want{t.root()};
  auto add = [&](std::string p) { want.insert(std::move(p)); };
  add(t.file("a.txt", 3));
  add(t.file("B.TXT", 5));
  add(t.dir("Zeta"));
  add(t.file("Zeta/z.md", 1));
  add(t.dir("alpha"));
  add(t.dir("alpha/inner"));
  add(t.file("alpha/inner/deep.bin", 10));
  add(t.file("alpha/.hidden", 2));
  t.dir(".git/objects");  // not entered, no record
  t.file(".git/config", 7);
  t.file(".git/objects/x", 7);
  add(t.dir("gitfile"));
  add(t.file("gitfile/.git", 4));  // a file named .git is an ordinary file
  add(t.dir(".GIT"));
  add(t.file(".GIT/HEAD", 1));
  add(t.dir("Foo.app"));  // one record, contents never visited
  t.dir("Foo.app/Contents");
  t.file("Foo.app/Contents/Info.plist", 9);
  add(t.dir("Foo.App"));
  add(t.file("Foo.App/x", 1));
  add(t.dir(".app"));
  t.file(".app/inner", 1);
  add(t.file("file.app", 2));
  add(t.link("link_dir", t.path("alpha")));  // recorded as the link itself, not followed
  add(t.link("dangling", "/nonexistent/target"));
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  add(t.path("fifo"));

  auto idx = NewIndex();
  idx->AddOrUpdate(NewFileRecord("/from/before", 1, 1, 1, false));
  auto scanner = NewScanner(*idx);
  base::Error err = scanner->Scan(t.root(), true);
  ASSERT_TRUE(err.ok()) << err.message();

  int64_t bytes = expectExactly(*idx, want);
  EXPECT_EQ(recordsOf(*idx)[t.path("Foo.app")]->IsDir(), true);
  EXPECT_EQ(recordsOf(*idx)[t.path("Foo.app")]->Ext(), "");
  EXPECT_EQ(recordsOf(*idx)[t.path("file.app")]->Ext(), "app");
  EXPECT_FALSE(recordsOf(*idx)[t.path("link_dir")]->IsDir());

  ScannerStats st = scanner->Stats();
  EXPECT_EQ(st.scanned, static_cast<int64_t>(want.size()));
  // Only non-folder records add bytes (Foo.app and .app count as records, not bytes).
  EXPECT_EQ(st.bytes, bytes);
  EXPECT_EQ(bytes, 3 + 5 + 1 + 10 + 2 + 4 + 1 + 1 + 2 + recordsOf(*idx)[t.path("link_dir")]->Size() +
                       recordsOf(*idx)[t.path("dangling")]->Size());
  EXPECT_FALSE(st.isScanning);
  EXPECT_FALSE(scanner->IsScanning());
  EXPECT_EQ(st.rootPath, t.root());
  // The folder entered last, in byte order of the names: "gitfile" (".git" folders and "Foo.app"
  // count as entered too, but come before it).
  EXPECT_EQ(st.currentPath, t.path("gitfile"));
}

// However the walkers share a tree, the folder a scan entered last is the one a single
// depth-first walk in byte order enters last, at every scan.
TEST(ScannerTest, TheFolderEnteredLastIsTheSameAtEveryScan) {
  Tree t;
  for (int d = 0; d < 40; ++d) {
    for (const char* sub : {"s0", "s1", "s1/x", "s2", "s2.y"}) {
      const std::string rel = "d" + std::to_string(100 + d) + "/" + sub;
      t.dir(rel);
      for (int f = 0; f < 30; ++f) t.file(rel + "/f" + std::to_string(f), 1);
    }
  }
  // Names that sort between the folders' own and their children's: "d139/s2.y" comes after
  // "d139/s2", and "d139/s2.y" has a ".git" below it, which counts as entered.
  t.dir("d139/s2.y/.git/objects");
  t.file("d139/z.txt", 1);
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  for (int run = 0; run < 8; ++run) {
    ASSERT_TRUE(scanner->Scan(t.root(), true).ok());
    EXPECT_EQ(scanner->Stats().currentPath, t.path("d139/s2.y/.git")) << "run " << run;
  }
}

TEST(ScannerTest, RootForms) {
  Tree t;
  t.dir("top/sub");
  t.file("top/sub/f.txt", 1);
  t.dir("Top.app/Contents");
  t.file("Top.app/Contents/x", 1);
  t.file("plain.txt", 4);
  t.link("link", t.path("top"));

  struct Case {
    std::string root;  // as passed
    std::set<std::string> want;
  } cases[] = {
      // Cleaned: trailing slash, "." and ".." elements.
      {t.root() + "//top/./sub/../sub/", {t.path("top/sub"), t.path("top/sub/f.txt")}},
      // A root named *.app is walked like any folder.
      {t.path("Top.app"), {t.path("Top.app"), t.path("Top.app/Contents"), t.path("Top.app/Contents/x")}},
      // A file or a link (even to a folder) is the only entry visited.
      {t.path("plain.txt"), {t.path("plain.txt")}},
      {t.path("link"), {t.path("link")}},
  };
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    base::Error err = scanner->Scan(c.root, true);
    ASSERT_TRUE(err.ok()) << err.message();
    expectExactly(*idx, c.want);
    EXPECT_EQ(scanner->Stats().rootPath, c.root);
    EXPECT_EQ(scanner->Stats().scanned, static_cast<int64_t>(c.want.size()));
  }
}

TEST(ScannerTest, DeepTreesAreWalkedWhole) {
  Tree t;
  std::set<std::string> want{t.root()};
  std::string rel;
  for (int depth = 0; depth < 150; ++depth) {
    rel += (depth ? "/d" : "d") + std::to_string(depth);
    want.insert(t.dir(rel));
    want.insert(t.file(rel + "/f", 1));
  }
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  // Fewer descriptors than the tree has levels: the walk must not hold one per level.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 120;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  base::Error err = scanner->Scan(t.root(), true);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(err.ok()) << err.message();
  expectExactly(*idx, want);
  EXPECT_EQ(scanner->Stats().currentPath, t.path(rel));
}

TEST(ScannerTest, InvalidRootAndClearFlag) {
  Tree t;
  t.dir("one");
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  ASSERT_TRUE(scanner->Scan(t.path("one"), true).ok());
  EXPECT_EQ(scanner->Stats().currentPath, t.path("one"));

  // clear false keeps what the index holds.
  idx->AddOrUpdate(NewFileRecord("/kept", 1, 1, 1, false));
  ASSERT_TRUE(scanner->Scan(t.path("one"), false).ok());
  EXPECT_TRUE(idx->Get("/kept"));
  EXPECT_EQ(idx->Count(), 2);

  const std::string missing = t.path("missing/./x/");
  base::Error err = scanner->Scan(missing, true);
  EXPECT_EQ(err.message(), "invalid root path: stat " + t.path("missing/x") + ": " + std::strerror(ENOENT));
  EXPECT_TRUE(err.cause().IsNotExist());
  EXPECT_EQ(idx->Count(), 0);  // cleared before the root was read
  ScannerStats st = scanner->Stats();
  EXPECT_EQ(st.scanned, 0);
  EXPECT_EQ(st.bytes, 0);
  EXPECT_FALSE(st.isScanning);
  EXPECT_EQ(st.rootPath, missing);
  // The failed scan never entered a root: the previous scan's folder still shows.
  EXPECT_EQ(st.currentPath, t.path("one"));
}

// Runs fn on a thread that, when the process runs as root, lacks the capabilities that bypass
// file permissions (capabilities are per thread), so permission errors happen as for any user.
// Returns false when permissions cannot be made to apply.
bool runWithoutPermissionBypass(const std::function<void()>& fn, const std::string& lockedDir) {
  bool applies = false;
  std::thread th([&] {
    if (::geteuid() == 0) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &hdr, data) != 0) return;
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      if (::syscall(SYS_capset, &hdr, data) != 0) return;
    }
    DIR* d = ::opendir(lockedDir.c_str());
    if (d) {
      ::closedir(d);
      return;
    }
    applies = true;
    fn();
  });
  th.join();
  return applies;
}

TEST(ScannerTest, PermissionErrorsKeepTheFolderAndSkipItsContents) {
  Tree t;
  std::set<std::string> want{t.root()};
  want.insert(t.dir("locked"));  // cannot be listed: its own record only
  t.file("locked/secret", 1);
  t.dir("locked/deeper");
  want.insert(t.dir("noexec"));  // listed, but its entries' status cannot be read
  t.file("noexec/f", 1);
  t.dir("noexec/sub");
  t.file("noexec/sub/g", 1);
  want.insert(t.dir("open"));
  want.insert(t.file("open/ok", 1));
  t.lock("locked", 0);
  t.lock("noexec", 0444);

  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  base::Error err;
  if (!runWithoutPermissionBypass([&] { err = scanner->Scan(t.root(), true); }, t.path("locked"))) {
    GTEST_SKIP() << "file permissions do not apply to this process";
  }
  ASSERT_TRUE(err.ok()) << err.message();
  expectExactly(*idx, want);
  EXPECT_EQ(scanner->Stats().scanned, static_cast<int64_t>(want.size()));
  // The folder entered last is one of those the walk entered (a folder whose entries' status
  // cannot be read is still entered).
  const std::set<std::string> entered{t.root(), t.path("locked"), t.path("noexec"), t.path("noexec/sub"), t.path("open")};
  EXPECT_TRUE(entered.count(scanner->Stats().currentPath)) << scanner->Stats().currentPath;
}

// The walk runs on a second thread only so that the test can stop it once it has passed "/tmp";
// what is checked is the whole-volume rule, not the threads.
TEST(ScannerTest, WholeVolumeLeavesOutSystemFolders) {
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  base::Error err;
  std::atomic<bool> done{false};
  // "/." is the whole volume too. The walk is stopped once it has passed "/tmp".
  std::thread t([&] {
    err = scanner->Scan("/.", true);
    done = true;
  });
  vztest::WaitUntil([&] { return done || scanner->Stats().currentPath >= "/tmp"; }, std::chrono::seconds(120));
  scanner->Stop();
  t.join();
  EXPECT_TRUE(err.ok() || err.message() == "context canceled") << err.message();

  RecordPtr root = idx->Get("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsDir());
  EXPECT_EQ(root->Name(), "/");
  EXPECT_TRUE(!fs::is_directory(fs::symlink_status("/tmp")) || idx->Get("/tmp"));
  EXPECT_TRUE(!fs::is_directory(fs::symlink_status("/home")) || idx->Get("/home"));
  for (const RecordPtr& r : *idx->snapshot()) {
    std::string_view p = r->Path();
    for (std::string_view skipped : {"/dev", "/proc", "/sys", "/run", "/net", "/media", "/mnt"}) {
      EXPECT_FALSE(p == skipped || (p.starts_with(skipped) && p[skipped.size()] == '/')) << p;
    }
  }
}

}  // namespace
}  // namespace engine
