/*
 * Opens a change stream on a cleaned, existing path, choosing fanotify when the options call for
 * it and the path is a folder, and inotify otherwise or when fanotify cannot open; stop_fsevents
 * destroys the stream.
 */
#include "engine/live/event_stream.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "engine/live/fanotify_stream.h"
#include "engine/live/inotify_stream.h"

namespace engine {

std::unique_ptr<EventStream> start_fsevents(const char* path, const EventStreamOptions& options) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  std::string root = base::CleanPath(path);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return nullptr;
  // With the default WholeVolume, only the root "/" tries fanotify; "/home" goes straight to
  // inotify.
  bool tryFanotify = options.fanotify == FanotifyUse::Always ||
                     (options.fanotify == FanotifyUse::WholeVolume && root == "/");
  if (tryFanotify && S_ISDIR(st.st_mode)) {
    // A refused mark falls back to inotify without a word.
    if (auto fs = OpenFanotifyStream(root, options)) return fs;
  }
  return OpenInotifyStream(root, options);
}

void stop_fsevents(std::unique_ptr<EventStream> stream) { stream.reset(); }

}  // namespace engine
