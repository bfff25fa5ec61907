#include "server/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// Where an item of a copy stands: a folder descriptor and a name in that folder (AT_FDCWD and
// the whole path for the item a copy starts from), and its path for messages. Every step of a
// copy goes through such a pair, never through a path looked up again: a folder renamed, or
// replaced by a link, while the copy runs cannot lead the copy anywhere else.
struct Place {
  int dir;
  const char* name;
  const std::string& path;
};

// The item the copy created at its destination, so that a failed copy removes that item and
// nothing that took its name meanwhile.
struct Created {
  bool made = false;
  dev_t dev = 0;
  ino_t ino = 0;
  void set(const struct stat& st) {
    made = true;
    dev = st.st_dev;
    ino = st.st_ino;
  }
};

std::string childPath(const std::string& folder, std::string_view name) { return base::JoinName(folder, name); }

// The set-id and sticky bits a copy keeps of want: a copy that belongs to another user than its
// source keeps neither set-user-ID nor set-group-ID (a program of one user, copied by root, must
// not run as root), one of another group keeps no set-group-ID.
mode_t keptSpecialBits(mode_t want, const struct stat& source, const struct stat& copy) {
  mode_t bits = want & kSpecialBits;
  if (copy.st_uid != source.st_uid) bits &= ~(S_ISUID | S_ISGID);
  if (copy.st_gid != source.st_gid) bits &= ~S_ISGID;
  return bits;
}

