// Mounted volumes: the user-visible volumes among the mounts, the start-up volume's label and
// capacity figures.
//
// The mount table they read is base/mounts.h (base::ReadMountInfo). VolumeMountPoints keeps the
// mounts that lie below "/media", "/run/media" or "/mnt", without pseudo file systems, each once,
// in byte order. RootVolumeName finds the label of the file system mounted at "/" through the
// links of /dev/disk/by-label. StatVolume reads statvfs.
// Pure functions apart from the reads named; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mounts.h"

namespace platform {

struct VolumeFigures {
  uint64_t totalBytes = 0;  // f_blocks * f_frsize
  uint64_t freeBytes = 0;   // f_bavail * f_frsize: space an unprivileged user may fill
};

// The user-visible volume mount points among mounts (see above).
std::vector<std::string> VolumeMountPoints(const std::vector<base::MountEntry>& mounts);
// The label of the file system mounted at "/", or "" when it has none (or none is found).
std::string RootVolumeName(const std::vector<base::MountEntry>& mounts,
                           const std::string& labelDir = "/dev/disk/by-label");
// Capacity figures of the file system holding path (links followed); "statvfs PATH: ...".
base::Result<VolumeFigures> StatVolume(const std::string& path);

}  // namespace platform
