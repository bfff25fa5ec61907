// The folders left out of a whole-volume ("/") index: pseudo and device file systems, removable
// and network mounts, and the folders of the macOS volume layout (harmless on Linux). The scanner
// tests each folder it meets against the list; the event stream tests event paths and mount
// points, which may lie anywhere below a listed folder. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace engine {

// True when path is one of the listed folders itself, or lies below "/System/Volumes/".
bool IsSkippedOnWholeVolume(std::string_view path);
// True when path is a listed folder or lies anywhere below one (whole elements: "/devices" is
// not below "/dev").
bool IsUnderSkippedOnWholeVolume(std::string_view path);

}  // namespace engine
