#include "server/running_apps.h"

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "platform/processes.h"

namespace server {

std::string appProcessName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base::HasSuffix(last, ".app")) last.remove_suffix(4);
  return std::string(last);
}

bool isAppRunning(const std::string& path) {
  if (!base::HasSuffix(path, ".app")) return false;
  if (platform::CommandLineMatches(path)) return true;
  return platform::ProcessNamed(appProcessName(path));
}

void forceQuitApp(const std::string& path) {
  platform::KillCommandLine(path);
  platform::KillProcessNamed(appProcessName(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace server
