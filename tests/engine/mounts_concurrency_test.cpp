// The event stream and the watcher while file systems are mounted and unmounted below the
// watched root: a file system mounted after the start is walked and followed, an unmounted
// one leaves the index, and the stream never keeps a file system from being unmounted.
//
// The mounts are made in a private mount namespace (support/mount_namespace.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/live/event_stream.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "support/files.h"
#include "support/mount_namespace.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/watcher_peer.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vztest::WaitUntil;
using vztest::WriteFile;

using vztest::InMountNamespaceChild;
using vztest::kCannotMount;

bool inChild() { return InMountNamespaceChild(); }

// A tmpfs of a few MB on dir; a child that cannot mount one ends at once, and its parent skips.
class Tmpfs : public vztest::SmallVolume {
 public:
  explicit Tmpfs(const std::string& dir) : SmallVolume(dir, 4 << 20) {
    if (!ok()) std::_Exit(kCannotMount);
  }
};

// ---- the parts run in the parent: each starts its child ----

void expectChildPassed(const std::string& test) {
  const int status = vztest::RunInOwnMountNamespace("MountsChild." + test);
  if (status == kCannotMount) GTEST_SKIP() << "cannot make a private mount namespace and mount a tmpfs here";
  EXPECT_EQ(status, 0) << "the child's output above says which check failed";
}

TEST(Mounts, FanotifyNeverKeepsAFileSystemFromBeingUnmounted) {
  if (inChild()) GTEST_SKIP();
  expectChildPassed("FanotifyNeverKeepsAFileSystemFromBeingUnmounted");
}
TEST(Mounts, FileSystemsMountedAfterTheStartAreIndexedAndLeaveWhenUnmounted) {
  if (inChild()) GTEST_SKIP();
  expectChildPassed("FileSystemsMountedAfterTheStartAreIndexedAndLeaveWhenUnmounted");
}

// ---- the children ----

// A file system mounted below the root before a fanotify stream starts, its events read and
// resolved through it: it unmounts at once, while the stream runs.
TEST(MountsChild, FanotifyNeverKeepsAFileSystemFromBeingUnmounted) {
  if (!inChild()) GTEST_SKIP() << "runs only in the private namespace of its parent test";
  vztest::TempDir root("vz-mounts");
  Tmpfs mounted(root / "m");
  std::vector<std::string> seen;
  std::mutex mu;
  EventStreamOptions o;
  o.fanotify = FanotifyUse::Always;
  o.callback = [&](const char* p, uint32_t) {
    std::lock_guard lock(mu);
    seen.emplace_back(p);
  };
  auto s = start_fsevents(root.path().c_str(), o);
  ASSERT_TRUE(s);
  if (!s->Info().fanotify) GTEST_SKIP() << "fanotify file-system marks are not permitted here";
  EXPECT_EQ(s->Info().watches, 2);  // the root's file system and the tmpfs
  WriteFile(root / "m/f.txt", "x");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), root / "m/f.txt") != seen.end();
  }));
  EXPECT_EQ(mounted.Unmount(), 0) << "the stream keeps the mount busy";
  stop_fsevents(std::move(s));
}

// A fanotify mark sees every change of the file system the test's folder is on, other programs'
// too: beside a busy machine its events can take seconds to work through.
constexpr auto kSlowStream = 30s;

// A file system mounted below the root after the start, then moved to another place there with
// files on it: they enter the index at their new place and leave the old one, and a file made
// on it later enters too; the folder it covers leaves the index while it is covered. Unmounted,
// its files go and the covered folder's come back. Both streams.
TEST(MountsChild, FileSystemsMountedAfterTheStartAreIndexedAndLeaveWhenUnmounted) {
  if (!inChild()) GTEST_SKIP() << "runs only in the private namespace of its parent test";
  for (FanotifyUse use : {FanotifyUse::Never, FanotifyUse::Always}) {
    SCOPED_TRACE(use == FanotifyUse::Never ? "inotify" : "fanotify");
    vztest::TempDir root("vz-mounts");
    WriteFile(root / "m/covered.txt", "c");
    Index index(nullptr);
    Watcher w(index);
    WatcherTestPeer::SetStreamOptions(w, EventStreamOptions{.fanotify = use});
    ASSERT_FALSE(w.Start(root.path()));
    ASSERT_TRUE(WatcherTestPeer::WaitStreamReady(w, 10s));
    ASSERT_FALSE(NewScanner(index)->Scan(root.path(), true));
    if (use == FanotifyUse::Always && !WatcherTestPeer::StreamInfo(w)->fanotify) {
      GTEST_SKIP() << "fanotify file-system marks are not permitted here";
    }
    auto has = [&](const std::string& p) { return bool(index.Get(p)); };
    ASSERT_TRUE(WaitUntil([&] { return has(root / "m/covered.txt"); }, kSlowStream));

    // Made at another place of the tree with its files, then moved to its place in one step
    // (a move keeps the mount's ID).
    Tmpfs fsys(root / "stage");
    WriteFile(root / "stage/deep/er/on-it.txt", "o");
    ASSERT_TRUE(WaitUntil([&] { return has(root / "stage/deep/er/on-it.txt"); }, kSlowStream)) << "the first mount was not seen";
    // The files can come in before the stream has read the mount table: a walk of the new
    // folder enters the mount. A mount moved before the stream has seen it leaves no trace of
    // its first place, so the move waits until the stream has marked it.
    if (use == FanotifyUse::Always) {
      ASSERT_TRUE(WaitUntil([&] {
        auto info = WatcherTestPeer::StreamInfo(w);
        return info && info->watches >= 2;
      }, kSlowStream)) << "the stream never marked the new mount";
    }
    ASSERT_TRUE(fsys.MoveTo(root / "m"));
    EXPECT_TRUE(WaitUntil([&] { return has(root / "m/deep/er/on-it.txt"); }, kSlowStream)) << "its files never came in";
    EXPECT_TRUE(WaitUntil([&] { return !has(root / "stage/deep/er/on-it.txt"); }, kSlowStream)) << "its old place stayed";
    EXPECT_TRUE(WaitUntil([&] { return !has(root / "m/covered.txt"); }, kSlowStream)) << "the covered file stayed";
    WriteFile(root / "m/deep/later.txt", "l");
    EXPECT_TRUE(WaitUntil([&] { return has(root / "m/deep/later.txt"); }, kSlowStream)) << "changes on it are not followed";

    ASSERT_EQ(fsys.Unmount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !has(root / "m/deep/er/on-it.txt") && !has(root / "m/deep"); }, kSlowStream))
        << "its records stayed";
    EXPECT_TRUE(WaitUntil([&] { return has(root / "m/covered.txt"); }, kSlowStream)) << "the covered file did not come back";
    // The uncovered folder is watched again.
    WriteFile(root / "m/after.txt", "a");
    EXPECT_TRUE(WaitUntil([&] { return has(root / "m/after.txt"); }, kSlowStream));
    w.Stop();
  }
}

}  // namespace
}  // namespace engine
