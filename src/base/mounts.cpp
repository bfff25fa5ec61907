/*
 * Splits mountinfo text into lines and blank-separated fields, finds the "-" that ends the
 * optional fields, and builds one entry from the mount ID, the mount point, the type and the
 * source, decoding octal escapes in the paths. The reader loads the whole file and parses it; the
 * poll descriptor and the list of kernel file system names stand apart.
 */
#include "base/mounts.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <fstream>
#include <sstream>

namespace base {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as "\ooo" octal escapes.
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits, the first at most 3, is an escape, so the
    // value fits in a byte: "\040" gives 4*8 = 32, a space.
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

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still parsed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional fields...] - fstype source super
    // Fields are separated by single blanks; blanks inside paths are escaped.
    std::vector<std::string_view> f;
    for (size_t start = 0; start <= line.size();) {
      size_t sp = line.find(' ', start);
      if (sp == std::string_view::npos) sp = line.size();
      // Two blanks in a row give no empty field.
      if (sp > start) f.push_back(line.substr(start, sp - start));
      start = sp + 1;
    }
    size_t dash = 0;
    // The dash is searched for from the seventh field on, past the six fixed ones.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    // A line with no dash, or with no type after the dash, yields no entry.
    if (dash == 0 || dash + 1 >= f.size()) continue;
    MountEntry e;
    e.id = std::atoi(std::string(f[0]).c_str());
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

UniqueFd OpenMountInfoForPoll() { return UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)); }

bool IsPseudoFileSystem(std::string_view fsType) {
  static constexpr std::array<std::string_view, 21> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",      "cgroup",     "cgroup2",    "configfs", "debugfs",
      "devpts",  "devtmpfs",    "efivarfs", "fusectl",    "hugetlbfs",  "mqueue",   "nsfs",
      "proc",    "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs"};
  return std::find(kPseudo.begin(), kPseudo.end(), fsType) != kPseudo.end();
}

}  // namespace base
