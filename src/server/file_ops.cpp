#include "server/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/paths.h"

namespace server {

namespace {

constexpr std::string_view kDataVolume = "/System/Volumes/Data";
constexpr mode_t kModeBits = 07777;
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

base::Error copyLink(const std::string& source, const std::string& destination, const struct stat& st,
                     bool* made) {
  std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  for (;;) {
    ssize_t n = readlink(source.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::FromErrno(errno, "readlink", source);
    if (static_cast<size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<size_t>(n));
      if (symlink(target.c_str(), destination.c_str()) != 0)
        return base::Error::FromErrno(errno, "symlink", target + " " + destination);
      if (made) *made = true;
      return {};
    }
    buf.resize(buf.size() * 2);  // the link changed since its status was read
  }
}

base::Error copyBytes(int in, int out, const std::string& source, const std::string& destination) {
  // In-kernel copy first (it shares extents where the file system can); plain reads and writes
  // when the kernel cannot copy between these two files, or reports nothing for a file whose
  // size it does not know (proc-like files).
  bool kernelCopy = true;
  bool copiedAny = false;
  while (kernelCopy) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copiedAny = true;
      continue;
    }
    if (n == 0 && copiedAny) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF && errno != EPERM)
      return base::Error::FromErrno(errno, "copy_file_range", source + " " + destination);
    kernelCopy = false;
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    ssize_t n = read(in, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read", source);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write", destination);
      }
      off += w;
    }
  }
}

// The item at destination must not exist yet and is created here (a file with O_EXCL, a folder
// with a plain mkdir, a link), so that the copy never writes into an item made by someone else.
// *made (when given) is set once destination itself has been created by this call.
base::Error copyEntry(const std::string& source, const std::string& destination, bool top, int* skipped,
                      bool* made = nullptr);

// A special file is never opened (opening a pipe blocks, reading a device may never end).
base::Error skipSpecial(const std::string& source, bool top, int* skipped) {
  if (top) return base::Error::New("copy " + source + ": not a regular file, folder or link");
  if (skipped) ++*skipped;
  return {};
}

base::Error copyFile(const std::string& source, const std::string& destination, bool top, int* skipped,
                     bool* made) {
  // O_NONBLOCK and O_NOFOLLOW: if the entry was replaced by a pipe or a link since its status
  // was read, opening it neither blocks nor follows the link.
  base::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in.valid()) return base::Error::FromErrno(errno, "open", source);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return base::Error::FromErrno(errno, "stat", source);
  if (!S_ISREG(st.st_mode)) return skipSpecial(source, top, skipped);
  fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  // O_EXCL: anything already at the destination (a file, a pipe, a dangling link, which the
  // free-name test, following links, takes for a free name) refuses at once; it is never
  // written into, waited on or written through.
  base::UniqueFd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                          st.st_mode & kModeBits));
  if (!out.valid()) return base::Error::FromErrno(errno, "open", destination);
  if (made) *made = true;
  struct stat outSt {};
  if (fstat(out.get(), &outSt) != 0) return base::Error::FromErrno(errno, "stat", destination);
  if (!S_ISREG(outSt.st_mode)) return base::Error::FromErrno(EINVAL, "open", destination);
  fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);

  if (auto err = copyBytes(in.get(), out.get(), source, destination)) return err;
  if (fsync(out.get()) != 0) return base::Error::FromErrno(errno, "sync", destination);
  return {};
}

base::Error copyDir(const std::string& source, const std::string& destination, const struct stat& st,
                    int* skipped, bool* made) {
  const mode_t want = st.st_mode & kModeBits;
  // The copy must be writable while it is filled, whatever the source folder's bits say.
  if (mkdir(destination.c_str(), (want & 0777) | S_IRWXU) != 0)
    return base::Error::FromErrno(errno, "mkdir", destination);
  if (made) *made = true;

  // The folder's own bits, applied on every way out once its entries are in.
  auto finish = [&](base::Error err) {
    struct stat now {};
    if (stat(destination.c_str(), &now) == 0) {
      mode_t mode = (now.st_mode & kModeBits & ~(S_IRWXU & ~want)) | (want & kSpecialBits);
      if (mode != (now.st_mode & kModeBits)) chmod(destination.c_str(), mode);
    }
    return err;
  };

  // The source was read as a folder; one swapped for a link since is refused, not followed.
  base::UniqueFd dir = base::OpenFolder(source);
  if (!dir.valid()) return finish(base::Error::FromErrno(errno, "open", source));
  base::FolderNames listing;
  const int readErr = base::ReadFolderNames(dir.get(), listing);
  dir.reset();
  if (readErr != 0) return finish(base::Error::FromErrno(readErr, "readdirent", source));
  std::vector<std::string_view> names;
  names.reserve(listing.items.size());
  for (const base::FolderNames::Item& it : listing.items) names.push_back(listing.name(it));
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    if (auto err = copyEntry(base::JoinPath(source, name), base::JoinPath(destination, name), false, skipped))
      return finish(err);
  }
  return finish({});
}

