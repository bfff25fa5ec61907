#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "engine/content/content.h"
#include "engine/live/event_stream.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "support/fake_content.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/watcher_peer.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vztest::FakeContent;
using vztest::WaitUntil;

using vztest::AppendFile;

int countEntries(const char* dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Collects the events of a stream.
class EventLog {
 public:
  std::function<void(const char*, uint32_t)> Callback() {
    return [this](const char* p, uint32_t) {
      std::lock_guard lock(mu_);
      paths_.emplace_back(p);
    };
  }
  bool Has(const std::string& p) const {
    std::lock_guard lock(mu_);
    return std::find(paths_.begin(), paths_.end(), p) != paths_.end();
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

// The index's keys at and below root beside the disk's entries there (links not followed, ".git"
// folders and the insides of "*.app" folders left out as the walks leave them); empty when equal.
std::string differenceFromDisk(const Index& index, const std::string& root) {
  std::set<std::string> disk{root}, indexed;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    const bool dir = it->is_directory() && !it->is_symlink();
    if (dir && name == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    disk.insert(it->path().string());
    if (dir && name.ends_with(".app")) it.disable_recursion_pending();
  }
  for (const RecordPtr& r : *index.snapshot()) {
    if (r->Path() == root || r->Path().starts_with(root + "/")) indexed.emplace(r->Path());
  }
  std::string out;
  for (const auto& d : disk)
    if (!indexed.count(d)) out += "missing " + d + "\n";
  for (const auto& i : indexed)
    if (!disk.count(i)) out += "stale " + i + "\n";
  return out.size() > 2000 ? out.substr(0, 2000) + "..." : out;
}

// Collects the watcher's repair lines. The sink shares the lines with this object, so a watcher
// that outlives it (stopped only at the test's tear-down) still writes somewhere that exists.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [lines = lines_](const std::string& line) {
      std::lock_guard lock(lines->mu);
      lines->all.push_back(line);
    };
  }
  std::string All() const {
    std::lock_guard lock(lines_->mu);
    std::string out;
    for (const auto& l : lines_->all) out += l + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

class WatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { watcher_.reset(); }
  // Starts the watcher on dir_ and waits until every folder is watched.
  void start(const std::string& path = "") {
    ASSERT_FALSE(watcher_->Start(path.empty() ? dir_ : path));
    ASSERT_TRUE(WatcherTestPeer::WaitStreamReady(*watcher_, 10s));
  }
  bool present(const std::string& p) const { return bool(index_.Get(p)); }
  bool waitPresent(const std::string& p) {
    return WaitUntil([&] { return present(p); });
  }
  bool waitGone(const std::string& p) {
    return WaitUntil([&] { return !present(p); });
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

  vztest::TempDir dirOwner_{"vz-watch"}, outsideOwner_{"vz-watch"};
  std::string dir_ = dirOwner_.path(), outside_ = outsideOwner_.path();
  std::shared_ptr<FakeContent> content_ = std::make_shared<FakeContent>(true);
  Index index_{content_};
  std::unique_ptr<Watcher> watcher_ = NewWatcher(index_);
};

TEST_F(WatcherTest, FileCreateModifyDelete) {
  start();
  AppendFile(p("a.txt"), "hello");
  ASSERT_TRUE(WaitUntil([&] { auto r = index_.Get(p("a.txt")); return r && r->Size() == 5; }));
  EXPECT_EQ(index_.Get(p("a.txt"))->Ext(), "txt");
  EXPECT_TRUE(WaitUntil([&] { return content_->Indexed(p("a.txt")); }));

  AppendFile(p("a.txt"), " world");
  EXPECT_TRUE(WaitUntil([&] { auto r = index_.Get(p("a.txt")); return r && r->Size() == 11; }));

  fs::remove(p("a.txt"));
  EXPECT_TRUE(waitGone(p("a.txt")));
  EXPECT_TRUE(WaitUntil([&] { return content_->Removed(p("a.txt")); }));

  WatcherStats st = watcher_->Stats();
  EXPECT_TRUE(st.isWatching);
  EXPECT_EQ(st.watchedPath, dir_);
  EXPECT_GT(st.eventsHandled, 0);
  ASSERT_TRUE(st.lastEventTime.has_value());
  EXPECT_LE(*st.lastEventTime, std::chrono::system_clock::now());
}

// Below the root "." the scanner writes bare names ("a.txt"); events and walks must give the same
// keys, or deletions would miss their records and changes would add "./a.txt" twins.
TEST_F(WatcherTest, RootDotKeepsTheScannersPaths) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  AppendFile("a.txt", "a");
  index_.AddOrUpdate(ExtractRecord("a.txt").value);
  start(".");
  AppendFile("b.txt", "b");
  fs::create_directories("d/e");
  AppendFile("d/e/f.txt", "f");
  fs::remove("a.txt");
  EXPECT_TRUE(waitPresent("b.txt"));
  EXPECT_TRUE(waitPresent("d/e/f.txt"));
  EXPECT_TRUE(waitGone("a.txt"));
  watcher_->Stop();
  fs::current_path(before);
  EXPECT_FALSE(present("./b.txt"));
  EXPECT_FALSE(present("./d/e/f.txt"));
  EXPECT_EQ(index_.Count(), 4) << "b.txt, d, d/e and d/e/f.txt";
}

TEST_F(WatcherTest, RenameFileAndFolder) {
  fs::create_directories(p("d/sub"));
  AppendFile(p("d/sub/f.md"), "x");
  AppendFile(p("old.txt"), "x");
  start();
  // A start reports nothing from before it; the tree reaches the index through an event.
  AppendFile(p("d/touch"), "");
  ASSERT_TRUE(waitPresent(p("d/touch")));

  fs::rename(p("old.txt"), p("new.TXT"));
  ASSERT_TRUE(waitPresent(p("new.TXT")));
  EXPECT_EQ(index_.Get(p("new.TXT"))->Ext(), "txt");

  AppendFile(p("d/sub/f2"), "");  // indexed through d/sub's own watch
  ASSERT_TRUE(waitPresent(p("d/sub/f2")));
  fs::rename(p("d"), p("e"));
  ASSERT_TRUE(waitPresent(p("e/sub/f.md")));
  EXPECT_TRUE(present(p("e")));
  EXPECT_TRUE(present(p("e/sub/f2")));
  EXPECT_TRUE(waitGone(p("d")));
  EXPECT_TRUE(waitGone(p("d/sub/f2")));
  EXPECT_FALSE(present(p("old.txt")));

  // The moved folder's watches follow it: a new file there is reported under the new name.
  AppendFile(p("e/sub/later"), "");
  EXPECT_TRUE(waitPresent(p("e/sub/later")));
  EXPECT_FALSE(present(p("d/sub/later")));
}

TEST_F(WatcherTest, NestedCreationAndTreesMovedIn) {
  start();
  fs::create_directories(p("a/b/c"));
  AppendFile(p("a/b/c/f"), "1");
  ASSERT_TRUE(waitPresent(p("a/b/c/f")));
  EXPECT_TRUE(present(p("a")) && present(p("a/b")) && present(p("a/b/c")));
  // The new folders are watched: later changes deep inside are seen.
  AppendFile(p("a/b/c/g"), "1");
  EXPECT_TRUE(waitPresent(p("a/b/c/g")));

  // A tree built elsewhere and moved in, with a bundle and a .git folder inside it.
  const std::string t = outside_ + "/tree";
  fs::create_directories(t + "/x/y");
  fs::create_directories(t + "/Tool.app/Contents/MacOS");
  fs::create_directories(t + "/.git/objects");
  AppendFile(t + "/x/y/deep.c", "int x;");
  AppendFile(t + "/Tool.app/Contents/MacOS/tool", "");
  AppendFile(t + "/.git/HEAD", "ref");
  fs::rename(t, p("tree"));
  ASSERT_TRUE(waitPresent(p("tree/x/y/deep.c")));
  EXPECT_TRUE(present(p("tree/x/y")));
  EXPECT_TRUE(present(p("tree/Tool.app")));
  EXPECT_TRUE(index_.Get(p("tree/Tool.app"))->IsDir());
  // Events are handled in order: once the sentinel is in, the walk of the tree is done.
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(p("tree/Tool.app/Contents")));
  EXPECT_FALSE(present(p("tree/.git")));
  EXPECT_FALSE(present(p("tree/.git/HEAD")));
  // Files that arrive with a folder reach the content index as single new files do.
  EXPECT_TRUE(content_->Indexed(p("tree/x/y/deep.c")));
  EXPECT_FALSE(content_->Indexed(p("tree/x/y")));

  // An event for a path inside a bundle or a .git folder adds that path.
  AppendFile(p("tree/.git/index"), "");
  AppendFile(p("tree/Tool.app/Contents/Info.plist"), "");
  EXPECT_TRUE(waitPresent(p("tree/.git/index")));
  EXPECT_TRUE(waitPresent(p("tree/Tool.app/Contents/Info.plist")));
}

