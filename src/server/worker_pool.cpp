#include "server/worker_pool.h"

#include <algorithm>

namespace server {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, size_t maxThreads)
    : idleLimit_(idleLimit), maxThreads_(std::max<size_t>(1, maxThreads)) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

bool WorkerPool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++claims_;
    cv_.notify_one();
  } else if (threads_.size() < maxThreads_) {
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { work(it); });
  }
  joinFinished(lock);
  return true;
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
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
      // Idle too long: this worker ends; whoever comes next joins its thread.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  while (!threads_.empty()) {
    std::thread t = std::move(threads_.front());
    threads_.pop_front();
    lock.unlock();
    t.join();
    lock.lock();
  }
  joinFinished(lock);
}

}  // namespace server
