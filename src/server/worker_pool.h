// WorkerPool: threads for handlers, growing with demand.
//
// Without a thread limit every job submitted gets a thread at once: an idle worker when one
// waits, else a new one. So a job never waits for another job, however long that one blocks (a
// Trash move, a tool that runs for seconds, a folder picker waiting for the user). With a limit
// (work that only computes and never blocks, one thread per core) jobs past it wait in order for
// the next free worker. The workers are tasks of the pool's task group; workers idle for longer
// than the idle limit end, and the group joins their threads. Stop runs the jobs already
// submitted to their end and joins every worker; Submit after Stop runs nothing. Submit and Stop
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/task_group.h"

namespace server {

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

  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30),
                      size_t maxThreads = SIZE_MAX);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the job dropped) once Stop has begun.
  bool Submit(Job job);
  void Stop();
  // Workers alive now (for tests and figures).
  size_t Threads() const;

 private:
  void work();

  const std::chrono::milliseconds idleLimit_;
  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t idle_ = 0;    // workers waiting for a job and not yet claimed by a Submit
  size_t claims_ = 0;  // wake-ups handed out by Submit and not yet taken by a worker
  bool stopping_ = false;
  size_t workers_ = 0;  // workers that have not decided to end
  base::TaskGroup tasks_;
};

}  // namespace server
