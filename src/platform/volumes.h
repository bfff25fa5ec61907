// Mounted volumes: the mount table, the start-up volume's label and capacity figures.
//
// ReadMountInfo parses /proc/self/mountinfo (mount points with their octal escapes decoded).
// VolumeMountPoints keeps the mounts that lie below "/media", "/run/media" or "/mnt", without
// pseudo file systems, each once, in byte order. RootVolumeName finds the label of the file
// system mounted at "/" through the links of /dev/disk/by-label. StatVolume reads statvfs.
// Pure functions apart from the reads named; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;  // the mount source (a device path for disk file systems)
};

struct VolumeFigures {
  uint64_t totalBytes = 0;  // f_blocks * f_frsize
  uint64_t freeBytes = 0;   // f_bavail * f_frsize: space an unprivileged user may fill
};

// The entries of a mountinfo text, in its order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount table of this process; empty when it cannot be read.
std::vector<MountEntry> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");
// proc, sysfs, cgroup, autofs and the other kernel file systems that hold no user data.
bool IsPseudoFileSystem(std::string_view fsType);
// The user-visible volume mount points among mounts (see above).
std::vector<std::string> VolumeMountPoints(const std::vector<MountEntry>& mounts);
// The label of the file system mounted at "/", or "" when it has none (or none is found).
std::string RootVolumeName(const std::vector<MountEntry>& mounts,
                           const std::string& labelDir = "/dev/disk/by-label");
// Capacity figures of the file system holding path (links followed); "statvfs PATH: ...".
base::Result<VolumeFigures> StatVolume(const std::string& path);

}  // namespace platform
