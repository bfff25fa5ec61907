// A small tmpfs mounted on a folder for the length of a test: to make a disk full on purpose,
// or to mount, move and unmount a file system where a test wants one.
//
// Mounting needs the right to mount (root, or a user namespace that has it); where the machine
// refuses, ok() is false and the test skips. Fill() writes a filler file until the file system
// answers "No space left on device"; Free() deletes it again. The folder is unmounted (lazily, so
// that a file a test left open cannot keep it) and removed when the object goes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vztest {

class SmallVolume {
 public:
  // Mounts a tmpfs of size bytes on dir (created with its parents when missing).
  SmallVolume(std::string dir, size_t bytes) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount tmpfs on ") + dir_ + ": " + std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool ok() const { return mounted_; }
  // Why the mount was refused.
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

  // Moves the mount to dir (which must exist), as one step; false when refused.
  bool MoveTo(const std::string& dir) {
    if (!mounted_ || ::mount(dir_.c_str(), dir.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
    dir_ = dir;
    return true;
  }
  // Unmounts it now, without detaching it from users that hold it: 0, or the errno of the
  // refusal (EBUSY while something keeps it).
  int Unmount() {
    if (!mounted_) return EINVAL;
    if (::umount2(dir_.c_str(), 0) != 0) return errno;
    mounted_ = false;
    return 0;
  }

  // Writes a filler file until no byte more fits; true when the disk is full.
  bool Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'f');
    bool full = false;
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      full = n < 0 && errno == ENOSPC;
      break;
    }
    // The last partial page: single bytes until even one does not fit.
    while (full && ::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
    return full;
  }
  void Free() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return dir_ + "/.filler"; }

  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vztest
