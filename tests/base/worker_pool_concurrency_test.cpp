// The worker pool: jobs get threads on demand up to the limit and idle ones retire; a parallel
// job hands every block out once, to one thread per slot at a time, and finishes on its caller
// when the workers are busy elsewhere; Stop runs what was accepted and refuses what comes after.
// Runs under ThreadSanitizer.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "support/gate.h"

namespace {

using base::WorkerPool;
using vztest::WaitUntil;

using vztest::Gate;

TEST(WorkerPoolTest, GivesEveryJobAThreadAndRetiresIdleOnes) {
  WorkerPool pool({.idleLimit = std::chrono::milliseconds(50)});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pool.Submit(WorkerPool::Job([&] {
      gate.Wait();
      ++ran;
    })));
  }
  // All sixteen wait at once: none had to wait for a thread.
  ASSERT_TRUE(gate.WaitForWaiters(16));
  EXPECT_EQ(pool.Threads(), 16u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(ran.load(), 16);
  // A retired pool takes new work again.
  std::atomic<bool> again{false};
  ASSERT_TRUE(pool.Submit(WorkerPool::Job([&] { again = true; })));
  pool.Stop();
  EXPECT_TRUE(again.load());
  EXPECT_FALSE(pool.Submit(WorkerPool::Job([] {})));
}

TEST(WorkerPoolTest, JobsPastTheThreadLimitWaitInOrder) {
  WorkerPool pool({.maxThreads = 1});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit(WorkerPool::Job([&, i] {
      if (i == 0) gate.Wait();
      std::lock_guard lock(mu);
      order.push_back(i);
    })));
  }
  ASSERT_TRUE(gate.WaitForWaiters(1));
  EXPECT_EQ(pool.Threads(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "a job past the limit ran while the worker was held";
  }
  gate.Open();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Every block once, and within one job no slot on two threads at once, with several callers
// sharing the workers.
TEST(WorkerPoolTest, ParallelJobsHandEveryBlockOutOnceAndKeepSlotsApart) {
  WorkerPool pool({.maxThreads = 3, .keptThreads = 3});
  ASSERT_EQ(pool.Slots(), 1 + std::min<size_t>(3, std::max(1u, std::thread::hardware_concurrency() - 1)));
  constexpr size_t kBlocks = 2000;
  std::atomic<bool> clash{false};
  auto job = [&] {
    std::vector<std::atomic<int>> seen(kBlocks);
    std::vector<std::atomic<bool>> inUse(pool.Slots());
    pool.Run(kBlocks, [&](size_t slot, size_t block) {
      if (slot >= inUse.size() || inUse[slot].exchange(true)) {
        clash = true;
        return;
      }
      seen[block].fetch_add(1);
      std::this_thread::yield();
      inUse[slot] = false;
    });
    for (auto& s : seen) {
      if (s.load() != 1) clash = true;
    }
  };
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(job);
  callers.clear();
  EXPECT_FALSE(clash.load());
}

// The caller finishes its job itself when every worker is held by other work, and does not wait
// for its helpers still queued behind that work.
TEST(WorkerPoolTest, ParallelJobFinishesOnItsCallerWhileTheWorkersAreBusy) {
  WorkerPool pool({.maxThreads = 1});
  Gate gate;
  ASSERT_TRUE(pool.Submit(WorkerPool::Job([&] { gate.Wait(); })));
  ASSERT_TRUE(gate.WaitForWaiters(1));
  std::atomic<size_t> handled{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  pool.Run(64, [&](size_t, size_t) {
    ++handled;
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_EQ(handled.load(), 64u);
  EXPECT_FALSE(elsewhere.load());
  gate.Open();
}

TEST(WorkerPoolTest, StopRunsWhatItAcceptedAndRefusesJobsSubmittedMeanwhile) {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> accepted{0}, ran{0};
  std::atomic<bool> refusedInside{false};
  ASSERT_TRUE(pool.Submit(WorkerPool::Job([&] {
    gate.Wait();
    // Stop has begun by now: this job is still run to its end, but what it submits is not.
    refusedInside = !pool.Submit(WorkerPool::Job([&] { ++ran; }));
  })));
  ASSERT_TRUE(gate.WaitForWaiters(1));
  std::jthread stopper([&] { pool.Stop(); });
  // Stop has begun once a submission is refused; the ones accepted before must still run.
  ASSERT_TRUE(WaitUntil([&] {
    if (!pool.Submit(WorkerPool::Job([&] { ++ran; }))) return true;
    ++accepted;
    return false;
  }));
  gate.Open();
  stopper.join();
  EXPECT_TRUE(refusedInside.load());
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
