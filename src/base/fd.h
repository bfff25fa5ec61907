// File descriptors: an owner that closes one, and opens and status reads by path that also work
// for paths longer than the system's PATH_MAX (they go through folder handles, a piece at a time).
//
// Safe from any thread; nothing here takes a lock.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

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

}  // namespace base