base::Error copyLink(const Place& from, const Place& to, const struct stat& st, Created* created) {
  std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  for (;;) {
    ssize_t n = readlinkat(from.dir, from.name, buf.data(), buf.size());
    if (n < 0) return base::Error::FromErrno(errno, "readlink", from.path);
    if (static_cast<size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<size_t>(n));
      if (symlinkat(target.c_str(), to.dir, to.name) != 0)
        return base::Error::FromErrno(errno, "symlink", target + " " + to.path);
      struct stat made {};
      if (created && fstatat(to.dir, to.name, &made, AT_SYMLINK_NOFOLLOW) == 0) created->set(made);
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

// Copies the item at from to a new item at to, where nothing may stand yet: a file is created
// with O_EXCL, a folder with mkdirat, a link with symlinkat, so that the copy never writes into
// an item made by someone else. created (when given) learns the item once it exists.
base::Error copyEntry(const Place& from, const Place& to, bool top, int* skipped, Created* created = nullptr);

// A special file is never opened (opening a pipe blocks, reading a device may never end).
base::Error skipSpecial(const std::string& source, bool top, int* skipped) {
  if (top) return base::Error::New("copy " + source + ": not a regular file, folder or link");
  if (skipped) ++*skipped;
  return {};
}

base::Error copyFile(const Place& from, const Place& to, bool top, int* skipped, Created* created) {
  // O_NONBLOCK and O_NOFOLLOW: if the entry was replaced by a pipe or a link since its status
  // was read, opening it neither blocks nor follows the link.
  base::UniqueFd in(openat(from.dir, from.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in.valid()) return base::Error::FromErrno(errno, "open", from.path);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return base::Error::FromErrno(errno, "stat", from.path);
  if (!S_ISREG(st.st_mode)) return skipSpecial(from.path, top, skipped);
  fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  // O_EXCL: anything already at the destination (a file, a pipe, a dangling link, which the
  // free-name test, following links, takes for a free name) refuses at once; it is never
  // written into, waited on or written through. The permission bits come first; the set-id and
  // sticky bits only once the bytes are in.
  const mode_t want = st.st_mode & kModeBits;
  base::UniqueFd out(openat(to.dir, to.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, want & 0777));
  if (!out.valid()) return base::Error::FromErrno(errno, "open", to.path);
  struct stat outSt {};
  if (fstat(out.get(), &outSt) != 0) return base::Error::FromErrno(errno, "stat", to.path);
  if (created) created->set(outSt);

  if (auto err = copyBytes(in.get(), out.get(), from.path, to.path)) return err;
  if (mode_t special = keptSpecialBits(want, st, outSt); special != 0) {
    if (fchmod(out.get(), (outSt.st_mode & 0777) | special) != 0) return base::Error::FromErrno(errno, "chmod", to.path);
  }
  if (fsync(out.get()) != 0) return base::Error::FromErrno(errno, "sync", to.path);
  return {};
}

// True when the open folder holds no entry.
bool isEmptyFolder(int fd) {
  base::FolderNames listing;
  return base::ReadFolderNames(fd, listing) == 0 && listing.items.empty();
}

base::Error copyDir(const Place& from, const Place& to, int* skipped, Created* created) {
  // The source was read as a folder; one swapped for a link since is refused, not followed.
  base::UniqueFd in(openat(from.dir, from.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return base::Error::FromErrno(errno, "open", from.path);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return base::Error::FromErrno(errno, "stat", from.path);
  const mode_t want = st.st_mode & kModeBits;

  // The copy must be writable while it is filled, whatever the source folder's bits say.
  if (mkdirat(to.dir, to.name, (want & 0777) | S_IRWXU) != 0) return base::Error::FromErrno(errno, "mkdir", to.path);
  // The folder just made, held from here on. Whatever took its name between the two calls (a
  // link, someone else's folder with things in it) is refused, never filled.
  base::UniqueFd out(openat(to.dir, to.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) {
    const int e = errno;
    // Not replaced, only not opened (no descriptor left, say): the empty folder goes again.
    if (e != ELOOP && e != ENOTDIR) unlinkat(to.dir, to.name, AT_REMOVEDIR);
    return base::Error::FromErrno(e, "open", to.path);
  }
  struct stat outSt {};
  if (fstat(out.get(), &outSt) != 0) return base::Error::FromErrno(errno, "stat", to.path);
  if (!isEmptyFolder(out.get())) return base::Error::FromErrno(EEXIST, "mkdir", to.path);
  if (created) created->set(outSt);

  // The folder's own bits, applied through its descriptor on every way out once its entries
  // are in: the owner's bits the source lacks taken away, the set-id and sticky bits it may keep.
  auto finish = [&](base::Error err) {
    struct stat now {};
    if (fstat(out.get(), &now) == 0) {
      mode_t mode = (now.st_mode & kModeBits & ~(S_IRWXU & ~want)) | keptSpecialBits(want, st, now);
      if (mode != (now.st_mode & kModeBits)) fchmod(out.get(), mode);
    }
    return err;
  };

  base::FolderNames listing;
  if (const int readErr = base::ReadFolderNames(in.get(), listing); readErr != 0)
    return finish(base::Error::FromErrno(readErr, "readdirent", from.path));
  std::vector<const base::FolderNames::Item*> items;
  items.reserve(listing.items.size());
  for (const base::FolderNames::Item& it : listing.items) items.push_back(&it);
  std::sort(items.begin(), items.end(), [&](const auto* a, const auto* b) { return listing.name(*a) < listing.name(*b); });
  for (const base::FolderNames::Item* it : items) {
    const std::string fromPath = childPath(from.path, listing.name(*it));
    const std::string toPath = childPath(to.path, listing.name(*it));
    if (auto err = copyEntry({in.get(), listing.cname(*it), fromPath}, {out.get(), listing.cname(*it), toPath}, false, skipped))
      return finish(err);
  }
  return finish({});
}

base::Error copyEntry(const Place& from, const Place& to, bool top, int* skipped, Created* created) {
  struct stat st {};
  if (fstatat(from.dir, from.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Error::FromErrno(errno, "lstat", from.path);
  if (S_ISLNK(st.st_mode)) return copyLink(from, to, st, created);
  if (S_ISDIR(st.st_mode)) return copyDir(from, to, skipped, created);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, top, skipped, created);
  return skipSpecial(from.path, top, skipped);
}

// Empties the open folder fd, a folder of a copy this process made, whatever bits its folders
// were given: each folder is made writable before its entries go. Links are removed, never
// followed. The first failure is kept, the rest is still removed.
base::Error emptyCopy(int fd, const std::string& path) {
  base::Error first;
  base::FolderNames listing;
  base::ReadFolderNames(fd, listing);
  for (const base::FolderNames::Item& it : listing.items) {
    const std::string childP = childPath(path, listing.name(it));
    struct stat st {};
    if (fstatat(fd, listing.cname(it), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(openat(fd, listing.cname(it), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmod(sub.get(), (st.st_mode & kModeBits) | S_IRWXU);
        base::Error err = emptyCopy(sub.get(), childP);
        if (err && !first) first = err;
      }
    }
    if (unlinkat(fd, listing.cname(it), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !first)
      first = base::Error::FromErrno(errno, S_ISDIR(st.st_mode) ? "rmdir" : "unlink", childP);
  }
  return first;
}

// Removes the item a copy created at place: only while the entry there is still that item (one
// that took its name meanwhile is left alone).
base::Error removeCopy(const Place& at, const Created& created) {
  struct stat st {};
  if (fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? base::Error() : base::Error::FromErrno(errno, "lstat", at.path);
  if (st.st_dev != created.dev || st.st_ino != created.ino) return {};
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(at.dir, at.name, 0) != 0) return base::Error::FromErrno(errno, "unlink", at.path);
    return {};
  }
  base::Error first;
  base::UniqueFd fd(openat(at.dir, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  if (fd.valid() && fstat(fd.get(), &held) == 0 && held.st_dev == created.dev && held.st_ino == created.ino) {
    if ((held.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd.get(), (held.st_mode & kModeBits) | S_IRWXU);
    first = emptyCopy(fd.get(), at.path);
  }
  if (unlinkat(at.dir, at.name, AT_REMOVEDIR) != 0 && !first) first = base::Error::FromErrno(errno, "rmdir", at.path);
  return first;
}

// True when the entry at path exists and its folder is the one folder describes (same device and
// inode, so another spelling of the same folder counts).
bool inFolder(const std::string& path, const struct stat& folder) {
  struct stat entry {}, parent {};
  std::string clean = base::CleanPath(path);
  return lstat(clean.c_str(), &entry) == 0 && stat(base::DirName(clean).c_str(), &parent) == 0 &&
         parent.st_dev == folder.st_dev && parent.st_ino == folder.st_ino;
}

// The system's own words for a failure with an error number, else the whole message.
std::string reasonOf(const base::Error& err) {
  if (err.code() == 0) return err.message();
  char buf[256];
  return strerror_r(err.code(), buf, sizeof buf);
}

}  // namespace

base::Error statFolder(const std::string& path, struct stat& st) {
  if (hasNul(path)) return base::Error::FromErrno(EINVAL, "stat", path);
  if (stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return base::Error::FromErrno(ENOTDIR, "stat", path);
  return {};
}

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
  return renameNoReplaceAt(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str());
}

int renameNoReplaceAt(int oldDir, const char* oldName, int newDir, const char* newName) {
  if (renameat2(oldDir, oldName, newDir, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  return renameat(oldDir, oldName, newDir, newName);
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
  // The destination's folder is looked up once; everything below it is reached through folder
  // descriptors.
  const std::string folder = base::DirName(destination);
  const std::string name(base::BaseName(destination));
  base::UniqueFd parent = base::OpenFolder(folder, /*followLast=*/true);
  if (!parent.valid()) return base::Error::FromErrno(errno, "open", folder);
  const Place from{AT_FDCWD, source.c_str(), source}, to{parent.get(), name.c_str(), destination};
  int skipped = 0;
  Created created;
  base::Error err = copyEntry(from, to, true, &skipped, &created);
  if (!err && whole && skipped > 0)
    err = base::Error::New("copy " + source + ": holds entries that cannot be copied (pipes, sockets or devices)");
  // Only what this copy made goes: an item that stood at the destination before is left alone.
  if (err && created.made) (void)removeCopy(to, created);
  return err;
}

bool isFolderOrHolds(const std::string& path, const std::string& folder) {
  if (folder.empty() || hasNul(path) || hasNul(folder)) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat item {};
  if (lstat(p.c_str(), &item) != 0 || !S_ISDIR(item.st_mode)) return false;
  std::string f = base::CleanPath(folder);
  struct stat st {};
  while (stat(f.c_str(), &st) != 0 && f != "/" && f != ".") f = base::DirName(f);
  // Up the resolved path, one folder at a time, to "/".
  for (f = realPath(f); !f.empty(); f = f == "/" ? std::string() : base::DirName(f)) {
    if (stat(f.c_str(), &st) == 0 && st.st_dev == item.st_dev && st.st_ino == item.st_ino) return true;
  }
  return false;
}

bool isSameOrBelow(const std::string& candidate, const std::string& folder) {
  std::string c = realPath(candidate), f = realPath(folder);
  if (c.empty() || f.empty()) return false;
  if (c == f || f == "/") return true;
  return c.size() > f.size() && base::HasPrefix(c, f) && c[f.size()] == '/';
}

PasteOutcome pasteItem(const std::string& listed, const std::string& target, const struct stat& targetStatus,
                       bool cut) {
  std::string source = listed;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  auto failed = [&](std::string reason) { return PasteOutcome{false, source, std::move(reason), {}}; };
  if (hasNul(source)) return failed("the path holds a NUL byte");
  // Already where it is asked to go.
  if (cut && inFolder(source, targetStatus)) return {true, source, {}, {}};

  std::string destination = base::JoinPath(target, base::BaseName(source));
  struct stat dst {};
  if (lstat(destination.c_str(), &dst) == 0) destination = getUniquePastePath(target, base::BaseName(source));

  struct stat src {};
  if (lstat(source.c_str(), &src) == 0 && S_ISDIR(src.st_mode) && isSameOrBelow(target, source))
    return failed("a folder cannot be pasted into itself");

  if (!cut) {
    if (auto err = copyRecursive(source, destination)) return failed(reasonOf(err));
    return {true, destination, {}, {}};
  }
  if (renameNoReplace(source, destination) != 0) {
    // Something was made at the destination meanwhile: it is never replaced.
    if (errno == EEXIST) return failed(reasonOf(base::Error::FromErrno(EEXIST, "rename", destination)));
    // Another volume (or any other refusal): copied whole, then the source goes.
    if (auto err = copyRecursive(source, destination, /*whole=*/true)) return failed(reasonOf(err));
    // What could not be removed stays in the index; the watcher takes out what did go.
    if (auto err = removeAll(source)) return failed("copied, but the original could not be removed: " + reasonOf(err));
  }
  return {true, destination, {}, source};
}

}  // namespace server
