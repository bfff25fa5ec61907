// Small file helpers shared by the cache file, the settings file and the launch-at-login unit.
//
// Both return failures as values ("mkdir PATH: ...", "open PATH: ...") and are safe from any
// thread; neither takes a lock.
#pragma once

#include <sys/types.h>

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
// A temporary file name beside path, unique to this process and this call: "PATH.tmp.PID.N".
// Beside path, so that renaming it over path stays atomic.
std::string TempFileName(const std::string& path);
// Removes the temporary files of path ("PATH.tmp.PID" or "PATH.tmp.PID.N") whose process no
// longer runs: what a process killed while writing left behind. Files of running processes,
// this one included, are left alone. Best effort: nothing is reported.
void RemoveStaleTempFiles(const std::string& path);
// Writes text to a new temporary file beside path (TempFileName, created new and never through
// a link, given exactly mode), flushes
// it to disk and renames it over path, so that path holds either its old text or the whole new
// one, never a part. On any failure the temporary file is removed and path is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode);

}  // namespace base
