// ClipboardRoutes: /api/clipboard/file, /api/clipboard/state and /api/clipboard/paste.
//
// They own the program's file clipboard (the paths last copied or cut and whether they were cut),
// read and fill the desktop's one through the hooks when there is one, and keep the index in step
// with what a paste moved. The clipboard is guarded by its own mutex: every handler may run on
// any number of threads at once.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/store/index.h"
#include "server/desktop_hooks.h"
#include "server/http.h"

namespace server {

class ClipboardRoutes {
 public:
  ClipboardRoutes(engine::Index& index, const DesktopHooks& desktop) : index_(index), desktop_(desktop) {}

  void File(const Request& req, Reply& res);
  void State(const Request& req, Reply& res);
  void Paste(const Request& req, Reply& res);

 private:
  // The clipboard's items and their cut flag: the desktop's when it offers any, else the
  // program's own (a copy, taken under the lock).
  std::pair<std::vector<std::string>, bool> contents();

  engine::Index& index_;
  const DesktopHooks& desktop_;
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
  bool isCut_ = false;              // guarded by mu_
};

}  // namespace server
