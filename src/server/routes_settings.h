// SettingsRoutes: /api/settings, /api/debug-log, /api/content-index/reindex and
// /api/content-index/status.
//
// They reach the settings file, the index's content indexer and the hot-key hooks. Every
// read-change-write of the file and the live changes that go with it happen under
// SettingsMutex(), so requests arriving together are applied one after the other; every handler
// may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>

#include "engine/store/index.h"
#include "server/desktop_hooks.h"
#include "server/http.h"

namespace server {

class SettingsRoutes {
 public:
  // settingsFile is the server's own, written before serving begins and only read afterwards.
  // reindex asks for a content re-index in the background.
  SettingsRoutes(engine::Index& index, const DesktopHooks& desktop, const std::string& settingsFile,
                 std::function<void()> reindex)
      : index_(index), desktop_(desktop), settingsFile_(settingsFile), reindex_(std::move(reindex)) {}

  void Settings(const Request& req, Reply& res) const;
  void DebugLog(const Request& req, Reply& res) const;
  void ContentIndexReindex(const Request& req, Reply& res) const;
  void ContentIndexStatus(const Request& req, Reply& res) const;

 private:
  engine::Index& index_;
  const DesktopHooks& desktop_;
  const std::string& settingsFile_;
  std::function<void()> reindex_;
};

}  // namespace server
