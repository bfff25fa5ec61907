#include "engine/scan/tree_walk.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A tree of many folders whose names sort differently as bytes and as paths ("s2" and "s2.y"
// beside "s2/x"), so that walkers sharing it enter folders in an order that changes from run to
// run.
class TreeWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = std::make_unique<vztest::TempDir>("vz-tree-walk");
    for (int d = 0; d < 60; ++d) {
      for (const char* sub : {"s0", "s1/x", "s2/x/y", "s2.y", "s2-z"}) {
        const std::string dir = root() + "/d" + std::to_string(100 + d) + "/" + sub;
        fs::create_directories(dir);
        for (int f = 0; f < 20; ++f) vztest::Touch(dir + "/f" + std::to_string(f));
      }
    }
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) allFolders_.insert(it->path().string());
    }
    allFolders_.insert(root());
  }
  static void TearDownTestSuite() { base_.reset(); }
  static std::string root() { return base_->path() + "/t"; }

  // Walks root on threads walkers, entering every folder; the folders visited, by how often.
  static std::map<std::string, int> walkAll(unsigned threads, TreeWalkResult& result) {
    std::mutex mu;
    std::map<std::string, int> seen;
    result = WalkTree(root(), {.threads = threads}, [&](WalkFolder& f) {
      EXPECT_GE(f.Fd(), 0) << f.Path();
      EXPECT_LT(f.Worker(), threads);
      for (size_t i = 1; i < f.Count(); ++i) EXPECT_LT(f.Name(i - 1), f.Name(i)) << f.Path();
      for (size_t i = 0; i < f.Count(); ++i) {
        if (f.Type(i) == DT_DIR) f.Enter(i);
      }
      std::lock_guard lock(mu);
      ++seen[f.Path()];
      return true;
    });
    return seen;
  }

  static std::unique_ptr<vztest::TempDir> base_;
  static std::set<std::string> allFolders_;
};
std::unique_ptr<vztest::TempDir> TreeWalkTest::base_;
std::set<std::string> TreeWalkTest::allFolders_;

// However many walkers share the tree, every folder is visited exactly once, and the folder
// entered last is the one a single depth-first walk in byte order enters last, at every walk.
TEST_F(TreeWalkTest, EveryFolderOnceAndTheSameLastFolderOnAnyNumberOfWalkers) {
  const std::string last = *std::max_element(allFolders_.begin(), allFolders_.end(),
                                             [](const std::string& a, const std::string& b) { return WalkOrderLess(a, b); });
  // "s2/x/y" is walked after "s2.y" and "s2-z" by name, but a path compares name by name.
  EXPECT_EQ(last, root() + "/d159/s2.y");
  for (unsigned threads : {1u, 2u, 8u}) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", run " + std::to_string(run));
      TreeWalkResult r;
      const std::map<std::string, int> seen = walkAll(threads, r);
      EXPECT_FALSE(r.cancelled);
      EXPECT_EQ(r.lastEntered, last);
      EXPECT_EQ(seen.size(), allFolders_.size());
      for (const auto& [path, n] : seen) {
        EXPECT_EQ(n, 1) << path;
        EXPECT_TRUE(allFolders_.count(path)) << path;
      }
    }
  }
}

// A folder replaced by a link to another folder between its parent's listing and its own open is
// not followed: it is visited with the open's error, and nothing behind the link is visited.
TEST_F(TreeWalkTest, AFolderSwappedForALinkIsNotFollowed) {
  vztest::TempDir tmp("vz-tree-walk-swap");
  const std::string top = tmp.path() + "/top";
  fs::create_directories(top + "/sub/inner");
  fs::create_directories(tmp.path() + "/elsewhere/secret");
  std::map<std::string, int> errors;
  std::set<std::string> visited;
  TreeWalkResult r = WalkTree(top, {.threads = 1}, [&](WalkFolder& f) {
    visited.insert(f.Path());
    errors[f.Path()] = f.Fd() < 0 ? f.Error() : 0;
    if (f.Path() == top) {
      // The listing said "sub" is a folder; it is a link by the time it is entered.
      fs::rename(top + "/sub", tmp.path() + "/moved");
      fs::create_directory_symlink(tmp.path() + "/elsewhere", top + "/sub");
    }
    for (size_t i = 0; i < f.Count(); ++i) f.Enter(i);
    return true;
  });
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(visited, (std::set<std::string>{top, top + "/sub"}));
  // Opening a link with O_NOFOLLOW | O_DIRECTORY fails with one or the other.
  EXPECT_TRUE(errors[top + "/sub"] == ELOOP || errors[top + "/sub"] == ENOTDIR) << errors[top + "/sub"];
}

// A stop requested during a visit ends the walk: on one walker no folder is visited after it,
// on several only the visits already under way finish.
TEST_F(TreeWalkTest, AStopEndsTheWalkPromptly) {
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::stop_source stop;
    std::atomic<int> visits{0}, afterStop{0};
    TreeWalkResult r = WalkTree(root(), {.threads = threads, .stop = stop.get_token()}, [&](WalkFolder& f) {
      if (f.StopRequested()) ++afterStop;
      if (++visits == 10) stop.request_stop();
      for (size_t i = 0; i < f.Count(); ++i) {
        if (f.Type(i) == DT_DIR) f.Enter(i);
      }
      return true;
    });
    EXPECT_TRUE(r.cancelled);
    if (threads == 1) {
      EXPECT_EQ(visits.load(), 10);
    } else {
      // A walker that checked the stop just before it was requested may still visit one folder.
      EXPECT_LE(afterStop.load(), static_cast<int>(threads));
    }
    EXPECT_LT(visits.load(), static_cast<int>(allFolders_.size()));
  }
  // The visitor's false ends the walk the same way.
  int visits = 0;
  TreeWalkResult r = WalkTree(root(), {.threads = 1}, [&](WalkFolder& f) {
    for (size_t i = 0; i < f.Count(); ++i) f.Enter(i);
    return ++visits < 3;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(visits, 3);
}

}  // namespace
}  // namespace engine