// Two folders swapped through a third name, and a folder moved in over one that was there: the
// walk of each folder that arrives leaves the index equal to the disk, with no records of the
// files the folder held under its old name.
TEST_F(WatcherTest, SwappedFoldersLeaveNoGhosts) {
  fs::create_directories(p("A/inner"));
  fs::create_directories(p("B"));
  AppendFile(p("A/only-a"), "");
  AppendFile(p("A/inner/deep-a"), "");
  AppendFile(p("B/only-b"), "");
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);  // brings the existing tree in through a walk
  ASSERT_TRUE(waitPresent(p("A/inner/deep-a")));
  for (int round = 0; round < 3; ++round) {
    fs::rename(p("A"), p("T"));
    fs::rename(p("B"), p("A"));
    fs::rename(p("T"), p("B"));
    AppendFile(p("sentinel" + std::to_string(round)), "");
    ASSERT_TRUE(waitPresent(p("sentinel" + std::to_string(round))));
    ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
    EXPECT_EQ(differenceFromDisk(index_, dir_), "") << "round " << round;
  }
  // A folder from outside takes the place of one that is moved away in the same breath.
  fs::create_directories(outside_ + "/C");
  AppendFile(outside_ + "/C/only-c", "");
  fs::rename(p("A"), outside_ + "/A-away");
  fs::rename(outside_ + "/C", p("A"));
  AppendFile(p("sentinel-c"), "");
  ASSERT_TRUE(waitPresent(p("sentinel-c")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
}

// A new folder whose parent is renamed right after it is made: the folder is watched where it
// ended up, so files made in it later are found (and its new tree, folders below it included).
TEST_F(WatcherTest, NewFolderWhoseParentIsRenamedAtOnceIsWatched) {
  constexpr int kRounds = 20;
  auto name = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };
  for (int i = 0; i < kRounds; ++i) fs::create_directories(p(name("P", i)));
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);  // brings the existing tree in through a walk
  for (int i = 0; i < kRounds; ++i) {
    fs::create_directories(p(name("P", i) + (i % 2 ? "/X/Y" : "/X")));
    fs::rename(p(name("P", i)), p(name("Q", i)));
    AppendFile(p(name("Q", i) + "/X/late.txt"), "");
  }
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
  for (int i = 0; i < kRounds; ++i) {
    const std::string x = p(name("Q", i) + (i % 2 ? "/X/Y" : "/X"));
    AppendFile(x + "/later.txt", "");
    EXPECT_TRUE(waitPresent(x + "/later.txt")) << x;
  }
  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
}

// Folders whose paths are longer than PATH_MAX are watched and walked through folder handles:
// a file made there later is indexed, and one removed goes.
TEST_F(WatcherTest, PathsLongerThanPathMaxAreKeptCurrent) {
  // Twenty folders of 250 bytes each, made one inside the other through handles.
  std::string deep = dir_;
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string(249, 'a' + i % 26) + std::to_string(i % 10);
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + name;
  }
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  auto touch = [&](const char* name) { ::close(::openat(fd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); };
  touch("before");
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);  // brings the existing tree in through a walk
  EXPECT_TRUE(waitPresent(deep + "/before"));
  touch("after");
  EXPECT_TRUE(waitPresent(deep + "/after"));
  ASSERT_EQ(::unlinkat(fd, "before", 0), 0);
  EXPECT_TRUE(waitGone(deep + "/before"));
  ::close(fd);
  // The tree is removed from its top, whose path is short.
  fs::remove_all(p(std::string(249, 'a') + "0"));
  EXPECT_TRUE(waitGone(deep + "/after"));
}

