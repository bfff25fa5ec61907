// The recursive inotify stream: a watch on every folder below the root, set up by a thread of its
// own as folders appear, with the folders beyond half the watch limit looked at in turn on a
// processor budget. Used by start_fsevents; see event_stream.h for what a stream reports.
#pragma once

#include <memory>
#include <string>

#include "engine/live/event_stream.h"

namespace engine {

// A running stream on root (a clean path); null when the root cannot be watched.
std::unique_ptr<EventStream> OpenInotifyStream(const std::string& root, const EventStreamOptions& options);

}  // namespace engine
