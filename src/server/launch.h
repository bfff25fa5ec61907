// Launch at login: the program as a systemd user service that starts it hidden at login.
//
// Switching on writes the unit file $XDG_CONFIG_HOME/systemd/user/vuderizide.service (default
// ~/.config; an XDG variable counts only when it holds an absolute path) and enables it with
// `systemctl --user`; switching off disables it and removes the file. Neither ever stops the
// running program or starts another one: the service manager is only told what to do at the next
// login. "Is it on" means "the unit file exists", whatever the service manager thinks.
//
// No lock is taken here: the settings route calls SetLaunchAtLogin under SettingsMutex(), so two
// switches never interleave. systemctl runs block the caller until the tool ends; their outcome
// (exit status, output, failure to start) is ignored. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

// The unit file's path, or "" when the home folder ("HOME") is unknown.
std::string defaultLaunchAgentPath();
// True when the unit file's path is known and a status query on it succeeds.
bool IsLaunchAtLoginEnabled();
// Registers (true) or removes (false) the unit. Errors: "user home directory not found" (nothing
// run), or the failure of creating the folder, writing or removing the file.
[[nodiscard]] base::Error SetLaunchAtLogin(bool enabled);

// The program the unit starts: the running executable (/proc/self/exe), else
// "/usr/local/bin/vuderizide".
std::string launchProgramPath();
// The program path for the text of the /proc/self/exe link: link itself, or link without the
// kernel's " (deleted)" mark when the running file was replaced (a package upgrade) and nothing
// exists under the marked name; "/usr/local/bin/vuderizide" when link is not absolute.
std::string programPathFromExeLink(std::string_view link);
// program as one double-quoted ExecStart word: inside the quotes each backslash and double quote
// is preceded by a backslash, each "%" doubled, and control characters are written as \xHH so
// that the path stays on its line.
std::string quoteUnitProgram(std::string_view program);
// The whole unit file text (14 lines, each ending in a line feed) for program.
std::string launchAgentText(std::string_view program);

}  // namespace server
