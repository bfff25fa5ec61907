/*
 * Lists one folder through the raw getdents64 system call. ReadFolderNames packs every name except
 * "." and ".." into one FolderNames, recording each name's offset, length and the type the listing
 * gives. ReadFolderAt turns those into FolderEntry values, asking fstatat for the type only when
 * the listing reports DT_UNKNOWN. ListFolder opens a path and hands the descriptor to
 * ReadFolderAt. The read buffer and the FolderNames are kept per thread and reused by later calls
 * on the same thread.
 */
#include "engine/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/fd.h"

namespace engine {

namespace {

// The layout of one getdents64 entry.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  // The full record length, including padding, so adding it to the offset reaches the next entry
  // in the buffer.
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

int ReadFolderNames(int fd, char* buf, FolderNames& out) {
  out.names.clear();
  out.items.clear();
  for (;;) {
    // Returns the number of bytes filled, 0 once the folder is exhausted; the loop keeps refilling
    // buf until then or until an error.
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
      out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(len), d->d_type});
      // len + 1 copies the terminating NUL as well, so cname can pass the name straight to
      // fstatat.
      out.names.append(nm, len + 1);
    }
  }
}

int ReadFolderAt(int fd, std::vector<FolderEntry>& out) {
  // Allocated once per thread; every call on that thread reuses the same 64 KiB buffer.
  thread_local std::unique_ptr<char[]> buf(new char[kFolderReadBuffer]);
  thread_local FolderNames names;
  const int err = ReadFolderNames(fd, buf.get(), names);
  // Runs even when err is non-zero, so entries read before the error still reach out.
  out.reserve(out.size() + names.items.size());
  for (const FolderNames::Item& it : names.items) {
    bool isDir = it.type == DT_DIR;
    if (it.type == DT_UNKNOWN) {
      struct stat st;
      // With AT_SYMLINK_NOFOLLOW a link to a folder counts as not a folder, and a failed fstatat
      // also gives false.
      isDir = ::fstatat(fd, names.cname(it), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(names.name(it)), isDir});
  }
  // A large folder's text is not kept for the life of the thread.
  if (names.names.capacity() > kFolderReadBuffer) names = FolderNames();
  return err;
}

std::vector<FolderEntry> ListFolder(const std::string& dir) {
  std::vector<FolderEntry> out;
  base::UniqueFd fd = base::OpenFolder(dir, /*followLast=*/true);
  if (fd.valid()) ReadFolderAt(fd.get(), out);
  return out;
}

}  // namespace engine
