// Watcher: keeps the Index (and the content index) current from file-system events.
//
// Start opens an event stream on a folder (inotify, or fanotify for a whole-volume root where
// the process may use it); a callback puts each changed path on a bounded queue of 10000 events
// (a full queue drops the event, the callback never waits), and one event task applies them in
// order by looking at the path on disk. Start always stops a previous run first. Every method is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/index.h"

namespace engine {

struct WatcherRun;

struct WatcherStats {
  std::string watchedPath;
  bool isWatching = false;
  int64_t eventsHandled = 0;  // since the program started
  // Local wall-clock time the last event was taken off the queue; empty before the first.
  std::optional<std::chrono::system_clock::time_point> lastEventTime;
};

class Watcher {
 public:
  explicit Watcher(Index& index);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts (or restarts) watching path. Returns "invalid argument" when no stream can be made.
  base::Error Start(const std::string& path);
  // Stops watching; harmless when not watching.
  void Stop();
  WatcherStats Stats() const;

 private:
  friend struct WatcherTestPeer;
  struct State;
  // The body of a stop; called with the start/stop mutex held.
  void stopLocked();
  // The event task of one start: handles that start's queue until its stop signal.
  void processEvents(const std::shared_ptr<WatcherRun>& run);
  // Brings the index into line with what is at path on disk now.
  void handleItem(const std::string& path);
  // Adds every entry below folder (depth first, names in byte order, links not followed).
  void walkSubtree(const std::string& folder);

  std::unique_ptr<State> state_;
  Index& index_;
};

std::unique_ptr<Watcher> NewWatcher(Index& index);

}  // namespace engine
