// The mount table: /proc/self/mountinfo parsed, one entry per mount (mount points with their
// octal escapes decoded), and the kernel file systems that hold no user data. Shared by the
// event stream (which marks every file system below a root and follows mounts and unmounts
// below it) and the volume list. Pure functions apart from the reads named; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace base {

struct MountEntry {
  int id = -1;  // the mount's ID: a new mount at the same point has another one
  std::string mountPoint;
  std::string fsType;
  std::string source;  // the mount source (a device path for disk file systems)
};

// The entries of a mountinfo text, in its order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount table of this process; empty when it cannot be read.
std::vector<MountEntry> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");
// A descriptor of this process's mount table to poll: POLLPRI (with POLLERR) says that the
// table changed since the last poll that said so (or since the open). Not valid when it cannot be
// opened.
UniqueFd OpenMountInfoForPoll();
// proc, sysfs, cgroup, autofs and the other kernel file systems that hold no user data.
bool IsPseudoFileSystem(std::string_view fsType);

}  // namespace base
