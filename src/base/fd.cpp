#include "base/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace base {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

namespace {

// The layout of one getdents64 entry.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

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

int ReadFolderNames(int fd, char* buf, FolderNames& out) {
  out.names.clear();
  out.items.clear();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, kFolderReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      const size_t len = std::strlen(nm);
      out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(len), d->d_type, d->d_ino});
      out.names.append(nm, len + 1);
    }
  }
}

int ReadFolderNames(int fd, FolderNames& out) {
  thread_local std::unique_ptr<char[]> buf(new char[kFolderReadBuffer]);
  return ReadFolderNames(fd, buf.get(), out);
}

}  // namespace base
