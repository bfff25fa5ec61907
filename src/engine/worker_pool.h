// WorkerPool: one set of threads, made on first use and kept for the program's life, that runs
// the blocks of a parallel job (the name search's filter and top selection) beside the caller.
//
// Run may be called from many threads at once; jobs share the workers, and the calling thread
// always works on its own job, so a job finishes even when every worker is busy elsewhere. Run
// returns when every block has been handled; whatever the blocks wrote is then visible to the
// caller. Nothing here fails: without threads to be had, the caller runs every block itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class WorkerPool {
 public:
  // The program's pool: one worker per processor beside the caller.
  static WorkerPool& Shared();

  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Participants a job can have: the workers and the caller.
  size_t Slots() const { return threads_.size() + 1; }
  // Calls fn(slot, block) once for every block in [0, blocks). slot is below Slots() and no two
  // threads use the same slot at once within one job (the caller is slot 0).
  void Run(size_t blocks, const std::function<void(size_t slot, size_t block)>& fn);

 private:
  struct Job;
  void loop();
  static void work(Job& job, size_t slot);

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine
