/*
 * Tells whether a path is left out of a whole-volume scan: the first function matches the listed
 * roots themselves and anything below /System/Volumes, the second matches those roots and
 * everything beneath them.
 */
#include "engine/whole_volume.h"

namespace engine {

namespace {

constexpr std::string_view kSkipPaths[] = {
    "/dev", "/proc", "/sys", "/run", "/net", "/media", "/mnt", "/System/Volumes", "/Volumes", "/.vol",
};

bool isUnder(std::string_view path, std::string_view dir) {
  // A prefix counts only at a name boundary, so "/devices" is not under "/dev", but "/dev/sda" is.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

bool IsSkippedOnWholeVolume(std::string_view path) {
  for (std::string_view p : kSkipPaths) {
    if (path == p) return true;
  }
  return path.starts_with("/System/Volumes/");
}

bool IsUnderSkippedOnWholeVolume(std::string_view path) {
  for (std::string_view p : kSkipPaths) {
    if (isUnder(path, p)) return true;
  }
  return false;
}

}  // namespace engine