TEST_F(WatcherTest, AppBundleIsOneRecord) {
  start();
  const std::string b = outside_ + "/Calc.app";
  fs::create_directories(b + "/Contents/Resources");
  AppendFile(b + "/Contents/Info.plist", "");
  fs::rename(b, p("Calc.app"));
  ASSERT_TRUE(waitPresent(p("Calc.app")));
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(p("Calc.app/Contents")));
  EXPECT_FALSE(present(p("Calc.app/Contents/Info.plist")));
  EXPECT_EQ(index_.Get(p("Calc.app"))->Ext(), "");
}

TEST_F(WatcherTest, DeletingAFolderRemovesItsSubtree) {
  fs::create_directories(p("gone/inner"));
  start();
  // Written once the folder is watched, so the file's own event re-reads its content.
  AppendFile(p("gone/inner/doc.txt"), "words");
  ASSERT_TRUE(waitPresent(p("gone/inner/doc.txt")));
  ASSERT_TRUE(WaitUntil([&] { return content_->Indexed(p("gone/inner/doc.txt")); }));
  AppendFile(p("gone-sibling"), "");
  fs::remove_all(p("gone"));
  EXPECT_TRUE(waitGone(p("gone")));
  EXPECT_TRUE(waitGone(p("gone/inner")));
  EXPECT_TRUE(waitGone(p("gone/inner/doc.txt")));
  EXPECT_TRUE(WaitUntil([&] { return content_->Removed(p("gone")); }));
  EXPECT_TRUE(present(p("gone-sibling")));
}

TEST_F(WatcherTest, FolderMovedOutIsNoLongerReported) {
  fs::create_directories(p("m/n"));
  start();
  auto before = WatcherTestPeer::StreamInfo(*watcher_)->watches;
  EXPECT_EQ(before, 3);
  fs::rename(p("m"), outside_ + "/m");
  ASSERT_TRUE(WaitUntil([&] { return WatcherTestPeer::StreamInfo(*watcher_)->watches == 1; }));
  AppendFile(outside_ + "/m/n/late", "");
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(p("m/n/late")));
  EXPECT_FALSE(present(outside_ + "/m/n/late"));
}

TEST_F(WatcherTest, FullQueueDropsEventsAndTheTaskCarriesOn) {
  start();
  WatcherTestPeer::HoldEvents(*watcher_, true);
  int64_t handled = watcher_->Stats().eventsHandled;
  for (int i = 0; i < 10001; ++i) {
    WatcherTestPeer::Inject(*watcher_, p("q" + std::to_string(i)));
  }
  EXPECT_EQ(WatcherTestPeer::QueueLength(*watcher_), 10000u);
  EXPECT_EQ(WatcherTestPeer::Dropped(*watcher_), 1);
  EXPECT_EQ(watcher_->Stats().eventsHandled, handled);
  WatcherTestPeer::HoldEvents(*watcher_, false);
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Stats().eventsHandled >= handled + 10000; }));
  EXPECT_EQ(WatcherTestPeer::QueueLength(*watcher_), 0u);
  AppendFile(p("after"), "");
  EXPECT_TRUE(waitPresent(p("after")));
}

// The kernel's queue overflows while the stream's reader is held: the root is compared with the
// disk, which brings every lost file in and takes a deleted folder out, and a folder renamed
// among the lost events is watched under its new name.
TEST_F(WatcherTest, KernelQueueOverflowIsRecoveredByAWalkOfTheRoot) {
  int maxQueued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued <= 0 || maxQueued > 100000) GTEST_SKIP() << "kernel queue too large to fill: " << maxQueued;
  fs::create_directories(p("m/s"));
  fs::create_directories(p("del/inner"));
  for (int i = 0; i < 30; ++i) AppendFile(p("del/inner/x" + std::to_string(i)), "x");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool atGate = false, open = false;
  EventStreamOptions o;
  o.fanotify = FanotifyUse::Never;
  o.callback = [&](const char* path, uint32_t) {
    if (path == p("gate")) {
      std::unique_lock lock(gateMu);
      atGate = true;
      gateCv.notify_all();
      gateCv.wait(lock, [&] { return open; });
    }
  };
  WatcherTestPeer::SetStreamOptions(*watcher_, o);
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);
  ASSERT_TRUE(waitPresent(p("del/inner/x29")));
  AppendFile(p("gate"), "");
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return atGate; }));
  }
  const int files = maxQueued + 100;
  for (int i = 0; i < files; ++i) std::ofstream(p("o" + std::to_string(i)));
  fs::remove_all(p("del"));  // the kernel queue is full: only the repair can take it out
  fs::rename(p("m"), p("m2"));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return present(p("o" + std::to_string(files - 1))) && present(p("m2/s")); }));
  EXPECT_GE(WatcherTestPeer::StreamInfo(*watcher_)->overflows, 1);
  EXPECT_TRUE(present(p("o0")));
  AppendFile(p("m2/s/x"), "");
  EXPECT_TRUE(waitPresent(p("m2/s/x")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 30s));
  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
}

TEST_F(WatcherTest, StopAbandonsQueuedEvents) {
  start();
  AppendFile(p("keep"), "");
  ASSERT_TRUE(waitPresent(p("keep")));
  WatcherTestPeer::HoldEvents(*watcher_, true);
  int64_t handled = watcher_->Stats().eventsHandled;
  fs::remove(p("keep"));
  for (int i = 0; i < 5; ++i) WatcherTestPeer::Inject(*watcher_, p("keep"));
  watcher_->Stop();
  EXPECT_FALSE(watcher_->Stats().isWatching);
  size_t queued = WatcherTestPeer::QueueLength(*watcher_);
  EXPECT_GE(queued, 5u);
  WatcherTestPeer::HoldEvents(*watcher_, false);
  ASSERT_TRUE(WaitUntil([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 0; }));
  EXPECT_EQ(watcher_->Stats().eventsHandled, handled);
  EXPECT_TRUE(present(p("keep")));
  watcher_->Stop();  // harmless when stopped
}

