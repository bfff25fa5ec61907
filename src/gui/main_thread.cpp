#include "gui/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gui {
namespace {

std::atomic<std::thread::id> mainThreadId{};

// Work waiting for the main loop, in the order it was handed over. Each task gets an idle source
// of its own that runs the oldest waiting task: a task that runs a nested loop (a modal dialog)
// leaves the later tasks free to run inside that loop, which one shared source would block.
std::mutex queueMu;
std::deque<std::function<void()>> queue;

gboolean runOne(gpointer) {
  std::function<void()> fn;
  {
    std::lock_guard lock(queueMu);
    if (queue.empty()) return G_SOURCE_REMOVE;
    fn = std::move(queue.front());
    queue.pop_front();
  }
  fn();
  return G_SOURCE_REMOVE;
}

void enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(queueMu);
    queue.push_back(std::move(fn));
  }
  // An idle source on the default context, not g_main_context_invoke: that one would run the
  // task on the calling thread while the loop has not started yet and nobody owns the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, runOne, nullptr, nullptr);
}

}  // namespace

void MarkMainThread() { mainThreadId.store(std::this_thread::get_id()); }

bool OnMainThread() { return mainThreadId.load() == std::this_thread::get_id(); }

void RunOnMainAndWait(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  enqueue([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

void PostToMain(std::function<void()> fn) { enqueue(std::move(fn)); }

}  // namespace gui
