// Finding and ending the processes that run a program from inside a folder.
//
// A process runs from a folder when its executable (the /proc/PID/exe link) lies inside that
// folder: this is how a running application bundle is recognised before it is deleted. A process
// is never chosen by its name or its arguments, so a folder named "python3.app" never touches the
// user's other python3 processes, and an editor that has a file of the bundle open is left alone.
// Only processes whose executable link can be read count (the user's own, unless running as
// root); this process itself never does. Safe from any thread; nothing here fails: a process that
// cannot be read or that ends meanwhile is simply not counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// The processes whose executable lies inside folder (or is folder itself). folder is taken
// relative to the working folder when it is not absolute, cleaned, and compared both as written
// and with the links of the folders above it resolved (the kernel reports executables by their
// resolved path). folder itself is never followed when it is a link: a link named "x.app" that
// points at /usr names no process. A program whose file was deleted or replaced while it runs is
// still found by the path it was started from.
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder);
// Sends signal 9 to each process running from folder and waits, at most waitBound, until every
// one of them has ended; returns how many were sent the signal.
int KillProcessesRunningFrom(const std::string& folder,
                             std::chrono::milliseconds waitBound = std::chrono::milliseconds(0));

}  // namespace platform
