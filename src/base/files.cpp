#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace base {

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", dir);
  }
  std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto err = MakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(e, "mkdir", dir);
  }
  return {};
}

Error WriteFileInPlace(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  size_t done = 0;
  Error err;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "write", path);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  return err;
}

}  // namespace base
