#include <chrono>
#include <thread>

#include "server/server.h"
#include "server/settings.h"

namespace server {

Server::Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root)
    : Index(index),
      Scanner(scanner),
      Watcher(watcher),
      CurrentRoot(root.empty() ? "/" : std::move(root)),
      CacheFile(defaultCachePath()),
      SettingsFile(defaultSettingsPath()),
      searchRoutes_(index, scanner, watcher,
                    {.current = [this] { return currentRoot(); },
                     .start = [this](const std::string& r, bool clear) { StartRootEx(r, clear); }}),
      fileRoutes_(index),
      shellRoutes_(Desktop, [this](const std::string& r, bool clear) { StartRootEx(r, clear); }),
      clipboardRoutes_(index, Desktop),
      settingsRoutes_(index, Desktop, SettingsFile) {}

std::string Server::currentRoot() {
  std::lock_guard lock(mu);
  return CurrentRoot;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    // From now on no background task starts: a root indexing job that begins while the program
    // ends (the start-up task may only now reach it) would otherwise scan a whole volume first.
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
  }
  if (http_) http_->Stop();
  autoSaveThread_ = std::jthread();
  // A task may start another (the start-up task starts the scan task), so the list is taken
  // again until no task is left.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      // A scan task may only now begin its scan (it waits for the watches first), after the
      // program entry cancelled the scans: each new scan is cancelled too until the task ends.
      while (!t.done->load()) {
        Scanner.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      t.thread.join();
    }
  }
  // The start-up task may have started the watcher after the program entry stopped it.
  Watcher.Stop();
  Scanner.Stop();
}

void Server::runTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    if (stopping_) return;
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
