// Reading one folder's entries for the inotify stream's watch set-up, through the one reader of
// folder listings (base::ReadFolderNames, getdents64). The other walks go through TreeWalk.
#pragma once

#include <string>
#include <vector>

#include "base/fd.h"

namespace engine {

struct FolderEntry {
  std::string name;
  bool isDir;  // a folder itself, never a link to one
  uint64_t ino = 0;  // its inode number as the listing gives it
};

// The entries of dir ("." and ".." left out) in the order the system lists them; the type comes
// from the listing, with a status read (links not followed) where the listing does not tell.
// Entries read before an error are kept; a folder that cannot be opened has none.
// Paths longer than PATH_MAX are opened through folder handles.
std::vector<FolderEntry> ListFolder(const std::string& dir);
// The entries of the open folder fd, appended to out as ListFolder lists them. Returns 0, or the
// errno that stopped the listing (the entries read before it stay in out).
int ReadFolderAt(int fd, std::vector<FolderEntry>& out);

}  // namespace engine
