#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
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

Error MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", path);
  // What is at the name now, without following a link: a folder made by this call, or whatever
  // was there before it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) return Error::New(path + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error::New(path + " belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::New(path + " is open to other users (mode " + mode + ")");
  }
  return {};
}

namespace {

// Writes all of text to fd; the error names path.
Error writeAll(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string TempFileName(const std::string& path) {
  // Unique per process and per call: two writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

void RemoveStaleTempFiles(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = std::string(BaseName(path)) + ".tmp.";
  UniqueFd d = OpenFolder(dir, /*followLast=*/true);
  if (!d.valid()) return;
  FolderNames listing;
  ReadFolderNames(d.get(), listing);
  d.reset();
  std::vector<std::string_view> stale;
  for (const FolderNames::Item& it : listing.items) {
    std::string_view name = listing.name(it);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    std::string_view pidText = rest.substr(0, rest.find('.'));
    if (pidText.empty() || pidText.size() > 9 ||
        pidText.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pidText)));
    if (pid <= 0 || pid == ::getpid()) continue;
    // A process of another user answers EPERM: it runs, and its file is left alone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  for (const auto& name : stale) ::unlink(JoinPath(dir, name).c_str());
}

Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = TempFileName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Error::FromErrno(errno, "open", tmp);
  }
  if (fd < 0) return Error::FromErrno(EEXIST, "open", tmp);
  // Exactly mode, whatever the process's umask takes away at creation.
  Error err = ::fchmod(fd, mode) == 0 ? Error() : Error::FromErrno(errno, "chmod", tmp);
  if (!err) err = writeAll(fd, text, tmp);
  // A full disk can show only here, on file systems that allocate late.
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno(errno, "sync", tmp);
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno(errno, "rename", tmp + " " + path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the folder's entry list.
  int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Error WriteFileInPlace(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err = writeAll(fd, text, path);
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  return err;
}

}  // namespace base
