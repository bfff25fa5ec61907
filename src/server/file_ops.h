// File-system helpers of the file-operation routes (delete, rename, new folder, paste, folder
// listing), and what a paste does with each item.
//
// Plain functions over paths, safe from any thread; none takes a lock. Failures are returned as
// values worded like the system's ("lstat PATH: No such file or directory").
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

// True when text holds a NUL byte. No path can: the system would read such a text only up to
// the NUL and so act on another item. The routes treat such a path as invalid (EINVAL).
inline bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The status of the folder at path (links followed) into st. Fails, worded "stat PATH: <reason>",
// when the status cannot be read, when path holds a NUL (EINVAL) and when the item there is not
// a folder (ENOTDIR). The paste and the folder listing check the folder a request names with it.
[[nodiscard]] base::Error statFolder(const std::string& path, struct stat& st);

// The second form of a path inside the start-up volume's Applications folder: "/Applications/X"
// pairs with "/System/Volumes/Data/Applications/X" and the reverse; "" for any other path.
// Plain, case-sensitive prefix tests on the path as received.
std::string dataVolumeTwin(std::string_view path);

// True when path is empty or names the root folder once made absolute against the working
// folder and cleaned ("/", "//", "/..", or a relative path that climbs to "/").
bool emptyOrRootPath(std::string_view path);
// True when the last element of path (trailing slashes aside) is "." or "..".
bool endsInDotElement(std::string_view path);

// Removes path and everything below it; symbolic links are removed, never followed. A missing
// item counts as removed. A path whose last element is "." or ".." is refused (EINVAL).
[[nodiscard]] base::Error removeAll(const std::string& path);

// Renames oldPath to newPath without replacing an item that is already at newPath (EEXIST);
// where the file system cannot promise that, a plain rename. 0, or -1 with errno set.
int renameNoReplace(const std::string& oldPath, const std::string& newPath);
// The same between names in open folders (renameat2's arguments).
int renameNoReplaceAt(int oldDir, const char* oldName, int newDir, const char* newName);

// A free path in folder for an item named name: "STEM copy.EXT", then "STEM copy 2.EXT", ...
// (the extension is the text from the name's last "."). The first candidate that names no entry
// is returned (a link takes its name, dangling or not).
std::string getUniquePastePath(std::string_view folder, std::string_view name);

// Copies source to destination, where nothing may stand yet (EEXIST otherwise: the top item is
// created exclusively, so a copy never writes into an item someone else made meanwhile): folders
// with everything below them (entries in name order), regular files byte for byte and flushed to
// disk, symbolic links as links with the same target text, permission, set-id and sticky bits kept
// (as reduced by the file-creation mask). A copy that belongs to another user than its source keeps
// no set-user-ID or set-group-ID bit, one of another group no set-group-ID (a program of another
// user pasted by root must not run as root). The destination's folder is looked up once; everything
// below it, on both sides, is reached through folder descriptors, so a folder renamed or replaced
// by a link during the copy never leads it elsewhere. Named pipes, sockets and devices below a
// copied folder are skipped, never opened; such a file as the source itself is a failure, and with
// whole so is a folder that holds one (a move must not lose them). A folder copy is writable while
// it is filled and gets its own bits at the end. Returns the first failure; a copy that fails part-
// way (a full disk, an unreadable entry) is removed again, so a failed item leaves nothing at the
// destination. The source is never touched.
[[nodiscard]] base::Error copyRecursive(const std::string& source, const std::string& destination, bool whole = false);

// True when the item at path is a folder (a final link not followed: a link holds nothing) that
// is folder itself or holds it at any depth. Compared by device and inode along folder's
// resolved parents, so every spelling of either path counts; a folder that does not exist yet
// is stood in for by its deepest parent that does.
bool isFolderOrHolds(const std::string& path, const std::string& folder);

// True when candidate, with links resolved, is folder itself or lies below it (both must
// exist).
bool isSameOrBelow(const std::string& candidate, const std::string& folder);

// What became of one item of a paste.
struct PasteOutcome {
  bool pasted = false;
  // Pasted: where the item is now. Not pasted: the source, as it is reported.
  std::string path;
  // Why the item was not pasted, for the person who asked: the system's own words when the
  // failure has an error number (the paths are already in the reply), else the whole message.
  std::string reason;
  // The source, when a move took the item away from it: its records leave the index. Empty for
  // a copy and for an item that stayed where it was.
  std::string movedFrom;
};

// Pastes one item of the clipboard (listed, not empty) into the folder target, whose status
// (links followed) is targetStatus: moved when cut, else copied.
// - Trailing slashes are dropped: "link/" names the folder behind a link, but the item on the
//   clipboard is the link itself. A source holding a NUL is refused (the system would act on the
//   path up to the NUL, another item).
// - A cut item whose folder already is the target stays where it is and counts as pasted there.
// - The item keeps its name in target unless an entry (a dangling link included) takes it; it then
//   gets the free copy name of getUniquePastePath. Nothing at the destination is ever replaced or
//   written through.
// - A folder is never pasted into itself or below itself (its copy's walk would meet the copy).
// - A copy is copyRecursive's: one that fails part-way leaves nothing behind.
// - A move is a rename that never replaces; when the rename is refused for another reason than
//   an item that took the name meanwhile (another volume, above all), the item is copied whole
//   and its source removed. A copy that had to skip entries (pipes, sockets, devices) fails, so
//   that nothing is lost with the source; a source that cannot be removed fails the move and
//   keeps the copy, so the item is in two places rather than none.
PasteOutcome pasteItem(const std::string& listed, const std::string& target, const struct stat& targetStatus,
                       bool cut);

}  // namespace server
