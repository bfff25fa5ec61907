// Running application bundles: the check before a delete and the force-quit.
//
// A bundle is a path ending in ".app". It is running when a process's executable lies inside it
// (platform/processes.h); a process is never picked by its name or its arguments, so deleting a
// folder named "python3.app" ends nothing but what runs from that folder. forceQuitApp sends
// signal 9 to those processes and waits until they have ended, at most 2 s. Safe from any thread.
#pragma once

#include <string>

namespace server {

bool isAppRunning(const std::string& path);
void forceQuitApp(const std::string& path);

}  // namespace server
