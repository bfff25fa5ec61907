/*
 * Each spawned thread has an entry in running_; a returning thread moves its own entry to
 * finished_, and the next Spawn, StopRunning or Stop joins those threads outside the lock.
 */
#include "base/task_group.h"

#include <utility>

namespace base {

TaskGroup::~TaskGroup() { Stop(); }

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return live_;
}

void TaskGroup::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::jthread> done;
  done.swap(finished_);
  // Joined unlocked, so that waiting for a thread to exit holds up no other caller of the group.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

bool TaskGroup::Spawn(Task task) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  // An empty list entry gives the thread a stable iterator to its own slot.
  auto self = running_.emplace(running_.end());
  // The thread's last step takes the lock, so it finds its own entry assigned and counted.
  try {
    *self = std::jthread([this, self, task = std::move(task)](std::stop_token stop) {
      task(std::move(stop));
      std::lock_guard end(mu_);
      --live_;
      ended_.notify_all();
      if (stopped_) return;  // Stop joins it
      finished_.push_back(std::move(*self));
      running_.erase(self);
    });
  } catch (...) {
    running_.erase(self);  // no thread to be had
    throw;
  }
  // Counted before the lock is released, so the thread's decrement cannot come first.
  ++live_;
  joinFinished(lock);
  return true;
}

void TaskGroup::RequestStop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& t : running_) t.request_stop();
}

void TaskGroup::StopRunning() {
  std::unique_lock lock(mu_);
  for (auto& t : running_) t.request_stop();
  ended_.wait(lock, [this] { return live_ == 0; });
  joinFinished(lock);
}

void TaskGroup::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  std::list<std::jthread> running;
  running.swap(running_);
  joinFinished(lock);
  // Unlocked before joining: each running thread takes mu_ in its last step.
  lock.unlock();
  for (auto& t : running) t.request_stop();
  for (auto& t : running) t.join();
}

}  // namespace base