TEST_F(WatcherTest, StartTwiceKeepsOnlyTheSecondRun) {
  const std::string other = outside_;
  start(other);
  start();
  EXPECT_EQ(watcher_->Stats().watchedPath, dir_);
  EXPECT_TRUE(WaitUntil([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 1; }));
  AppendFile(other + "/first-run", "");
  AppendFile(p("second-run"), "");
  ASSERT_TRUE(waitPresent(p("second-run")));
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(other + "/first-run"));
}

TEST_F(WatcherTest, NoStreamIsInvalidArgument) {
  base::Error err = watcher_->Start(dir_ + "/missing/./x/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid argument");
  WatcherStats st = watcher_->Stats();
  EXPECT_FALSE(st.isWatching);
  EXPECT_EQ(st.watchedPath, dir_ + "/missing/x");
  EXPECT_EQ(WatcherTestPeer::LiveTasks(*watcher_), 0u);
  // A later start on a good path works.
  start();
  AppendFile(p("ok"), "");
  EXPECT_TRUE(waitPresent(p("ok")));
}

TEST_F(WatcherTest, ThousandStartStopCyclesLeakNothing) {
  fs::create_directories(p("s1/s2"));
  auto threads = [] { return countEntries("/proc/self/task"); };
  auto fds = [] { return countEntries("/proc/self/fd"); };
  const int fds0 = fds();
  const int threads0 = threads();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(watcher_->Start(dir_)) << i;
    if (i % 2) watcher_->Stop();  // the other half are stopped by the next Start
  }
  watcher_->Stop();
  EXPECT_TRUE(WaitUntil([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 0; }));
  EXPECT_EQ(fds(), fds0);
  // Tasks that have ended are joined at the next start; the watcher itself joins the rest.
  watcher_.reset();
  EXPECT_TRUE(WaitUntil([&] { return threads() == threads0; })) << threads() << " vs " << threads0;
}

// ---------------------------------------------------------------------------------------------
// Nothing lost for good: repairs after lost events, scans, permissions, own files, content.

// The own queue fills while the task is held: the events of a folder deleted and of a tree
// created meanwhile are dropped, and the repair walk afterwards removes the one and adds the
// other.
TEST_F(WatcherTest, FullQueueIsRepairedWithRemovalsAndAdditions) {
  fs::create_directories(p("gone/deep"));
  for (int i = 0; i < 50; ++i) AppendFile(p("gone/deep/f" + std::to_string(i)), "x");
  AppendFile(p("stay"), "");
  EventLog seen;
  WatcherTestPeer::SetStreamOptions(*watcher_, EventStreamOptions{.fanotify = FanotifyUse::Never, .callback = seen.Callback()});
  LogLines log;
  watcher_->SetLog(log.Sink());
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);  // brings the existing tree in through a walk
  ASSERT_TRUE(waitPresent(p("gone/deep/f49")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));

  WatcherTestPeer::HoldEvents(*watcher_, true);
  for (int i = 0; i < 10000; ++i) WatcherTestPeer::Inject(*watcher_, p("filler"));
  fs::remove_all(p("gone"));
  fs::create_directories(p("fresh/sub"));
  AppendFile(p("fresh/sub/new.txt"), "new");
  AppendFile(p("last"), "");
  ASSERT_TRUE(WaitUntil([&] { return seen.Has(p("last")); }));
  EXPECT_GT(WatcherTestPeer::Dropped(*watcher_), 50);
  WatcherTestPeer::HoldEvents(*watcher_, false);
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 30s));

  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
  EXPECT_FALSE(present(p("gone/deep/f0")));
  EXPECT_TRUE(present(p("fresh/sub/new.txt")));
  EXPECT_TRUE(content_->Indexed(p("fresh/sub/new.txt")));
  EXPECT_TRUE(content_->Removed(p("gone/deep/f7")));
  EXPECT_GE(watcher_->Stats().repairs, 1);
  const std::string lines = log.All();
  EXPECT_NE(lines.find("the event queue was full"), std::string::npos) << lines;
  EXPECT_NE(lines.find("52 removed"), std::string::npos) << lines;  // gone, gone/deep, 50 files
}

