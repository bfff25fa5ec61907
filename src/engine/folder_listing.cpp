#include "engine/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fd.h"

namespace engine {

namespace {

// The layout of one getdents64 entry.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

int ReadFolderAt(int fd, std::vector<FolderEntry>& out) {
  alignas(LinuxDirent64) char buf[32 * 1024];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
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
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(nm, std::strlen(nm)), isDir});
    }
  }
}

std::vector<FolderEntry> ListFolder(const std::string& dir) {
  std::vector<FolderEntry> out;
  base::UniqueFd fd = base::OpenFolder(dir, /*followLast=*/true);
  if (fd.valid()) ReadFolderAt(fd.get(), out);
  return out;
}

}  // namespace engine
