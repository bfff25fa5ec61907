// WorkerPool: the program's pool of worker threads, for handlers and for parallel jobs.
//
// Submit hands the pool one job. Without a thread limit every job gets a thread at once: an idle
// worker when one waits, else a new one, so a job never waits for another however long that one
// blocks (a Trash move, a tool that runs for seconds, a folder picker waiting for the user). With
// a limit (work that only computes, one thread per core) jobs past it wait in order for the next
// free worker. Workers are made on demand and are tasks of the pool's task group; a worker idle
// for longer than the idle limit ends (the group joins its thread) unless no more than the kept
// number of workers remain, which wait for work for the pool's life.
//
// Run shares out the blocks of one parallel job (the name search's filter, the cache load's
// record build) between the calling thread and up to Slots() - 1 workers; the caller always works
// on its own job, so the job finishes even when every worker is busy elsewhere, and Run returns
// when every block has been handled, with whatever the blocks wrote visible to the caller.
//
// Stop runs the jobs already submitted to their end and joins every worker; Submit after Stop
// has begun runs nothing and returns false, and Run then handles every block on the caller.
// Every member may be called from any thread; a job must not stop its own pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/task_group.h"

namespace base {

class WorkerPool {
 public:
  // A move-only job (it may own the completion of a suspended coroutine).
  class Job {
   public:
    template <typename F>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->Run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Run() = 0;
    };
    template <typename F>
    struct Impl : Base {
      explicit Impl(F f) : fn(std::move(f)) {}
      void Run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  struct Limits {
    std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
    size_t maxThreads = SIZE_MAX;  // at least one
    size_t keptThreads = 0;        // idle workers that never end
  };

  // The program's pool for parallel jobs: one worker per processor beside the caller, kept for
  // the program's life once made.
  static WorkerPool& Shared();

  WorkerPool() : WorkerPool(Limits{}) {}
  explicit WorkerPool(Limits limits);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the job dropped) once Stop has begun, or when no thread can be made to run it.
  bool Submit(Job job);
  // Participants a parallel job can have: the caller and as many workers as the limit allows, one
  // per processor at most.
  size_t Slots() const { return slots_; }
  // Calls fn(slot, block) once for every block in [0, blocks). slot is below Slots() and no two
  // threads use the same slot at once within one job (the caller is slot 0).
  void Run(size_t blocks, const std::function<void(size_t slot, size_t block)>& fn);
  void Stop();
  // Workers alive now (for tests and figures).
  size_t Threads() const;

 private:
  struct Parallel;
  void work();
  // Queues job and finds it a worker: an idle one (counted in wake, to be woken once the lock is
  // let go) or a new one. False once Stop has begun or when no worker can run it.
  bool queueLocked(Job job, size_t& wake);
  void wakeIdle(size_t wake);

  const Limits limits_;
  const size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t idle_ = 0;    // workers waiting for a job and not yet claimed by a Submit
  size_t claims_ = 0;  // wake-ups handed out by Submit and not yet taken by a worker
  bool stopping_ = false;
  size_t workers_ = 0;  // workers that have not decided to end
  TaskGroup tasks_;
};

}  // namespace base