// Events dropped alternately in two folders, far more often than the list of lost folders
// holds: the repair walks those two folders, not the root.
TEST_F(WatcherTest, DropsAlternatingBetweenTwoFoldersRepairThoseFolders) {
  fs::create_directories(p("a"));
  fs::create_directories(p("b"));
  AppendFile(p("a/x"), "");
  AppendFile(p("b/y"), "");
  WatcherTestPeer::SetStreamOptions(*watcher_, EventStreamOptions{.fanotify = FanotifyUse::Never});
  LogLines log;
  watcher_->SetLog(log.Sink());
  start();
  WatcherTestPeer::HoldEvents(*watcher_, true);
  for (int i = 0; i < 10000; ++i) WatcherTestPeer::Inject(*watcher_, p("filler"));
  for (int i = 0; i < 3000; ++i) WatcherTestPeer::Inject(*watcher_, p(i % 2 ? "a/x" : "b/y"));
  EXPECT_EQ(WatcherTestPeer::Dropped(*watcher_), 3000);
  WatcherTestPeer::HoldEvents(*watcher_, false);
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 30s));
  const std::string lines = log.All();
  EXPECT_NE(lines.find("below 2 folders (" + p("a") + ", ...)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("below " + dir_ + " after"), std::string::npos) << lines;
  EXPECT_TRUE(present(p("a/x")));
  EXPECT_TRUE(present(p("b/y")));
}

// Resident memory of this process now and at its peak (VmRSS, VmHWM), in bytes; 0 when unknown.
std::pair<int64_t, int64_t> residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  int64_t now = 0, peak = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stoll(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stoll(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// A repair of the root of a 300,000-entry tree, a third of whose files changed unseen: neither
// while it runs nor once it is done does the process hold more than half as much memory again
// as before it (the walk streams compact entries; it does not build a record for each entry of
// the tree before it hands them over).
TEST_F(WatcherTest, RepairOfALargeRootStaysSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
#endif
  constexpr int kFolders = 300, kFiles = 1000;
  auto file = [&](int d, int f) { return p("d" + std::to_string(d) + "/file-" + std::to_string(f)); };
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directory(p("d" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f) ::close(::open(file(d, f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  Index index(nullptr);
  NewScanner(index)->Scan(dir_, false);
  ASSERT_GE(index.Count(), kFolders * kFiles);
  auto watcher = NewWatcher(index);
  LogLines log;
  watcher->SetLog(log.Sink());
  WatcherTestPeer::SetStreamOptions(*watcher, EventStreamOptions{.fanotify = FanotifyUse::Never});
  ASSERT_FALSE(watcher->Start(dir_));
  ASSERT_TRUE(watcher->WaitReady(60s));
  // The peak is measured from here.
  const bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
  const auto [before, peak0] = residentBytes();
  // Events held and a full queue: the changes below go unseen, and the root is repaired.
  WatcherTestPeer::HoldEvents(*watcher, true);
  for (int i = 0; i < 10000; ++i) WatcherTestPeer::Inject(*watcher, p("filler"));
  const timespec later[2] = {{1000000000, 0}, {1000000000, 0}};
  for (int d = 0; d < kFolders; d += 3) {
    for (int f = 0; f < kFiles; ++f) ::utimensat(AT_FDCWD, file(d, f).c_str(), later, 0);
  }
  WatcherTestPeer::Inject(*watcher, p("one-too-many"));
  WatcherTestPeer::HoldEvents(*watcher, false);
  ASSERT_TRUE(WaitUntil([&] { return log.All().find("below " + dir_ + " after") != std::string::npos; }, 120s));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher, 60s));
  const auto [after, peak] = residentBytes();
  EXPECT_EQ(index.Get(file(0, 0))->ModifiedAt(), 1000000000);
  EXPECT_LT(after, before + before / 2) << "before " << before / 1024 << " KiB, after " << after / 1024 << " KiB";
  if (peakReset) {
    EXPECT_LT(peak, before + before / 2) << "before " << before / 1024 << " KiB, peak " << peak / 1024 << " KiB";
  }
  watcher.reset();
}

// Files created and deleted, and a folder renamed, while a scan of the tree runs: once the scan
// and the events after it are done, the index is exactly the disk.
TEST_F(WatcherTest, ChangesDuringTheScanWinOverWhatTheScanRead) {
  constexpr int kFolders = 40, kFiles = 1000;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = p("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFiles; ++f) std::ofstream(folder + "/f" + std::to_string(f));
  }
  auto scanner = NewScanner(index_);
  WatcherTestPeer::SetStreamOptions(*watcher_, EventStreamOptions{.fanotify = FanotifyUse::Never});
  ASSERT_FALSE(watcher_->Start(dir_));  // the scan itself waits for the watches
  std::atomic<bool> scanDone{false};
  std::thread changer([&] {
    while (!scanner->IsScanning() && !scanDone) std::this_thread::yield();
    // Each folder in turn: some files go, some come, while the scan walks the tree.
    for (int d = 0; d < kFolders && !scanDone; ++d) {
      const std::string folder = p("d" + std::to_string(d));
      for (int f = 0; f < kFiles; f += 7) fs::remove(folder + "/f" + std::to_string(f));
      for (int f = 0; f < 20; ++f) std::ofstream(folder + "/n" + std::to_string(f));
      if (d % 10 == 5) fs::rename(folder, folder + "-renamed");
    }
  });
  base::Error err = ScanWhileWatching(*scanner, *watcher_, dir_, true, 10s);
  scanDone = true;
  changer.join();
  EXPECT_FALSE(err) << err.message();
  // The sentinel comes after the paths the scan's changes left to look at again (slow under
  // the thread checker).
  AppendFile(p("sentinel"), "");
  ASSERT_TRUE(WaitUntil([&] { return present(p("sentinel")); }, 120s));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 120s));
  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
}

// Runs argv (found on PATH) with its output thrown away; the exit status, or -1.
int runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder the user cannot read gets no watch; when it becomes readable its files come in and
// later changes inside it are seen. Root reads every folder, so this part runs as the
// unprivileged user "nobody", in a fresh copy of this test program (a forked copy could inherit
// locks held by other threads).
constexpr uid_t kNobody = 65534;
constexpr const char* kReadableDirVar = "VZ_WATCHER_READABLE_DIR";
constexpr int kCannotDropPrivileges = 77;

TEST_F(WatcherTest, FolderThatBecomesReadableIsWatchedAndWalked) {
  fs::create_directories(p("locked/inner"));
  AppendFile(p("locked/inner/old.txt"), "x");
  for (const auto& e : fs::recursive_directory_iterator(dir_)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(p("locked").c_str(), 0), 0);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WatcherAsNobody.FolderThatBecomesReadable";
  std::string var = std::string(kReadableDirVar) + "=" + dir_;
  char* argv[] = {self.data(), filter.data(), nullptr};
  char* envp[] = {var.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) << "the child hangs";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's output says which step failed";
}

// The child part of the test above; skipped when run on its own.
TEST(WatcherAsNobody, FolderThatBecomesReadable) {
  const char* dir = std::getenv(kReadableDirVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of FolderThatBecomesReadableIsWatchedAndWalked";
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0)
    std::_Exit(kCannotDropPrivileges);
  const std::string root = dir;
  if (DIR* d = ::opendir((root + "/locked").c_str())) {  // permissions are not enforced here
    ::closedir(d);
    std::_Exit(kCannotDropPrivileges);
  }
  Index index(nullptr);
  Watcher w(index);
  WatcherTestPeer::SetStreamOptions(w, EventStreamOptions{.fanotify = FanotifyUse::Never});
  ASSERT_FALSE(w.Start(root));
  ASSERT_TRUE(w.WaitReady(10s));
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0755), 0);
  EXPECT_TRUE(WaitUntil([&] { return bool(index.Get(root + "/locked/inner/old.txt")); })) << "the files never came in";
  AppendFile(root + "/locked/inner/later.txt", "y");
  EXPECT_TRUE(WaitUntil([&] { return bool(index.Get(root + "/locked/inner/later.txt")); })) << "no watch on it afterwards";
  w.Stop();
}

// Files whose birth time is 0 (as image tools write them) get their modification time as
// creation time, from the watcher's record and from the scanner alike. The image is a small
// ext4 file system with the birth times cleared, mounted read-only through a loop device.
TEST_F(WatcherTest, ZeroBirthTimeIsUnknown) {
  const std::string src = outside_ + "/src", img = outside_ + "/fs.img", mnt = outside_ + "/mnt";
  fs::create_directories(src + "/sub");
  AppendFile(src + "/a.txt", "a");
  AppendFile(src + "/sub/b.txt", "b");
  fs::create_directories(mnt);
  if (runTool({"mkfs.ext4", "-q", "-F", "-d", src, img, "4M"}) != 0) GTEST_SKIP() << "mkfs.ext4 cannot make the image";
  for (const char* item : {"/a.txt", "/sub", "/sub/b.txt"}) {
    ASSERT_EQ(runTool({"debugfs", "-w", "-R", std::string("set_inode_field ") + item + " crtime 0", img}), 0);
  }
  if (runTool({"mount", "-o", "loop,ro", img, mnt}) != 0) GTEST_SKIP() << "cannot loop-mount an image here";
  struct Unmount {
    std::string dir;
    ~Unmount() { runTool({"umount", dir}); }
  } unmount{mnt};

  for (const char* rel : {"/a.txt", "/sub", "/sub/b.txt"}) {
    auto r = ExtractRecord(mnt + rel);
    ASSERT_TRUE(r.ok()) << rel;
    EXPECT_GT(r.value->ModifiedAt(), 0) << rel;
    EXPECT_EQ(r.value->CreatedAt(), r.value->ModifiedAt()) << rel;
  }
  Index scanned(nullptr);
  ASSERT_FALSE(NewScanner(scanned)->Scan(mnt, true));
  for (const char* rel : {"/a.txt", "/sub", "/sub/b.txt"}) {
    RecordPtr r = scanned.Get(mnt + rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->CreatedAt(), r->ModifiedAt()) << rel;
  }
  // The root folder keeps the birth time the image gave it.
  EXPECT_GT(scanned.Get(mnt)->CreatedAt(), 0);
}

// Saving the index cache file inside the watched tree, and any temporary file beside it, changes
// nothing: the index stays saved and the files never enter it.
TEST_F(WatcherTest, OwnCacheFileIsNoChange) {
  fs::create_directories(p("cache"));
  AppendFile(p("marker"), "m");
  const std::string cache = p("cache/index.bin");
  watcher_->SetOwnFile(cache);
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);
  ASSERT_TRUE(waitPresent(p("marker")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
  ASSERT_FALSE(index_.SaveToFile(cache));
  ASSERT_FALSE(index_.IsDiskDirty());
  AppendFile(cache + ".tmp.1234", "temporary file of another save");
  fs::remove(cache + ".tmp.1234");
  ASSERT_FALSE(index_.SaveToFile(cache));
  // The marker's change of mode to the same mode is handled after the save's events, and changes
  // no record.
  const int64_t handled = watcher_->Stats().eventsHandled;
  ASSERT_EQ(::chmod(p("marker").c_str(), 0644), 0);
  ASSERT_TRUE(WaitUntil([&] { return watcher_->Stats().eventsHandled > handled; }));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
  EXPECT_FALSE(index_.IsDiskDirty());
  EXPECT_FALSE(present(cache));
  EXPECT_FALSE(present(cache + ".tmp.1234"));
  // A file whose name merely shares the folder is still a change.
  AppendFile(p("cache/other.bin"), "o");
  EXPECT_TRUE(waitPresent(p("cache/other.bin")));
}

// A folder of text files moved in (as a clone or an unpacked archive arrives): the real content
// index finds their words without a re-index.
TEST_F(WatcherTest, ContentOfAMovedInFolderIsSearchable) {
  auto content = NewContentIndexer();
  content->Configure(true, {dir_}, 2048);
  Index index(content);
  Watcher w(index);
  WatcherTestPeer::SetStreamOptions(w, EventStreamOptions{.fanotify = FanotifyUse::Never});
  ASSERT_FALSE(w.Start(dir_));
  ASSERT_TRUE(w.WaitReady(10s));
  const std::string tree = outside_ + "/repo";
  fs::create_directories(tree + "/src/deep");
  AppendFile(tree + "/README.md", "quixotic zebra notes");
  AppendFile(tree + "/src/deep/main.c", "int zebra_count = quixotic;");
  AppendFile(tree + "/src/deep/blob.bin", "quixotic");
  fs::rename(tree, p("repo"));
  // Written right after its folder is made, before any watch on it can be set.
  fs::create_directories(p("made/now"));
  AppendFile(p("made/now/quick.txt"), "quixotic quick");
  auto hits = [&] {
    std::set<std::string> out;
    for (const auto& m : content->SearchContent("quixotic", "", 0)) out.insert(m.Path);
    return out;
  };
  const std::set<std::string> want = {p("repo/README.md"), p("repo/src/deep/main.c"), p("made/now/quick.txt")};
  EXPECT_TRUE(WaitUntil([&] { return hits() == want; })) << hits().size();
  w.Stop();
}

// ---------------------------------------------------------------------------------------------
// The event stream on its own.

TEST_F(WatcherTest, StreamReportsBothNamesOfARenameAndNothingFromBefore) {
  AppendFile(p("before"), "");
  fs::create_directory(p("dir"));
  EventLog log;
  EventStreamOptions o;
  o.callback = log.Callback();
  o.fanotify = FanotifyUse::Never;
  auto s = start_fsevents(dir_.c_str(), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitReady(10s));
  fs::rename(p("before"), p("after"));
  fs::create_directory(p("dir/sub"));
  AppendFile(p("dir/f"), "x");
  // A new folder's own event comes once it is watched, possibly after the file's.
  ASSERT_TRUE(WaitUntil([&] { return log.Has(p("dir/f")) && log.Has(p("dir/sub")); }));
  EXPECT_TRUE(log.Has(p("before")));
  EXPECT_TRUE(log.Has(p("after")));
  auto paths = log.Paths();
  // In order: the rename before the folder's creation; nothing from before the start.
  auto at = [&](const std::string& x) { return std::find(paths.begin(), paths.end(), x) - paths.begin(); };
  EXPECT_LT(at(p("after")), at(p("dir/sub")));
  EXPECT_EQ(at(p("before")), 0);
  EXPECT_FALSE(s->Info().fanotify);
  stop_fsevents(std::move(s));
  stop_fsevents(nullptr);
  EXPECT_FALSE(start_fsevents((dir_ + "/nope").c_str(), o));
}

// A folder moved out of the tree and a new folder at its old name, both read from the kernel in
// one go: the new folder keeps its watch. The callback holds the reader thread on a gate event
// so that the moves pile up in the kernel queue and arrive in a single read.
TEST_F(WatcherTest, StreamWatchesAFolderThatTakesAMovedOutFoldersName) {
  fs::create_directories(p("a"));
  fs::create_directories(p("b/s"));
  fs::create_directories(p("c"));
  EventLog log;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool atGate = false, open = false;
  auto record = log.Callback();
  EventStreamOptions o;
  o.fanotify = FanotifyUse::Never;
  o.callback = [&](const char* path, uint32_t flags) {
    record(path, flags);
    if (path != p("gate")) return;
    std::unique_lock lock(gateMu);
    atGate = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
  };
  auto s = start_fsevents(dir_.c_str(), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitReady(10s));
  AppendFile(p("gate"), "");
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return atGate; }));
  }
  fs::rename(p("a"), outside_ + "/a");  // out of the tree
  fs::rename(p("b"), p("a"));           // another folder of the tree takes the name
  fs::rename(p("c"), outside_ + "/c");
  fs::create_directory(p("c"));  // a new folder takes the name
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  // "c" is reported twice: leaving (at once) and the new folder (once it is watched).
  ASSERT_TRUE(WaitUntil([&] {
    auto paths = log.Paths();
    return std::count(paths.begin(), paths.end(), p("c")) >= 2;
  }));
  AppendFile(p("a/s/f"), "");
  AppendFile(p("c/f"), "");
  EXPECT_TRUE(WaitUntil([&] { return log.Has(p("a/s/f")); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Has(p("c/f")); }));
  EXPECT_EQ(s->Info().watches, 4);  // the root, a, a/s and c
  stop_fsevents(std::move(s));
}

