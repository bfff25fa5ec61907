#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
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

namespace {

// Saves of one path within this process take turns, so that the process's one temporary name
// for it has one writer at a time.
class PathTurns {
 public:
  explicit PathTurns(const std::string& path) : path_(path) {
    std::unique_lock lock(mu());
    cv().wait(lock, [&] { return !busy().contains(path_); });
    busy().insert(path_);
  }
  ~PathTurns() {
    std::lock_guard lock(mu());
    busy().erase(path_);
    cv().notify_all();
  }
  PathTurns(const PathTurns&) = delete;
  PathTurns& operator=(const PathTurns&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::set<std::string>& busy() {
    static std::set<std::string> b;
    return b;
  }
  const std::string path_;
};

}  // namespace

Error WriteFileAtomic(const std::string& path, const AtomicWriteOptions& options, const FileBytesWriter& write,
                      AtomicWriteStep* failedStep) {
  AtomicWriteStep ignored;
  AtomicWriteStep& step = failedStep ? *failedStep : ignored;
  PathTurns turn(path);
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  auto create = [&] { return ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode); };
  UniqueFd fd(create());
  if (!fd.valid() && errno == EEXIST) {
    if (::unlink(tmp.c_str()) == 0) fd = UniqueFd(create());
    else errno = EEXIST;  // the name stays taken: the open's own failure is the one to report
  }
  step = AtomicWriteStep::Create;
  if (!fd.valid()) return Error::FromErrno(errno, "open", tmp);
  auto fail = [&](AtomicWriteStep at, Error err) {
    step = at;
    fd.close();
    ::unlink(tmp.c_str());
    return err;
  };
  if (options.exactMode && ::fchmod(fd.get(), options.mode) != 0)
    return fail(AtomicWriteStep::Create, Error::FromErrno(errno, "chmod", tmp));
  if (Error err = write(fd.get(), tmp)) return fail(AtomicWriteStep::Write, err);
  // The bytes reach the disk before the rename makes them the file; a full disk can show only
  // here, on file systems that allocate late.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
    return fail(AtomicWriteStep::Sync, Error::FromErrno(errno, "sync", tmp));
  if (fd.close() != 0) return fail(AtomicWriteStep::Close, Error::FromErrno(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    step = AtomicWriteStep::Rename;
    return Error::FromErrno(errno, "rename", tmp + " " + path);
  }
  // The rename itself reaches the disk with the folder's entries. The file is in place either
  // way, so a failure here is not the save's.
  if (int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  return WriteFileAtomic(path, {.mode = mode, .exactMode = true},
                         [text](int fd, const std::string& tmp) { return writeAll(fd, text, tmp); });
}

Error WriteFileInPlace(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err = writeAll(fd, text, path);
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  return err;
}

}  // namespace base
