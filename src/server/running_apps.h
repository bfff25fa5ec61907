// Running application bundles: the check before a delete and the force-quit.
//
// A bundle is a path ending in ".app"; its process name is the last element without ".app".
// isAppRunning looks for a process whose argument list contains the path, then for one named
// exactly like the bundle; forceQuitApp sends signal 9 to both kinds and waits 150 ms for them
// to go. Both run `pgrep` / `pkill` to their end (platform/processes.h matches literally). Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace server {

bool isAppRunning(const std::string& path);
void forceQuitApp(const std::string& path);
// "Tool" for ".../Tool.app".
std::string appProcessName(std::string_view path);

}  // namespace server
