/*
 * Runs a job's blocks on worker threads beside the caller. Run queues a Job held on its own stack
 * and works on it as slot 0. Each worker that takes the job gets the next slot, and every
 * participant claims block numbers from one shared atomic counter. Run returns only once no worker
 * is inside the job.
 */
#include "engine/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace engine {

struct WorkerPool::Job {
  const std::function<void(size_t, size_t)>* fn;
  size_t blocks;
  std::atomic<size_t> next{0};
  size_t nextSlot = 1;  // under mu_
  size_t slots = 1;
  int users = 0;        // workers inside the job; under mu_
};

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool([] {
    unsigned n = std::thread::hardware_concurrency();
    return n <= 1 ? size_t{0} : size_t{n - 1};
  }());
  return pool;
}

WorkerPool::WorkerPool(size_t workers) {
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the callers take the rest
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::work(Job& job, size_t slot) {
  for (size_t b = job.next.fetch_add(1, std::memory_order_relaxed); b < job.blocks;
       b = job.next.fetch_add(1, std::memory_order_relaxed)) {
    (*job.fn)(slot, b);
  }
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job* job = queue_.front();
    // Slot numbers are handed out from 1. With 4 slots, workers get 1, 2 and 3, and the third one
    // removes the job from the queue.
    const size_t slot = job->nextSlot++;
    if (job->nextSlot >= job->slots) queue_.pop_front();
    ++job->users;
    lock.unlock();
    work(*job, slot);
    lock.lock();
    if (--job->users == 0) idle_.notify_all();
  }
}

void WorkerPool::Run(size_t blocks, const std::function<void(size_t, size_t)>& fn) {
  if (blocks == 0) return;
  if (blocks == 1 || threads_.empty()) {
    for (size_t b = 0; b < blocks; ++b) fn(0, b);
    return;
  }
  Job job;
  job.fn = &fn;
  job.blocks = blocks;
  job.slots = std::min(blocks, Slots());
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
  }
  if (job.slots > 2) {
    wake_.notify_all();
  } else {
    wake_.notify_one();
  }
  work(job, 0);
  std::unique_lock lock(mu_);
  // The Job lives on this stack. It is dropped from the queue if not every slot was taken, and the
  // wait for users to reach zero keeps any worker from touching it after Run returns.
  if (auto it = std::find(queue_.begin(), queue_.end(), &job); it != queue_.end()) queue_.erase(it);
  idle_.wait(lock, [&] { return job.users == 0; });
}

}  // namespace engine
