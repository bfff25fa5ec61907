/*
 * Picks the user-visible volumes out of a mount table the caller has already read, finds the label
 * of the file system mounted at "/", and reads a file system's capacity. VolumeMountPoints is
 * driven only by the entries it is given. RootVolumeName also stats "/" and every entry of the
 * label folder, so its answer depends on the live system. StatVolume is a thin wrapper over
 * statvfs. No state is kept between calls.
 */
#include "platform/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "base/paths.h"

namespace platform {

namespace {

// udev writes unsafe bytes of a label link's name as "\xHH".
std::string decodeHexEscapes(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The escape takes four bytes, so the i + 3 bound keeps every index read in range. "a\x20b"
    // becomes "a b". A backslash without "x" and two hex digits after it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

// Only strictly below counts: the folder itself and "/media/" are rejected because at least one
// byte must follow the slash. "/media/usb" passes, and "/mediax" fails the slash test.
bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && base::HasPrefix(path, folder) && path[folder.size()] == '/';
}

}  // namespace

std::vector<std::string> VolumeMountPoints(const std::vector<base::MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    if (base::IsPseudoFileSystem(m.fsType)) continue;
    if (below(m.mountPoint, "/media") || below(m.mountPoint, "/run/media") || below(m.mountPoint, "/mnt"))
      out.push_back(m.mountPoint);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RootVolumeName(const std::vector<base::MountEntry>& mounts, const std::string& labelDir) {
  // The last mount on "/" is the one in effect.
  const base::MountEntry* root = nullptr;
  for (const auto& m : mounts)
    if (m.mountPoint == "/") root = &m;
  struct stat rootSt {};
  // A label link is matched in one of two ways. The first is a block device whose number equals
  // the device of "/". Failing that, both resolved paths must be equal; this path is used only for
  // an absolute source such as "/dev/sda1", and it stays "" when the source cannot be resolved.
  bool haveRootDev = stat("/", &rootSt) == 0;
  std::string rootSource = root && !root->source.empty() && root->source[0] == '/' ? realPath(root->source) : "";

  base::UniqueFd dir = base::OpenFolder(labelDir, /*followLast=*/true);
  if (!dir.valid()) return "";
  base::FolderNames listing;
  base::ReadFolderNames(dir.get(), listing);
  dir.reset();
  std::vector<std::string_view> names;
  names.reserve(listing.items.size());
  for (const base::FolderNames::Item& it : listing.items) names.push_back(listing.name(it));
  // Sorting makes the byte-order first label win when several links name the root device, whatever
  // order the folder listing returned.
  std::sort(names.begin(), names.end());
  for (std::string_view n : names) {
    std::string link = base::JoinPath(labelDir, n);
    struct stat st {};
    // stat follows the link, so a link whose device is gone is skipped.
    if (stat(link.c_str(), &st) != 0) continue;
    bool same = haveRootDev && S_ISBLK(st.st_mode) && st.st_rdev == rootSt.st_dev;
    if (!same && !rootSource.empty()) same = realPath(link) == rootSource;
    if (same) return decodeHexEscapes(n);
  }
  return "";
}

base::Result<VolumeFigures> StatVolume(const std::string& path) {
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) return {{}, base::Error::FromErrno(errno, "statvfs", path)};
  VolumeFigures f;
  // The cast comes before the multiply, so 32-bit block counts cannot overflow. For example, 1000
  // blocks of 4096 bytes give 4096000.
  f.totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  f.freeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return {f, {}};
}

}  // namespace platform
