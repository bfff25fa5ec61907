// ShellRoutes: /api/open, /api/reveal, /api/terminal, /api/select-folder, /api/open-url and
// /api/share.
//
// They hand a path or an address to the desktop and keep no state: they reach only the desktop
// hooks and, for a chosen folder that becomes the root, a hook that starts indexing it. Their
// handlers wait for the desktop (a folder dialog, a started program) and may run on any number of
// threads at once.
#pragma once

#include <functional>
#include <string>

#include "server/desktop_hooks.h"
#include "server/http.h"

namespace server {

class ShellRoutes {
 public:
  using StartRoot = std::function<void(const std::string& root, bool clear)>;

  ShellRoutes(const DesktopHooks& desktop, StartRoot startRoot)
      : desktop_(desktop), startRoot_(std::move(startRoot)) {}

  void Open(const Request& req, Reply& res) const;
  void Reveal(const Request& req, Reply& res) const;
  void Terminal(const Request& req, Reply& res) const;
  void SelectFolder(const Request& req, Reply& res) const;
  void OpenURL(const Request& req, Reply& res) const;
  void Share(const Request& req, Reply& res) const;

 private:
  const DesktopHooks& desktop_;
  StartRoot startRoot_;
};

}  // namespace server
