// AppSettings and the program's file locations.
//
// The settings file is one JSON object with six keys, written with two-space indents and no
// trailing newline; a missing or unreadable file loads as all false, no folder list and 0 (a
// size of 0 or less means 2048 KiB to its users). loadSettings never fails; saveSettings
// returns the first failure. saveSettings writes a temporary file beside the old one and renames
// it over it, so a failed save (a full disk) leaves the old file as it was. A settings path that
// is a symbolic link stays one: the file its links lead to is the one replaced, and the new file
// keeps that file's permission bits (0644 for a new file). Links are followed only while they
// belong to the process's user: a chain that holds another user's link loads as no file and is
// not saved (an error). An empty path is no file: it loads empty and a save of it writes nothing. An existing file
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

// $TMPDIR/vuderizide-UID ("/tmp" when TMPDIR is empty; UID the effective user's): where the
// program's files go when the home folder is unknown.
std::string privateTempFolder();
// $XDG_CACHE_HOME/vuderizide/index.bin (default ~/.cache). When the home folder is unknown:
// index.bin in privateTempFolder(), which is made (mode 0700) or checked to be the user's own
// and closed to others; when it cannot be had, "" (no cache file), with one warning line.
std::string defaultCachePath();
// $XDG_CONFIG_HOME/vuderizide/settings.json (default ~/.config); when the home folder is
// unknown, settings.json in privateTempFolder(), or "" (no settings file) as for the cache.
std::string defaultSettingsPath();
AppSettings loadSettings(const std::string& path);
[[nodiscard]] base::Error saveSettings(const std::string& path, const AppSettings& s);
// The file's text for s (exactly what saveSettings writes).
std::string encodeSettings(const AppSettings& s);
// The process-wide settings lock.
std::mutex& SettingsMutex();

}  // namespace server