// A wait for the watches gives up as soon as its stop token asks, long before its time is up,
// and returns true once the set-up is done. The set-up is held inside its warning (the watch
// limit is reached) until the test lets it go.
TEST_F(WatcherTest, WaitReadyEndsWhenItsStopTokenAsks) {
  for (int i = 0; i < 3; ++i) fs::create_directories(p("f" + std::to_string(i)));
  std::mutex m;
  std::condition_variable cv;
  bool inWarning = false, release = false;
  auto letGo = [&] {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  };
  WatcherTestPeer::SetStreamOptions(
      *watcher_, EventStreamOptions{.maxUserWatches = 2,
                                    .fanotify = FanotifyUse::Never,
                                    .warn = [&](const std::string&) {
                                      std::unique_lock lock(m);
                                      inWarning = true;
                                      cv.notify_all();
                                      cv.wait(lock, [&] { return release; });
                                    }});
  ASSERT_FALSE(watcher_->Start(dir_));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inWarning; }));
  }
  std::stop_source cancel;
  std::atomic<bool> result{true};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread waiter([&] { result = watcher_->WaitReady(60s, cancel.get_token()); });
  cancel.request_stop();
  waiter.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(result);
  EXPECT_LT(waited, 10s);
  letGo();
  EXPECT_TRUE(watcher_->WaitReady(10s, std::stop_source().get_token()));
}

