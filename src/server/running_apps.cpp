#include "server/running_apps.h"

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "platform/processes.h"

namespace server {

bool isAppRunning(const std::string& path) {
  if (!base::HasSuffix(path, ".app")) return false;
  return !platform::ProcessesRunningFrom(path).empty();
}

void forceQuitApp(const std::string& path) {
  platform::KillProcessesRunningFrom(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace server
