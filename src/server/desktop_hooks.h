// DesktopHooks: what the window side of the program offers the routes.
//
// The program entry hands them to the server when it makes it; they do not change afterwards. An
// unset hook counts as "not available". The routes hold a reference to the server's one set and
// only call them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace server {

struct DesktopHooks {
  std::function<std::string()> FolderPicker;                                        // "" when cancelled
  std::function<void(const std::vector<std::string>&, bool)> PasteboardFunc;        // (paths, is_cut)
  std::function<std::pair<std::vector<std::string>, bool>()> PasteboardReadFunc;    // (paths, is_cut)
  std::function<void(const std::vector<std::string>&)> ShareFunc;
  std::function<bool(bool)> HotkeyToggleFunc;
  std::function<bool()> HotkeyStatusFunc;
};

}  // namespace server
