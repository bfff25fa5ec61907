#include "server/worker_pool.h"

#include <algorithm>

namespace server {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, size_t maxThreads)
    : idleLimit_(idleLimit), maxThreads_(std::max<size_t>(1, maxThreads)) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_;
}

bool WorkerPool::Submit(Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++claims_;
    cv_.notify_one();
  } else if (workers_ < maxThreads_ && tasks_.Spawn([this](std::stop_token) { work(); })) {
    ++workers_;
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait_for(lock, idleLimit_, [&] { return claims_ > 0 || stopping_; });
    if (claims_ > 0) {
      --claims_;  // Submit took this worker off the idle count
      continue;
    }
    --idle_;
    if (stopping_) continue;
    if (queue_.empty()) {
      // Idle too long: this worker ends; the task group joins its thread.
      --workers_;
      return;
    }
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The workers run the queued jobs to their end, then return.
  tasks_.Stop();
}

}  // namespace server
