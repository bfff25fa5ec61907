#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

namespace {

size_t processorsBesideCaller() {
  const unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? size_t{1} : size_t{n - 1};
}

}  // namespace

// One parallel job, shared by its caller and the helper jobs it submitted. A helper that runs
// after the caller has closed the job does nothing, so the caller never waits for helpers still
// queued behind other work.
struct WorkerPool::Parallel {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t blocks = 0;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  size_t nextSlot = 1;  // under mu
  int users = 0;        // helpers inside the job; under mu
  bool closed = false;  // under mu: the caller has no blocks left to hand out

  void work(size_t slot) {
    for (size_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
         b = next.fetch_add(1, std::memory_order_relaxed)) {
      (*fn)(slot, b);
    }
  }

  void help() {
    size_t slot;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      slot = nextSlot++;
      ++users;
    }
    work(slot);
    std::lock_guard lock(mu);
    if (--users == 0) idle.notify_all();
  }
};

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool([] {
    Limits l;
    l.maxThreads = l.keptThreads = processorsBesideCaller();
    return l;
  }());
  return pool;
}

WorkerPool::WorkerPool(Limits limits)
    : limits_{limits.idleLimit, std::max<size_t>(1, limits.maxThreads), limits.keptThreads},
      slots_(1 + std::min(limits_.maxThreads, processorsBesideCaller())) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_;
}

bool WorkerPool::queueLocked(Job job, size_t& wake) {
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++claims_;
    ++wake;
  } else if (workers_ < limits_.maxThreads) {
    try {
      if (tasks_.Spawn([this](std::stop_token) { work(); })) ++workers_;
    } catch (const std::system_error&) {
      // No thread to be had: a worker alive takes the job in turn; without one it is refused.
      if (workers_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::wakeIdle(size_t wake) {
  if (wake > 1) {
    cv_.notify_all();
  } else if (wake == 1) {
    cv_.notify_one();
  }
}

bool WorkerPool::Submit(Job job) {
  size_t wake = 0;
  bool queued;
  {
    std::lock_guard lock(mu_);
    queued = queueLocked(std::move(job), wake);
  }
  wakeIdle(wake);
  return queued;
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
    if (stopping_) {
      --workers_;
      return;
    }
    ++idle_;
    auto woken = [&] { return claims_ > 0 || stopping_; };
    if (workers_ <= limits_.keptThreads) {
      cv_.wait(lock, woken);
    } else {
      cv_.wait_for(lock, limits_.idleLimit, woken);
    }
    if (claims_ > 0) {
      --claims_;  // Submit took this worker off the idle count
      continue;
    }
    --idle_;
    if (stopping_) continue;
    if (queue_.empty() && workers_ > limits_.keptThreads) {
      // Idle too long: this worker ends; the task group joins its thread.
      --workers_;
      return;
    }
  }
}

void WorkerPool::Run(size_t blocks, const std::function<void(size_t, size_t)>& fn) {
  if (blocks == 0) return;
  const size_t slots = std::min(blocks, slots_);
  if (slots <= 1) {
    for (size_t b = 0; b < blocks; ++b) fn(0, b);
    return;
  }
  auto job = std::make_shared<Parallel>();
  job->fn = &fn;
  job->blocks = blocks;
  // The helpers are queued under one lock and their workers woken together.
  std::vector<Job> helpers;
  helpers.reserve(slots - 1);
  for (size_t i = 1; i < slots; ++i) helpers.emplace_back([job] { job->help(); });
  size_t wake = 0;
  {
    std::lock_guard lock(mu_);
    for (Job& h : helpers) {
      if (!queueLocked(std::move(h), wake)) break;  // stopping: the caller does the rest
    }
  }
  wakeIdle(wake);
  job->work(0);
  std::unique_lock lock(job->mu);
  job->closed = true;
  job->idle.wait(lock, [&] { return job->users == 0; });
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

}  // namespace base
