#include "platform/volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/paths.h"

namespace platform {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as "\ooo" octal escapes.
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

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

bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && base::HasPrefix(path, folder) && path[folder.size()] == '/';
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional fields...] - fstype source super
    // Fields are separated by single blanks; blanks inside paths are escaped.
    std::vector<std::string_view> f;
    for (size_t start = 0; start <= line.size();) {
      size_t sp = line.find(' ', start);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > start) f.push_back(line.substr(start, sp - start));
      start = sp + 1;
    }
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 1 >= f.size()) continue;
    MountEntry e;
    e.mountPoint = decodeOctal(f[4]);
    e.fsType = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) e.source = decodeOctal(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MountEntry> ReadMountInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

bool IsPseudoFileSystem(std::string_view fsType) {
  static constexpr std::array<std::string_view, 21> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",      "cgroup",     "cgroup2",    "configfs", "debugfs",
      "devpts",  "devtmpfs",    "efivarfs", "fusectl",    "hugetlbfs",  "mqueue",   "nsfs",
      "proc",    "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs"};
  return std::find(kPseudo.begin(), kPseudo.end(), fsType) != kPseudo.end();
}

std::vector<std::string> VolumeMountPoints(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    if (IsPseudoFileSystem(m.fsType)) continue;
    if (below(m.mountPoint, "/media") || below(m.mountPoint, "/run/media") || below(m.mountPoint, "/mnt"))
      out.push_back(m.mountPoint);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RootVolumeName(const std::vector<MountEntry>& mounts, const std::string& labelDir) {
  // The last mount on "/" is the one in effect.
  const MountEntry* root = nullptr;
  for (const auto& m : mounts)
    if (m.mountPoint == "/") root = &m;
  struct stat rootSt {};
  bool haveRootDev = stat("/", &rootSt) == 0;
  std::string rootSource = root && !root->source.empty() && root->source[0] == '/' ? realPath(root->source) : "";

  DIR* dir = opendir(labelDir.c_str());
  if (!dir) return "";
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string link = base::JoinPath(labelDir, n);
    struct stat st {};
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
  f.totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  f.freeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return {f, {}};
}

}  // namespace platform
