#include "gui/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gui {
namespace {

std::atomic<std::thread::id> mainThreadId{};

struct Waiting {
  const std::function<void()>* fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean runWaiting(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  (*w->fn)();
  {
    std::lock_guard lock(w->mu);
    w->done = true;
  }
  w->cv.notify_one();
  return G_SOURCE_REMOVE;
}

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

}  // namespace

void MarkMainThread() { mainThreadId.store(std::this_thread::get_id()); }

bool OnMainThread() { return mainThreadId.load() == std::this_thread::get_id(); }

void RunOnMainAndWait(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  Waiting w{.fn = &fn};
  // An idle source on the default context, not g_main_context_invoke: that one would run fn on
  // the calling thread while the loop has not started yet and nobody owns the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, runWaiting, &w, nullptr);
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.done; });
}

void PostToMain(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), nullptr);
}

}  // namespace gui
