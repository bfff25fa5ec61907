// The fanotify stream: one mark per file system below the root, events carrying the folder's
// handle and the entry's name. Needs the right to use fanotify (root); used by start_fsevents for
// the whole volume. See event_stream.h for what a stream reports.
#pragma once

#include <memory>
#include <string>

#include "engine/live/event_stream.h"

namespace engine {

// A running stream on root (a clean path, a folder); null when the marks are refused.
std::unique_ptr<EventStream> OpenFanotifyStream(const std::string& root, const EventStreamOptions& options);

}  // namespace engine
