// AppSettings and the program's file locations.
//
// The settings file is one JSON object with six keys, written with two-space indents and no
// trailing newline; a missing or unreadable file loads as all false, no folder list and 0 (a
// size of 0 or less means 2048 KiB to its users). loadSettings never fails; saveSettings
// returns the first failure. saveSettings writes a temporary file beside the old one and renames
// it over it, so a failed save (a full disk) leaves the old file as it was. A settings path that
// is a symbolic link stays one: the file its links lead to is the one replaced, and the new file
// keeps that file's permission bits (0644 for a new file). An existing file
// that holds no JSON object is first kept aside as "settings.json.bad" (with a log line). Neither takes a lock: callers that load, change and save hold
// SettingsMutex() across the three steps.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace server {

struct AppSettings {
  bool HotkeyOptionSpace = false;
  bool LaunchAtLogin = false;
  bool ContentIndexingEnabled = false;
  std::optional<std::vector<std::string>> ContentIndexedDirs;  // absent: null in the file
  int64_t ContentMaxFileSizeKB = 0;
  bool DebugLogging = false;
};

// $XDG_CACHE_HOME/vuderizide/index.bin (default ~/.cache), or $TMPDIR/vuderizide_index.bin
// ("/tmp" when TMPDIR is empty) when the home folder is unknown.
std::string defaultCachePath();
// $XDG_CONFIG_HOME/vuderizide/settings.json (default ~/.config), or
// $TMPDIR/vuderizide_settings.json when the home folder is unknown.
std::string defaultSettingsPath();
AppSettings loadSettings(const std::string& path);
[[nodiscard]] base::Error saveSettings(const std::string& path, const AppSettings& s);
// The file's text for s (exactly what saveSettings writes).
std::string encodeSettings(const AppSettings& s);
// The process-wide settings lock.
std::mutex& SettingsMutex();

}  // namespace server
