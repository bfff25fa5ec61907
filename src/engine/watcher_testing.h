// WatcherTestPeer: hooks into a Watcher for tests and benchmarks only.
//
// Lets a test choose the event stream's options (a small watch limit, fanotify on a temporary
// folder), hold the event task so the queue fills, and read the queue, the drop count, the
// number of event tasks still running and the stream's own figures. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/event_stream.h"
#include "engine/watcher.h"

namespace engine {

struct WatcherTestPeer {
  // Options for the streams of later starts.
  static void SetStreamOptions(Watcher& w, EventStreamOptions options);
  // Holds (or releases) the current start's event task before it takes the next event.
  static void HoldEvents(Watcher& w, bool hold);
  static size_t QueueLength(Watcher& w);
  // Events the current start's queue dropped because it was full.
  static int64_t Dropped(Watcher& w);
  // Event tasks that have not ended yet.
  static size_t LiveTasks(Watcher& w);
  static std::optional<EventStreamInfo> StreamInfo(Watcher& w);
  static bool WaitStreamReady(Watcher& w, std::chrono::milliseconds timeout);
};

}  // namespace engine
