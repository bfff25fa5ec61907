/*
 * Lists one folder's entries with their names, inode numbers and whether each is a folder;
 * ReadFolderAt reads an open handle, and ListFolder opens a path first, following a final link,
 * returning nothing when the open fails.
 */
#include "engine/scan/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace engine {

int ReadFolderAt(int fd, std::vector<FolderEntry>& out) {
  // Each thread reuses one name buffer across calls, so a listing needs no new allocation unless
  // it outgrows it.
  thread_local base::FolderNames names;
  const int err = base::ReadFolderNames(fd, names);
  out.reserve(out.size() + names.items.size());
  for (const base::FolderNames::Item& it : names.items) {
    bool isDir = it.type == DT_DIR;
    if (it.type == DT_UNKNOWN) {
      struct stat st;
      // A failed status read, or a link to a folder, counts as not a folder.
      isDir = ::fstatat(fd, names.cname(it), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(names.name(it)), isDir, it.ino});
  }
  // A large folder's text is not kept for the life of the thread.
  if (names.names.capacity() > base::kFolderReadBuffer) names = base::FolderNames();
  // The error comes back only after every entry read before it is appended.
  return err;
}

std::vector<FolderEntry> ListFolder(const std::string& dir) {
  std::vector<FolderEntry> out;
  base::UniqueFd fd = base::OpenFolder(dir, /*followLast=*/true);
  if (fd.valid()) ReadFolderAt(fd.get(), out);
  return out;
}

}  // namespace engine
