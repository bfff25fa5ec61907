/*
 * Tests paths against one fixed folder list: IsSkippedOnWholeVolume matches exact entries, while
 * IsUnderSkippedOnWholeVolume also matches anything below an entry.
 */
#include "engine/scan/whole_volume.h"

#include "base/paths.h"

namespace engine {

namespace {

constexpr std::string_view kSkipPaths[] = {
    "/dev", "/proc", "/sys", "/run", "/net", "/media", "/mnt", "/System/Volumes", "/Volumes", "/.vol",
};

}  // namespace

bool IsSkippedOnWholeVolume(std::string_view path) {
  for (std::string_view p : kSkipPaths) {
    if (path == p) return true;
  }
  // Only this prefix reaches deeper: "/System/Volumes/Data" is skipped, but "/Volumes/x" is not,
  // since "/Volumes" counts only as an exact match.
  return path.starts_with("/System/Volumes/");
}

bool IsUnderSkippedOnWholeVolume(std::string_view path) {
  for (std::string_view p : kSkipPaths) {
    if (base::IsUnder(path, p)) return true;
  }
  return false;
}

}  // namespace engine