base::Error copyEntry(const std::string& source, const std::string& destination, bool top, int* skipped,
                      bool* made) {
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat", source);
  if (S_ISLNK(st.st_mode)) return copyLink(source, destination, st, made);
  if (S_ISDIR(st.st_mode)) return copyDir(source, destination, st, skipped, made);
  if (S_ISREG(st.st_mode)) return copyFile(source, destination, top, skipped, made);
  return skipSpecial(source, top, skipped);
}

// Removes a copy this process made, whatever bits its folders were given: each folder is made
// writable before its entries go. Links are removed, never followed. The first failure is kept,
// the rest is still removed.
base::Error removeCopy(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : base::Error::FromErrno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0) return base::Error::FromErrno(errno, "unlink", path);
    return {};
  }
  chmod(path.c_str(), (st.st_mode & 0777) | S_IRWXU);
  base::Error first;
  // A folder swapped for a link since it was read is not listed through the link.
  if (base::UniqueFd dir = base::OpenFolder(path); dir.valid()) {
    base::FolderNames listing;
    base::ReadFolderNames(dir.get(), listing);
    dir.reset();
    for (const base::FolderNames::Item& it : listing.items) {
      base::Error err = removeCopy(base::JoinPath(path, listing.name(it)));
      if (err && !first) first = err;
    }
  }
  if (rmdir(path.c_str()) != 0 && !first) first = base::Error::FromErrno(errno, "rmdir", path);
  return first;
}

}  // namespace

std::string dataVolumeTwin(std::string_view path) {
  if (base::HasPrefix(path, "/Applications/")) return std::string(kDataVolume) + std::string(path);
  if (base::HasPrefix(path, "/System/Volumes/Data/Applications/"))
    return std::string(path.substr(kDataVolume.size()));
  return "";
}

bool endsInDotElement(std::string_view path) {
  std::string_view last = base::BaseName(path);
  return last == "." || last == "..";
}

bool emptyOrRootPath(std::string_view path) {
  if (path.empty()) return true;
  if (path[0] == '/') return base::CleanPath(path) == "/";
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return false;
  return base::JoinPath(cwd, path) == "/";
}

base::Error removeAll(const std::string& path) {
  if (hasNul(path)) return base::Error::FromErrno(EINVAL, "unlinkat", path);
  // "link/" would name the folder behind the link; the link itself is what goes.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path ending in "." or ".." cannot be removed itself (rmdir refuses it), so the walk would
  // empty the folder it names and then fail: refused before anything goes, as rm does.
  if (endsInDotElement(p)) return base::Error::FromErrno(EINVAL, "unlinkat", p);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::Error::FromErrno(ec.value(), "unlinkat", p);
  return {};
}

int renameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (hasNul(oldPath) || hasNul(newPath)) {
    errno = EINVAL;
    return -1;
  }
  if (renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  return rename(oldPath.c_str(), newPath.c_str());
}

std::string getUniquePastePath(std::string_view folder, std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  auto taken = [](const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  };
  std::string candidate = base::JoinPath(folder, std::string(stem) + " copy" + std::string(ext));
  for (int n = 2; taken(candidate); ++n)
    candidate = base::JoinPath(folder, std::string(stem) + " copy " + std::to_string(n) + std::string(ext));
  return candidate;
}

base::Error copyRecursive(const std::string& source, const std::string& destination, bool whole) {
  if (hasNul(source)) return base::Error::FromErrno(EINVAL, "lstat", source);
  if (hasNul(destination)) return base::Error::FromErrno(EINVAL, "open", destination);
  int skipped = 0;
  bool made = false;
  base::Error err = copyEntry(source, destination, true, &skipped, &made);
  if (!err && whole && skipped > 0)
    err = base::Error::New("copy " + source + ": holds entries that cannot be copied (pipes, sockets or devices)");
  // Only what this copy made goes: an item that stood at the destination before is left alone.
  if (err && made) (void)removeCopy(destination);
  return err;
}

bool isSameOrBelow(const std::string& candidate, const std::string& folder) {
  std::string c = realPath(candidate), f = realPath(folder);
  if (c.empty() || f.empty()) return false;
  if (c == f || f == "/") return true;
  return c.size() > f.size() && base::HasPrefix(c, f) && c[f.size()] == '/';
}

}  // namespace server
