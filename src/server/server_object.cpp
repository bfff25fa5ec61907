#include "server/server.h"

#include <chrono>

#include "server/settings.h"

namespace server {

Server::Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root)
    : Index(index),
      Scanner(scanner),
      Watcher(watcher),
      CurrentRoot(root.empty() ? "/" : std::move(root)),
      CacheFile(defaultCachePath()),
      SettingsFile(defaultSettingsPath()) {}

Server::~Server() {
  if (http_) {
    // stop() does nothing before the serving thread has begun to listen, which would then
    // accept forever; wait for it to be running (or to have given up) first.
    while (!serveEnded_ && !http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_->stop();
  }
  if (serveThread_.joinable()) serveThread_.join();
  // A task may start another (the start-up task starts the scan task), so the list is taken
  // again until no task is left.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.thread.join();
  }
}

void Server::runTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  for (auto& t : finished) t.thread.join();
}

std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root) {
  return std::make_unique<Server>(index, scanner, watcher, root);
}

}  // namespace server
