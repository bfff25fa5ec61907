// File descriptors: an owner that closes one, and opens and status reads by path that also work
// for paths longer than the system's PATH_MAX (they go through folder handles, a piece at a time).
//
// Safe from any thread; nothing here takes a lock.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Closes now and returns the close's own result (0 when nothing is held), for writers that
  // must know whether their data reached the file.
  int close();

 private:
  int fd_ = -1;
};

// Opens the folder at path (absolute) for listing: O_RDONLY | O_DIRECTORY | O_CLOEXEC, and
// O_NOFOLLOW unless followLast (a link in the last place is then refused). Returns an invalid
// owner with errno set on failure.
UniqueFd OpenFolder(const std::string& path, bool followLast = false);
// statx of the entry at path itself (a final link not followed, no automount), with mask; 0 or
// -1 with errno set, as statx.
int StatxPath(const std::string& path, unsigned mask, struct statx& st);

// One folder's listing as read: the names back to back (each ended by a NUL, so it can be
// passed to the *at calls), where each lies, and the type the listing gives (DT_*).
struct FolderNames {
  struct Item {
    uint32_t off, len;
    uint8_t type;
    uint64_t ino;  // the entry's inode number as the listing gives it
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
  const char* cname(const Item& it) const { return names.data() + it.off; }
};

// The size of the buffer ReadFolderNames reads into.
constexpr size_t kFolderReadBuffer = 64 * 1024;

// Reads every entry of the open folder fd into out (emptied first; "." and ".." left out) with
// getdents64, through buf of kFolderReadBuffer bytes. Returns 0, or the errno that stopped the
// listing (the entries read before it stay in out).
int ReadFolderNames(int fd, char* buf, FolderNames& out);
// The same through a buffer of the calling thread's own.
int ReadFolderNames(int fd, FolderNames& out);

}  // namespace base
