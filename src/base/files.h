// Small file helpers shared by the cache file, the settings file and the launch-at-login unit.
//
// They return failures as values ("mkdir PATH: ...", "open PATH: ...") and are safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Creates dir and every missing parent with mode 0755 (before the file-creation mask). A folder
// that already exists, or that another process makes meanwhile, is success.
Error MakeDirs(const std::string& dir);
// Makes path (whose parent exists) a folder private to this process's user: created with mode
// 0700 when missing, and accepted only as a real folder (not a link), owned by the effective
// user, with no access for group or others. For a folder in a place every user may write to
// (the temporary folder), where another user may have put something at the name first; the
// error says what is wrong with what is there.
Error MakePrivateFolder(const std::string& path);
// Writes text to path in place, without a temporary file: the file is created with mode when
// missing, otherwise truncated, then written whole.
Error WriteFileInPlace(const std::string& path, std::string_view text, mode_t mode);
// Removes the temporary files of path ("PATH.tmp.PID" or "PATH.tmp.PID.N") whose process no
// longer runs: what a process killed while writing left behind. Files of running processes,
// this one included, are left alone. Best effort: nothing is reported.
void RemoveStaleTempFiles(const std::string& path);
// The one way a file is replaced whole (the settings file, the cache file). The new bytes go to a
// temporary file beside path, "PATH.tmp.PID", so that the rename over path stays atomic and two
// processes never share a temporary file; within this process, saves of one path take turns.
// The temporary file is made new and never opened through what is at its name (a link there
// would carry the bytes into the file it leads to, another user's file would hand them the
// data); what is there (a leftover of this process, a name someone else put there) is removed
// once and the file made again. write streams the bytes into the open descriptor; then the file
// is synced (a file that cannot be synced by its nature, EINVAL or EROFS, is let through), closed
// and renamed over path, and the folder synced, so that after a power loss path holds its old
// bytes or the whole new ones, never a part or nothing. On a failure before the rename the
// temporary file is removed and path is left as it was; after a failed rename the complete
// temporary file stays (a later save of this process replaces it; RemoveStaleTempFiles clears it
// once this process is gone).
enum class AtomicWriteStep { Create, Write, Sync, Close, Rename };
struct AtomicWriteOptions {
  // The new file's permission bits. Exact: given exactly, whatever the file-creation mask takes
  // away; otherwise the mask applies as to any new file.
  mode_t mode = 0666;
  bool exactMode = false;
};
// Writes the file's bytes to fd (the temporary file, named tmp for messages).
using FileBytesWriter = std::function<Error(int fd, const std::string& tmp)>;
// Errors are the failed call's ("open TMP: ...", "sync TMP: ...", "rename TMP PATH: ...") or
// whatever write returned; failedStep, when given, is set to the step that failed.
Error WriteFileAtomic(const std::string& path, const AtomicWriteOptions& options, const FileBytesWriter& write,
                      AtomicWriteStep* failedStep = nullptr);
// WriteFileAtomic with text as the file's bytes, given exactly mode.
Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode);

}  // namespace base