TEST_F(WatcherTest, StreamKeepsToHalfTheWatchLimit) {
  for (int i = 0; i < 20; ++i) fs::create_directories(p("f" + std::to_string(i)));
  EventLog log;
  std::vector<std::string> warnings;
  std::mutex wmu;
  EventStreamOptions o;
  o.callback = log.Callback();
  o.fanotify = FanotifyUse::Never;
  o.maxUserWatches = 10;
  o.unwatchedReadsPerSecond = 0;  // folders without a watch take freed ones only when looked at
  o.warn = [&](const std::string& line) {
    std::lock_guard lock(wmu);
    warnings.push_back(line);
  };
  auto s = start_fsevents(dir_.c_str(), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitReady(10s));
  EventStreamInfo info = s->Info();
  EXPECT_EQ(info.watches, 5);     // the root and four of the twenty folders
  EXPECT_EQ(info.unwatched, 16);  // the other sixteen
  {
    std::lock_guard lock(wmu);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Warning: "), std::string::npos);
    EXPECT_NE(warnings[0].find("max_user_watches = 10"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("16 folders"), std::string::npos) << warnings[0];
  }
  // What it has keeps working, and a new folder beyond the cap does not warn again.
  fs::create_directory(p("new"));
  AppendFile(p("top"), "");
  ASSERT_TRUE(WaitUntil([&] { return log.Has(p("top")); }));
  // "new" is set up on its own thread: it is counted among the unwatched once that is done, and
  // it must be, or it could take a watch that the deletions below give back.
  ASSERT_TRUE(WaitUntil([&] { return s->Info().unwatched == 17; })) << "unwatched: " << s->Info().unwatched;
  EXPECT_EQ(s->Info().watches, 5);
  // Deleted folders give their watches back, and later folders take them.
  for (int i = 0; i < 20; ++i) fs::remove_all(p("f" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return s->Info().watches == 1; })) << "watches: " << s->Info().watches;
  fs::create_directory(p("fresh"));
  ASSERT_TRUE(WaitUntil([&] { return s->Info().watches == 2; }));
  AppendFile(p("fresh/x"), "");
  EXPECT_TRUE(WaitUntil([&] { return log.Has(p("fresh/x")); }));
  std::lock_guard lock(wmu);
  EXPECT_EQ(warnings.size(), 1u);
}

