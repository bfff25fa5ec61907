// TaskGroup: the one owner of a set of background threads.
//
// Each task runs on its own std::jthread and is handed that thread's stop token, so every wait
// it binds to the token (a condition_variable_any wait, a stop_callback) ends when the group is
// stopped. A task that returns is joined by the next Spawn or by Stop; no thread is ever detached.
// RequestStop asks every running task to stop and makes later Spawn calls start nothing; Stop
// does the same and joins them all; the destructor stops. StopRunning asks the tasks running now
// to stop and waits for them, and the group goes on taking new tasks (for work that is replaced:
// one scan at a time, say). Safe from any thread, except that a task must not stop its own group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace base {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a new thread; false (and nothing started) once Stop has begun.
  bool Spawn(Task task);
  // Asks every task to stop; returns at once. Spawn starts nothing afterwards.
  void RequestStop();
  // Asks every task to stop and joins them all. Idempotent.
  void Stop();
  // Asks every running task to stop and waits until each has returned; later Spawn calls start
  // tasks as before. Tasks spawned while it waits are waited for too.
  void StopRunning();
  // Tasks that have not returned yet.
  size_t Running() const;

 private:
  void joinFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable ended_;  // a task returned
  bool stopped_ = false;
  size_t live_ = 0;  // tasks that have not returned
  std::list<std::jthread> running_;
  std::vector<std::jthread> finished_;  // returned, not yet joined
};

}  // namespace base
