#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/content.h"
#include "engine/event_stream.h"
#include "engine/index.h"
#include "engine/watcher.h"
#include "engine/watcher_testing.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls pred every few milliseconds until it holds or the time is up.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

std::string makeTempDir() {
  char tmpl[] = "/tmp/vz_watch_XXXXXX";
  char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return fs::canonical(d).string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

int countEntries(const char* dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Records what the watcher asks of the content index.
class FakeContent : public ContentIndexer {
 public:
  void Configure(bool, const std::vector<std::string>&, int64_t) override {}
  bool IsEnabled() const override { return true; }
  void SetDebugLogging(bool) override {}
  bool IsDebugLogging() const override { return false; }
  ContentStats Stats() const override { return {}; }
  void Reindex() override {}
  void IndexFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    indexed_.insert(path);
  }
  void RemoveFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    removed_.insert(path);
  }
  std::vector<ContentMatch> SearchContent(std::string_view, std::string_view, int64_t) const override {
    return {};
  }
  bool Indexed(const std::string& p) const {
    std::lock_guard lock(mu_);
    return indexed_.count(p) > 0;
  }
  bool Removed(const std::string& p) const {
    std::lock_guard lock(mu_);
    return removed_.count(p) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> indexed_, removed_;
};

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

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    outside_ = makeTempDir();
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(dir_);
    fs::remove_all(outside_);
  }
  // Starts the watcher on dir_ and waits until every folder is watched.
  void start(const std::string& path = "") {
    ASSERT_FALSE(watcher_->Start(path.empty() ? dir_ : path));
    ASSERT_TRUE(WatcherTestPeer::WaitStreamReady(*watcher_, 10s));
  }
  bool present(const std::string& p) const { return bool(index_.Get(p)); }
  bool waitPresent(const std::string& p) {
    return waitFor([&] { return present(p); });
  }
  bool waitGone(const std::string& p) {
    return waitFor([&] { return !present(p); });
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

  std::shared_ptr<FakeContent> content_ = std::make_shared<FakeContent>();
  Index index_{content_};
  std::unique_ptr<Watcher> watcher_ = NewWatcher(index_);
  std::string dir_, outside_;
};

TEST_F(WatcherTest, FileCreateModifyDelete) {
  start();
  writeFile(p("a.txt"), "hello");
  ASSERT_TRUE(waitFor([&] { auto r = index_.Get(p("a.txt")); return r && r->Size() == 5; }));
  EXPECT_EQ(index_.Get(p("a.txt"))->Ext(), "txt");
  EXPECT_TRUE(waitFor([&] { return content_->Indexed(p("a.txt")); }));

  writeFile(p("a.txt"), " world");
  EXPECT_TRUE(waitFor([&] { auto r = index_.Get(p("a.txt")); return r && r->Size() == 11; }));

  fs::remove(p("a.txt"));
  EXPECT_TRUE(waitGone(p("a.txt")));
  EXPECT_TRUE(waitFor([&] { return content_->Removed(p("a.txt")); }));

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
  writeFile("a.txt", "a");
  index_.AddOrUpdate(ExtractRecord("a.txt").value);
  start(".");
  writeFile("b.txt", "b");
  fs::create_directories("d/e");
  writeFile("d/e/f.txt", "f");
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
  writeFile(p("d/sub/f.md"), "x");
  writeFile(p("old.txt"), "x");
  start();
  // A start reports nothing from before it; the tree reaches the index through an event.
  writeFile(p("d/touch"), "");
  ASSERT_TRUE(waitPresent(p("d/touch")));

  fs::rename(p("old.txt"), p("new.TXT"));
  ASSERT_TRUE(waitPresent(p("new.TXT")));
  EXPECT_EQ(index_.Get(p("new.TXT"))->Ext(), "txt");

  writeFile(p("d/sub/f2"), "");  // indexed through d/sub's own watch
  ASSERT_TRUE(waitPresent(p("d/sub/f2")));
  fs::rename(p("d"), p("e"));
  ASSERT_TRUE(waitPresent(p("e/sub/f.md")));
  EXPECT_TRUE(present(p("e")));
  EXPECT_TRUE(present(p("e/sub/f2")));
  EXPECT_TRUE(waitGone(p("d")));
  EXPECT_TRUE(waitGone(p("d/sub/f2")));
  EXPECT_FALSE(present(p("old.txt")));

  // The moved folder's watches follow it: a new file there is reported under the new name.
  writeFile(p("e/sub/later"), "");
  EXPECT_TRUE(waitPresent(p("e/sub/later")));
  EXPECT_FALSE(present(p("d/sub/later")));
}

TEST_F(WatcherTest, NestedCreationAndTreesMovedIn) {
  start();
  fs::create_directories(p("a/b/c"));
  writeFile(p("a/b/c/f"), "1");
  ASSERT_TRUE(waitPresent(p("a/b/c/f")));
  EXPECT_TRUE(present(p("a")) && present(p("a/b")) && present(p("a/b/c")));
  // The new folders are watched: later changes deep inside are seen.
  writeFile(p("a/b/c/g"), "1");
  EXPECT_TRUE(waitPresent(p("a/b/c/g")));

  // A tree built elsewhere and moved in, with a bundle and a .git folder inside it.
  const std::string t = outside_ + "/tree";
  fs::create_directories(t + "/x/y");
  fs::create_directories(t + "/Tool.app/Contents/MacOS");
  fs::create_directories(t + "/.git/objects");
  writeFile(t + "/x/y/deep.c", "int x;");
  writeFile(t + "/Tool.app/Contents/MacOS/tool", "");
  writeFile(t + "/.git/HEAD", "ref");
  fs::rename(t, p("tree"));
  ASSERT_TRUE(waitPresent(p("tree/x/y/deep.c")));
  EXPECT_TRUE(present(p("tree/x/y")));
  EXPECT_TRUE(present(p("tree/Tool.app")));
  EXPECT_TRUE(index_.Get(p("tree/Tool.app"))->IsDir());
  // Events are handled in order: once the sentinel is in, the walk of the tree is done.
  writeFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(p("tree/Tool.app/Contents")));
  EXPECT_FALSE(present(p("tree/.git")));
  EXPECT_FALSE(present(p("tree/.git/HEAD")));
  // Files that arrive with a folder reach the content index as single new files do.
  EXPECT_TRUE(content_->Indexed(p("tree/x/y/deep.c")));
  EXPECT_FALSE(content_->Indexed(p("tree/x/y")));

  // An event for a path inside a bundle or a .git folder adds that path.
  writeFile(p("tree/.git/index"), "");
  writeFile(p("tree/Tool.app/Contents/Info.plist"), "");
  EXPECT_TRUE(waitPresent(p("tree/.git/index")));
  EXPECT_TRUE(waitPresent(p("tree/Tool.app/Contents/Info.plist")));
}

TEST_F(WatcherTest, AppBundleIsOneRecord) {
  start();
  const std::string b = outside_ + "/Calc.app";
  fs::create_directories(b + "/Contents/Resources");
  writeFile(b + "/Contents/Info.plist", "");
  fs::rename(b, p("Calc.app"));
  ASSERT_TRUE(waitPresent(p("Calc.app")));
  writeFile(p("sentinel"), "");
  ASSERT_TRUE(waitPresent(p("sentinel")));
  EXPECT_FALSE(present(p("Calc.app/Contents")));
  EXPECT_FALSE(present(p("Calc.app/Contents/Info.plist")));
  EXPECT_EQ(index_.Get(p("Calc.app"))->Ext(), "");
}

TEST_F(WatcherTest, DeletingAFolderRemovesItsSubtree) {
  fs::create_directories(p("gone/inner"));
  start();
  // Written once the folder is watched, so the file's own event re-reads its content.
  writeFile(p("gone/inner/doc.txt"), "words");
  ASSERT_TRUE(waitPresent(p("gone/inner/doc.txt")));
  ASSERT_TRUE(waitFor([&] { return content_->Indexed(p("gone/inner/doc.txt")); }));
  writeFile(p("gone-sibling"), "");
  fs::remove_all(p("gone"));
  EXPECT_TRUE(waitGone(p("gone")));
  EXPECT_TRUE(waitGone(p("gone/inner")));
  EXPECT_TRUE(waitGone(p("gone/inner/doc.txt")));
  EXPECT_TRUE(waitFor([&] { return content_->Removed(p("gone")); }));
  EXPECT_TRUE(present(p("gone-sibling")));
}

TEST_F(WatcherTest, FolderMovedOutIsNoLongerReported) {
  fs::create_directories(p("m/n"));
  start();
  auto before = WatcherTestPeer::StreamInfo(*watcher_)->watches;
  EXPECT_EQ(before, 3);
  fs::rename(p("m"), outside_ + "/m");
  ASSERT_TRUE(waitFor([&] { return WatcherTestPeer::StreamInfo(*watcher_)->watches == 1; }));
  writeFile(outside_ + "/m/n/late", "");
  writeFile(p("sentinel"), "");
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
  EXPECT_TRUE(waitFor([&] { return watcher_->Stats().eventsHandled >= handled + 10000; }));
  EXPECT_EQ(WatcherTestPeer::QueueLength(*watcher_), 0u);
  writeFile(p("after"), "");
  EXPECT_TRUE(waitPresent(p("after")));
}

