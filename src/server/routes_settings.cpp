// Settings, debug-log and content-index routes.
//
// Every read-change-write of the settings file happens under SettingsMutex(), and so do the live
// changes that go with it (hot key, launch at login, content index configuration and debug
// switch): two requests arriving together are applied one after the other, so neither undoes the
// other and the running program ends up configured as the file says.
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "engine/content/content.h"
#include "server/launch.h"
#include "server/reply.h"
#include "server/routes_settings.h"
#include "server/settings.h"
#include "server/settings_change.h"

namespace server {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultMaxFileSizeKB = 2048;

json dirsJSON(const AppSettings& s) {
  json list = json::array();
  if (s.ContentIndexedDirs) {
    for (const auto& d : *s.ContentIndexedDirs) list.push_back(d);
  }
  return list;
}

int64_t effectiveMaxFileSizeKB(int64_t kb) { return kb <= 0 ? kDefaultMaxFileSizeKB : kb; }

}  // namespace

void SettingsRoutes::Settings(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  if (req.method == "GET") {
    const bool hotkey = desktop_.HotkeyStatusFunc ? desktop_.HotkeyStatusFunc() : false;
    const bool launch = IsLaunchAtLoginEnabled();
    AppSettings s;
    {
      std::lock_guard lock(SettingsMutex());
      s = loadSettings(settingsFile_);
    }
    json reply;
    reply["content_indexed_dirs"] = dirsJSON(s);
    reply["content_indexing_enabled"] = s.ContentIndexingEnabled;
    reply["content_max_file_size_kb"] = effectiveMaxFileSizeKB(s.ContentMaxFileSizeKB);
    reply["debug_logging"] = s.DebugLogging;
    reply["hotkey_option_space"] = hotkey;
    reply["launch_at_login"] = launch;
    WriteJSON(res, reply);
    return;
  }
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }

  auto decoded = decodeSettingsChange(req.body);
  if (!decoded.ok()) {
    Refuse(res, 400, decoded.err.message());
    return;
  }
  const SettingsChange& change = decoded.value;
  const std::shared_ptr<engine::ContentIndexer>& content = index_.Content();

  AppSettings s;
  bool launch = false;
  base::Error saveErr;
  {
    std::lock_guard lock(SettingsMutex());
    s = loadSettings(settingsFile_);
    applySettingsChange(s, change);
    // The hot key and the login service are switched before the file is saved; their outcome
    // shows only in later replies (the live hot-key state, whether the unit file exists).
    if (change.HotkeyOptionSpace && desktop_.HotkeyToggleFunc) (void)desktop_.HotkeyToggleFunc(*change.HotkeyOptionSpace);
    if (change.LaunchAtLogin) (void)SetLaunchAtLogin(*change.LaunchAtLogin);
    if (change.DebugLogging && content) content->SetDebugLogging(*change.DebugLogging);
    // A save failure leaves the change in effect for this run only, and the client is told.
    saveErr = saveSettings(settingsFile_, s);
    // Reconfigured without a rebuild: the client asks for one through the re-index route.
    if (change.HasContentKeys() && content) {
      content->Configure(s.ContentIndexingEnabled, s.ContentIndexedDirs.value_or(std::vector<std::string>{}),
                         effectiveMaxFileSizeKB(s.ContentMaxFileSizeKB));
    }
    launch = IsLaunchAtLoginEnabled();
  }
  if (saveErr) {
    Refuse(res, 500, "Failed to save settings: " + saveErr.message());
    return;
  }

  json reply;
  reply["content_indexed_dirs"] = dirsJSON(s);
  reply["content_indexing_enabled"] = s.ContentIndexingEnabled;
  reply["content_max_file_size_kb"] = s.ContentMaxFileSizeKB;  // as stored, 0 and below included
  reply["debug_logging"] = s.DebugLogging;
  reply["hotkey_option_space"] = s.HotkeyOptionSpace;
  reply["launch_at_login"] = launch;
  reply["success"] = true;
  WriteJSON(res, reply);
}

void SettingsRoutes::DebugLog(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  const std::shared_ptr<engine::ContentIndexer>& content = index_.Content();
  if (!content) {
    WriteJSON(res, json{{"enabled", false}});
    return;
  }
  if (req.method == "POST") {
    if (std::optional<bool> enabled = decodeDebugLogRequest(req.body)) {
      base::Error saveErr;
      {
        std::lock_guard lock(SettingsMutex());
        content->SetDebugLogging(*enabled);
        AppSettings s = loadSettings(settingsFile_);
        s.DebugLogging = *enabled;
        saveErr = saveSettings(settingsFile_, s);
        // Printed under the lock: parallel toggles print in the order they took effect, so the
        // last line always names the switch's current state.
        base::ConsoleLine(std::string("[Server] Debug logging toggled: ") + (*enabled ? "true" : "false"));
      }
      if (saveErr) {
        Refuse(res, 500, "Failed to save settings: " + saveErr.message());
        return;
      }
      json reply;
      reply["enabled"] = *enabled;
      reply["success"] = true;
      WriteJSON(res, reply);
      return;
    }
  }
  WriteJSON(res, json{{"enabled", content->IsDebugLogging()}});
}

void SettingsRoutes::ContentIndexReindex(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }
  std::shared_ptr<engine::ContentIndexer> content = index_.Content();
  if (!content) {
    Refuse(res, 500, "Content indexer not available");
    return;
  }
  reindex_();
  json reply;
  reply["message"] = "Content re-indexing started in background";
  reply["success"] = true;
  WriteJSON(res, reply);
}

void SettingsRoutes::ContentIndexStatus(const Request&, Reply& res) const {
  SetAPIHeaders(res);
  const std::shared_ptr<engine::ContentIndexer>& content = index_.Content();
  json reply;
  if (!content) {
    reply["docs"] = 0;
    reply["enabled"] = false;
    reply["indexing"] = false;
    reply["terms"] = 0;
    WriteJSON(res, reply);
    return;
  }
  engine::ContentStats st = content->Stats();
  reply["directories"] = st.folders;
  reply["docs"] = st.docs;
  reply["enabled"] = st.enabled;
  reply["indexing"] = st.indexing;
  reply["last_index_time"] = st.lastIndexTime;
  reply["terms"] = st.terms;
  WriteJSON(res, reply);
}

}  // namespace server
