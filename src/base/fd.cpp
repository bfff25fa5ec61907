#include "base/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace base {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Pieces of a long path are opened this many bytes at most at a time.
constexpr size_t kPiece = PATH_MAX / 2;

// A handle on the folder that holds the last element of path, and that element; for a path
// short enough to be used whole, AT_FDCWD and the path itself.
struct Parent {
  UniqueFd owner;
  int fd = AT_FDCWD;
  std::string rest;
};

bool parentOf(const std::string& path, Parent& out) {
  if (path.size() < PATH_MAX) {
    out.rest = path;
    return true;
  }
  const size_t lastSlash = path.rfind('/');
  if (path.empty() || path[0] != '/' || lastSlash == std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Walk from "/" to the last element's folder, opening as many elements at once as fit.
  out.owner = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.owner.valid()) return false;
  size_t pos = 1;
  while (pos < lastSlash) {
    size_t end = lastSlash;
    if (end - pos >= kPiece) {
      end = path.rfind('/', pos + kPiece);
      if (end == std::string::npos || end <= pos) {
        errno = ENAMETOOLONG;  // a single name longer than a piece
        return false;
      }
    }
    const std::string piece = path.substr(pos, end - pos);
    UniqueFd next(::openat(out.owner.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return false;
    out.owner = std::move(next);
    pos = end + 1;
  }
  out.fd = out.owner.get();
  out.rest = path.substr(lastSlash + 1);
  return true;
}

}  // namespace

UniqueFd OpenFolder(const std::string& path, bool followLast) {
  Parent p;
  if (!parentOf(path, p)) return UniqueFd();
  const char* name = p.rest.empty() ? "." : p.rest.c_str();
  return UniqueFd(::openat(p.fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW)));
}

int StatxPath(const std::string& path, unsigned mask, struct statx& st) {
  Parent p;
  if (!parentOf(path, p)) return -1;
  const char* name = p.rest.empty() ? "." : p.rest.c_str();
  return ::statx(p.fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, mask, &st);
}

}  // namespace base