// Beyond the watch limit: a new folder filled after it was set up, and files removed from it,
// reach the index through the timer that looks at folders without a watch; once a watch is
// freed, the folder takes it.
TEST_F(WatcherTest, FolderBeyondTheWatchLimitIsLookedAtAgain) {
  fs::create_directories(p("a"));
  LogLines log;
  watcher_->SetLog(log.Sink());
  WatcherTestPeer::SetStreamOptions(*watcher_, EventStreamOptions{.maxUserWatches = 4,  // the root and "a"
                                                                  .fanotify = FanotifyUse::Never,
                                                                  .warn = [](const std::string&) {}});
  start();
  WatcherTestPeer::Inject(*watcher_, dir_);
  fs::create_directories(p("big"));
  ASSERT_TRUE(WaitUntil([&] { return WatcherTestPeer::StreamInfo(*watcher_)->unwatched == 1; }));
  // Files, and a folder that is noticed only through the timer, made in it.
  for (int i = 0; i < 100; ++i) AppendFile(p("big/f" + std::to_string(i)), "");
  fs::create_directories(p("big/sub"));
  AppendFile(p("big/sub/deep"), "");
  ASSERT_TRUE(WaitUntil([&] { return WatcherTestPeer::StreamInfo(*watcher_)->unwatched == 2; }));
  AppendFile(p("big/sub/later"), "");
  EXPECT_TRUE(waitPresent(p("big/sub/later")));
  EXPECT_TRUE(waitPresent(p("big/f99")));
  EXPECT_TRUE(waitPresent(p("big/sub/deep")));
  for (int i = 0; i < 50; ++i) fs::remove(p("big/f" + std::to_string(i)));
  // The last one removed: a look at the folder may come between two removals, and the rest
  // are seen by the next.
  EXPECT_TRUE(waitGone(p("big/f49")));
  ASSERT_TRUE(WatcherTestPeer::WaitIdle(*watcher_, 10s));
  EXPECT_EQ(differenceFromDisk(index_, dir_), "");
  EXPECT_NE(log.All().find("a folder without a watch changed"), std::string::npos) << log.All();
  // "a" gives its watch back; one of the two folders without a watch takes it.
  fs::remove_all(p("a"));
  ASSERT_TRUE(WaitUntil([&] { return WatcherTestPeer::StreamInfo(*watcher_)->unwatched == 1; }));
  EXPECT_EQ(WatcherTestPeer::StreamInfo(*watcher_)->watches, 2);
}

TEST_F(WatcherTest, FanotifyOnATemporaryFolder) {
  EventLog log;
  EventStreamOptions o;
  o.callback = log.Callback();
  o.fanotify = FanotifyUse::Always;
  auto s = start_fsevents(dir_.c_str(), o);
  ASSERT_TRUE(s);
  if (!s->Info().fanotify) GTEST_SKIP() << "fanotify file-system marks are not permitted here";
  {
    // procfs has no file handles, so its mark is refused: inotify takes over without a word.
    EventStreamOptions refused = o;
    refused.warn = [](const std::string& line) { ADD_FAILURE() << line; };
    auto in = start_fsevents("/proc/sys/fs/inotify", refused);
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->Info().fanotify);
  }
  fs::create_directories(p("x/y"));
  AppendFile(p("x/y/f.txt"), "data");
  AppendFile(outside_ + "/elsewhere", "");
  fs::rename(p("x/y/f.txt"), p("x/g.txt"));
  ASSERT_TRUE(WaitUntil([&] { return log.Has(p("x/g.txt")); }));
  EXPECT_TRUE(log.Has(p("x")));
  EXPECT_TRUE(log.Has(p("x/y")));
  EXPECT_TRUE(log.Has(p("x/y/f.txt")));
  for (const auto& path : log.Paths()) {
    EXPECT_TRUE(path == dir_ || path.rfind(dir_ + "/", 0) == 0) << path;
  }
  stop_fsevents(std::move(s));

  // The watcher on a fanotify stream.
  WatcherTestPeer::SetStreamOptions(*watcher_, EventStreamOptions{.fanotify = FanotifyUse::Always});
  start();
  ASSERT_TRUE(WatcherTestPeer::StreamInfo(*watcher_)->fanotify);
  fs::create_directories(p("n1/n2/n3"));
  AppendFile(p("n1/n2/n3/leaf"), "");
  EXPECT_TRUE(waitPresent(p("n1/n2/n3/leaf")));
  fs::remove_all(p("n1"));
  EXPECT_TRUE(waitGone(p("n1/n2/n3/leaf")));
  EXPECT_TRUE(waitGone(p("n1")));
}

// A folder of another place of the same file system bind-mounted into the watched tree: its
// changes are reported under the tree's own path, through the mount they are seen at.
TEST_F(WatcherTest, FanotifyReportsChangesUnderABindMount) {
  fs::create_directories(outside_ + "/src/deep");
  fs::create_directories(p("bind"));
  if (runTool({"mount", "--bind", outside_ + "/src", p("bind")}) != 0) GTEST_SKIP() << "cannot bind-mount here";
  struct Unmount {
    std::string dir;
    ~Unmount() { runTool({"umount", dir}); }
  } unmount{p("bind")};
  EventLog log;
  EventStreamOptions o;
  o.callback = log.Callback();
  o.fanotify = FanotifyUse::Always;
  auto s = start_fsevents(dir_.c_str(), o);
  ASSERT_TRUE(s);
  if (!s->Info().fanotify) GTEST_SKIP() << "fanotify file-system marks are not permitted here";
  AppendFile(outside_ + "/src/deep/made-outside", "x");
  AppendFile(p("bind/deep/made-inside"), "x");
  AppendFile(p("after"), "");
  ASSERT_TRUE(WaitUntil([&] { return log.Has(p("after")); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Has(p("bind/deep/made-outside")) && log.Has(p("bind/deep/made-inside")); }));
  for (const auto& path : log.Paths()) EXPECT_TRUE(base::IsUnder(path, dir_)) << path;
  stop_fsevents(std::move(s));
}

TEST_F(WatcherTest, WholeVolumeRootUsesFanotify) {
  // A tiny watch limit keeps an inotify fallback from walking the whole disk.
  EventStreamOptions o;
  o.maxUserWatches = 4;
  o.warn = [](const std::string&) {};
  {
    EventLog log;
    o.callback = log.Callback();
    auto probe = start_fsevents("/", o);
    ASSERT_TRUE(probe);
    if (!probe->Info().fanotify) GTEST_SKIP() << "fanotify file-system marks are not permitted here";
  }
  o.callback = nullptr;
  WatcherTestPeer::SetStreamOptions(*watcher_, o);
  start("/");
  EXPECT_EQ(watcher_->Stats().watchedPath, "/");
  ASSERT_TRUE(WatcherTestPeer::StreamInfo(*watcher_)->fanotify);
  fs::create_directories(p("v1/v2"));
  AppendFile(p("v1/v2/leaf.txt"), "x");
  EXPECT_TRUE(waitPresent(p("v1/v2/leaf.txt")));
  watcher_->Stop();
}

}  // namespace
}  // namespace engine
