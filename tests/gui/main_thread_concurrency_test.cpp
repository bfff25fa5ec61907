// Handing work to the main loop from many threads: everything runs on the loop's thread, in the
// order each thread handed it over, waiting callers see the work done, work handed over before
// the loop runs waits for it, and a task that runs a nested loop (as a modal dialog does) does
// not hold up the others. A plain GLib loop stands in for GTK's.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gui/main_thread.h"

namespace {

// The default context's loop on a thread of its own, marked as the main thread.
class Loop {
 public:
  Loop() {
    thread_ = std::thread([this] {
      gui::MarkMainThread();
      g_main_loop_run(loop_);
    });
  }
  ~Loop() {
    gui::PostToMain([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
  std::thread thread_;
};

TEST(MainThreadTest, WorkFromManyThreadsRunsOnTheLoopInOrder) {
  constexpr int kThreads = 8, kTasks = 200;
  std::atomic<bool> ready{false};
  long total = 0;                    // touched only on the loop's thread
  std::vector<std::vector<int>> seen(kThreads);  // per sender, in run order
  std::atomic<int> offThread{0};
  std::vector<std::thread> senders;
  // Handed over before the loop runs: waits until it does.
  std::thread early([&] { gui::RunOnMainAndWait([&] { ready = true; }); });
  {
    Loop loop;
    early.join();
    EXPECT_TRUE(ready);
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kTasks; ++i) {
          auto task = [&, t, i] {
            if (std::this_thread::get_id() != loop.id() || !gui::OnMainThread()) ++offThread;
            ++total;
            seen[t].push_back(i);
          };
          if (i % 2 == 0) {
            gui::RunOnMainAndWait(task);
            // The waiting caller sees the task's effect.
            gui::RunOnMainAndWait([&, t, i] { EXPECT_EQ(seen[t].back(), i); });
          } else {
            gui::PostToMain(task);
          }
        }
      });
    }
    for (auto& s : senders) s.join();
    // Runs after everything handed over before it.
    gui::RunOnMainAndWait([] {});
    long count = 0;
    gui::RunOnMainAndWait([&] { count = total; });
    EXPECT_EQ(count, long{kThreads} * kTasks);
  }
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kTasks});
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(MainThreadTest, NestedLoopLetsLaterWorkRunAndTheLoopThreadNeverWaitsForItself) {
  Loop loop;
  std::atomic<bool> started{false}, released{false}, modalDone{false};
  // A "modal dialog": spins a nested loop until another task closes it.
  std::thread modal([&] {
    gui::RunOnMainAndWait([&] {
      started = true;
      while (!released) g_main_context_iteration(nullptr, TRUE);
    });
    modalDone = true;
  });
  // Handed over while the modal task runs; closes it from inside the nested loop. On the loop's
  // thread a nested RunOnMainAndWait runs at once instead of waiting for itself.
  std::thread closer([&] {
    while (!started) std::this_thread::yield();
    gui::RunOnMainAndWait([&] {
      bool inner = false;
      gui::RunOnMainAndWait([&] { inner = true; });
      EXPECT_TRUE(inner);
      released = true;
    });
  });
  closer.join();
  modal.join();
  EXPECT_TRUE(modalDone);
}

}  // namespace
