#include "server/running_apps.h"

#include <chrono>

#include "base/paths.h"
#include "platform/processes.h"

namespace server {

bool isAppRunning(const std::string& path) {
  if (!base::HasSuffix(path, ".app")) return false;
  return !platform::ProcessesRunningFrom(path).empty();
}

void forceQuitApp(const std::string& path) {
  // Waits for the ended processes to be gone so that the delete that follows finds no file in use.
  platform::KillProcessesRunningFrom(path, std::chrono::seconds(2));
}

}  // namespace server
