// Reading one folder's entries for the live watcher and its event stream.
#pragma once

#include <string>
#include <vector>

namespace engine {

struct FolderEntry {
  std::string name;
  bool isDir;  // a folder itself, never a link to one
};

// The entries of dir ("." and ".." left out) in the order the system lists them; the type comes
// from the listing, with a status read (links not followed) where the listing does not tell.
// Entries read before an error are kept; a folder that cannot be opened has none.
std::vector<FolderEntry> ListFolder(const std::string& dir);

}  // namespace engine
