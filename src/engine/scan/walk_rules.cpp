#include "engine/scan/walk_rules.h"

#include "base/paths.h"
#include "engine/scan/whole_volume.h"

namespace engine {

namespace {

// The watcher's system paths: the macOS system volumes (plain byte prefixes, as the event stream
// of that platform reports them) and the Linux pseudo file systems.
bool systemPath(std::string_view path) {
  if (base::HasPrefix(path, "/System/Volumes") || base::HasPrefix(path, "/Volumes")) return true;
  return base::IsUnder(path, "/proc") || base::IsUnder(path, "/sys") || base::IsUnder(path, "/dev") ||
         base::IsUnder(path, "/run");
}

}  // namespace

WalkRules::Verdict WalkRules::Visit(std::string_view path, std::string_view name, bool isDir) const {
  if (systemPaths && systemPath(path)) return Verdict::Skip;
  if (wholeVolume && IsSkippedOnWholeVolume(path)) return Verdict::Skip;
  if (!isDir) return Verdict::Walk;
  if (name == ".git") return Verdict::Skip;
  if (content && name == "node_modules") return Verdict::Skip;
  if (base::HasSuffix(name, ".app")) return content ? Verdict::Skip : Verdict::RecordOnly;
  return Verdict::Walk;
}

bool WalkRules::LeavesOutTree(std::string_view path) const {
  return (wholeVolume && IsUnderSkippedOnWholeVolume(path)) || (systemPaths && systemPath(path));
}

}  // namespace engine
