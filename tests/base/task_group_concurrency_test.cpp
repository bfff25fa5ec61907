#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait.h"

namespace {

using vztest::WaitUntil;

TEST(TaskGroupTest, StopEndsTheWaitsOfItsTasksAndJoinsThem) {
  std::atomic<int> waiting{0}, ended{0};
  std::mutex mu;
  std::condition_variable_any cv;
  {
    base::TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Spawn([&](std::stop_token stop) {
        std::unique_lock lock(mu);
        ++waiting;
        // Nothing else ever notifies: only the stop request ends this wait.
        cv.wait(lock, stop, [] { return false; });
        ++ended;
      }));
    }
    ASSERT_TRUE(WaitUntil([&] { return waiting == 4; }));
    EXPECT_EQ(group.Running(), 4u);
    group.Stop();
    // Joined: every task has run to its end before Stop returned.
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(group.Running(), 0u);

    bool ran = false;
    EXPECT_FALSE(group.Spawn([&](std::stop_token) { ran = true; }));
    group.Stop();
    EXPECT_FALSE(ran);
  }
}

TEST(TaskGroupTest, TasksThatReturnLeaveTheGroupAndTheDestructorJoinsTheRest) {
  std::atomic<int> done{0};
  std::atomic<bool> stopSeen{false};
  {
    base::TaskGroup group;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(group.Spawn([&](std::stop_token) { ++done; }));
    ASSERT_TRUE(WaitUntil([&] { return group.Running() == 0; }));
    EXPECT_EQ(done, 32);
    ASSERT_TRUE(group.Spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopSeen = true;
    }));
  }
  EXPECT_TRUE(stopSeen);
}

// One task at a time that a newer one replaces (a scan, say): StopRunning ends the waits of the
// tasks running now and returns once they have returned, and the group takes the next task.
TEST(TaskGroupTest, StopRunningEndsTheRunningTasksAndKeepsTheGroupOpen) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> waiting{0}, ended{0};
  base::TaskGroup group;
  auto waitForStop = [&](std::stop_token stop) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(group.Spawn(waitForStop));
    ASSERT_TRUE(group.Spawn(waitForStop));
    ASSERT_TRUE(WaitUntil([&] { return waiting == 2 * round; }));
    EXPECT_EQ(group.Running(), 2u);
    group.StopRunning();
    // Returned, not merely asked: both tasks of this round ran to their end.
    EXPECT_EQ(ended, 2 * round);
    EXPECT_EQ(group.Running(), 0u);
  }
  // With nothing running it returns at once.
  group.StopRunning();
  group.Stop();
  EXPECT_FALSE(group.Spawn(waitForStop));
}

}  // namespace
