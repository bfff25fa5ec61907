// WatcherTestPeer: hooks into a Watcher for tests and benchmarks only.
//
// Lets a test choose the event stream's options (a small watch limit, fanotify on a temporary
// folder), hold the event task so the queue fills, put events on the queue, wait until the task
// is idle, and read the queue, the drop count, the number of event tasks still running and the
// stream's own figures. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/live/event_stream.h"
#include "engine/live/watcher.h"

namespace engine {

struct WatcherTestPeer {
  // Options for the streams of later starts. A callback in options is called on the stream's
  // thread with each event before the watcher takes it (to observe or hold the stream); the
  // watcher's own callbacks take its place in the stream.
  static void SetStreamOptions(Watcher& w, EventStreamOptions options) { w.testSetStreamOptions(std::move(options)); }
  // Puts path on the current start's queue as the stream would.
  static void Inject(Watcher& w, const std::string& path) { w.testInject(path); }
  // Waits until the event task has nothing queued and nothing in hand, and the stream has set up
  // every folder made or moved in; false on timeout.
  static bool WaitIdle(Watcher& w, std::chrono::milliseconds timeout) { return w.testWaitIdle(timeout); }
  // Holds (or releases) the current start's event task before it takes the next event.
  static void HoldEvents(Watcher& w, bool hold) { w.testHoldEvents(hold); }
  static size_t QueueLength(Watcher& w) { return w.testQueueLength(); }
  // Events the current start's queue dropped because it was full.
  static int64_t Dropped(Watcher& w) { return w.testDropped(); }
  // Event tasks that have not ended yet.
  static size_t LiveTasks(Watcher& w) { return w.testLiveTasks(); }
  static std::optional<EventStreamInfo> StreamInfo(Watcher& w) { return w.testStreamInfo(); }
  static bool WaitStreamReady(Watcher& w, std::chrono::milliseconds timeout) { return w.WaitReady(timeout); }
};

}  // namespace engine