// The kernel's queue overflows while the stream's reader is held: the root is reported, its walk
// brings every lost file in, and a folder renamed among the lost events is watched under its
// new name.
TEST_F(WatcherTest, KernelQueueOverflowIsRecoveredByAWalkOfTheRoot) {
  int maxQueued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued <= 0 || maxQueued > 100000) GTEST_SKIP() << "kernel queue too large to fill: " << maxQueued;
  fs::create_directories(p("m/s"));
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
  writeFile(p("gate"), "");
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return atGate; }));
  }
  const int files = maxQueued + 100;
  for (int i = 0; i < files; ++i) std::ofstream(p("o" + std::to_string(i)));
  fs::rename(p("m"), p("m2"));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(waitFor([&] { return present(p("o" + std::to_string(files - 1))) && present(p("m2/s")); }));
  EXPECT_GE(WatcherTestPeer::StreamInfo(*watcher_)->overflows, 1);
  EXPECT_TRUE(present(p("o0")));
  writeFile(p("m2/s/x"), "");
  EXPECT_TRUE(waitPresent(p("m2/s/x")));
}

TEST_F(WatcherTest, StopAbandonsQueuedEvents) {
  start();
  writeFile(p("keep"), "");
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
  ASSERT_TRUE(waitFor([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 0; }));
  EXPECT_EQ(watcher_->Stats().eventsHandled, handled);
  EXPECT_TRUE(present(p("keep")));
  watcher_->Stop();  // harmless when stopped
}

TEST_F(WatcherTest, StartTwiceKeepsOnlyTheSecondRun) {
  const std::string other = outside_;
  start(other);
  start();
  EXPECT_EQ(watcher_->Stats().watchedPath, dir_);
  EXPECT_TRUE(waitFor([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 1; }));
  writeFile(other + "/first-run", "");
  writeFile(p("second-run"), "");
  ASSERT_TRUE(waitPresent(p("second-run")));
  writeFile(p("sentinel"), "");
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
  writeFile(p("ok"), "");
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
  EXPECT_TRUE(waitFor([&] { return WatcherTestPeer::LiveTasks(*watcher_) == 0; }));
  EXPECT_EQ(fds(), fds0);
  // Tasks that have ended are joined at the next start; the watcher itself joins the rest.
  watcher_.reset();
  EXPECT_TRUE(waitFor([&] { return threads() == threads0; })) << threads() << " vs " << threads0;
}

// ---------------------------------------------------------------------------------------------
// The event stream on its own.

TEST_F(WatcherTest, StreamReportsBothNamesOfARenameAndNothingFromBefore) {
  writeFile(p("before"), "");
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
  writeFile(p("dir/f"), "x");
  ASSERT_TRUE(waitFor([&] { return log.Has(p("dir/f")); }));
  EXPECT_TRUE(log.Has(p("before")));
  EXPECT_TRUE(log.Has(p("after")));
  EXPECT_TRUE(log.Has(p("dir/sub")));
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
  writeFile(p("gate"), "");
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
  ASSERT_TRUE(waitFor([&] { return log.Has(p("c")); }));
  writeFile(p("a/s/f"), "");
  writeFile(p("c/f"), "");
  EXPECT_TRUE(waitFor([&] { return log.Has(p("a/s/f")); }));
  EXPECT_TRUE(waitFor([&] { return log.Has(p("c/f")); }));
  EXPECT_EQ(s->Info().watches, 4);  // the root, a, a/s and c
  stop_fsevents(std::move(s));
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
  writeFile(p("top"), "");
  ASSERT_TRUE(waitFor([&] { return log.Has(p("top")); }));
  EXPECT_EQ(s->Info().watches, 5);
  // Deleted folders give their watches back, and later folders take them.
  for (int i = 0; i < 20; ++i) fs::remove_all(p("f" + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] { return s->Info().watches == 1; }));
  fs::create_directory(p("fresh"));
  ASSERT_TRUE(waitFor([&] { return s->Info().watches == 2; }));
  writeFile(p("fresh/x"), "");
  EXPECT_TRUE(waitFor([&] { return log.Has(p("fresh/x")); }));
  std::lock_guard lock(wmu);
  EXPECT_EQ(warnings.size(), 1u);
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
  writeFile(p("x/y/f.txt"), "data");
  writeFile(outside_ + "/elsewhere", "");
  fs::rename(p("x/y/f.txt"), p("x/g.txt"));
  ASSERT_TRUE(waitFor([&] { return log.Has(p("x/g.txt")); }));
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
  writeFile(p("n1/n2/n3/leaf"), "");
  EXPECT_TRUE(waitPresent(p("n1/n2/n3/leaf")));
  fs::remove_all(p("n1"));
  EXPECT_TRUE(waitGone(p("n1/n2/n3/leaf")));
  EXPECT_TRUE(waitGone(p("n1")));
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
  writeFile(p("v1/v2/leaf.txt"), "x");
  EXPECT_TRUE(waitPresent(p("v1/v2/leaf.txt")));
  watcher_->Stop();
}

}  // namespace
}  // namespace engine
