// Reading one folder's entries: the one reader of folder listings (getdents64) for the scanner,
// the live watcher and its event stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct FolderEntry {
  std::string name;
  bool isDir;  // a folder itself, never a link to one
};

// The entries of dir ("." and ".." left out) in the order the system lists them; the type comes
// from the listing, with a status read (links not followed) where the listing does not tell.
// Entries read before an error are kept; a folder that cannot be opened has none.
// One folder's listing as read: the names back to back (each ended by a NUL, so it can be
// passed to the *at calls), where each lies, and the type the listing gives (DT_*).
struct FolderNames {
  struct Item {
    uint32_t off, len;
    uint8_t type;
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
  const char* cname(const Item& it) const { return names.data() + it.off; }
};

// The size of the buffer ReadFolderNames reads into.
constexpr size_t kFolderReadBuffer = 64 * 1024;

// Reads every entry of the open folder fd into out (emptied first; "." and ".." left out),
// through buf of kFolderReadBuffer bytes. Returns 0, or the errno that stopped the listing (the
// entries read before it stay in out).
int ReadFolderNames(int fd, char* buf, FolderNames& out);

// Paths longer than PATH_MAX are opened through folder handles.
std::vector<FolderEntry> ListFolder(const std::string& dir);
// The entries of the open folder fd, appended to out as ListFolder lists them. Returns 0, or the
// errno that stopped the listing (the entries read before it stay in out).
int ReadFolderAt(int fd, std::vector<FolderEntry>& out);

}  // namespace engine
