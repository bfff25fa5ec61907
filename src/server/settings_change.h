// The request bodies of the settings and debug-log routes.
//
// A settings change is a JSON object with any of the six settings keys; a key that is absent or
// null is not given, every given key must have its setting's type (bool, list of strings, 64-bit
// signed integer), and a body that breaks any of this is refused as a whole with the reader's
// error text, so nothing is changed. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/settings.h"

namespace server {

struct SettingsChange {
  std::optional<bool> HotkeyOptionSpace;
  std::optional<bool> LaunchAtLogin;
  std::optional<bool> ContentIndexingEnabled;
  std::optional<std::vector<std::string>> ContentIndexedDirs;
  std::optional<int64_t> ContentMaxFileSizeKB;
  std::optional<bool> DebugLogging;

  // At least one of the three keys that configure the content index was given.
  bool HasContentKeys() const {
    return ContentIndexingEnabled || ContentIndexedDirs || ContentMaxFileSizeKB;
  }
};

// Decodes a settings change request; the error text says what did not decode.
base::Result<SettingsChange> decodeSettingsChange(std::string_view body);
// Stores every given value in s (a given list replaces the whole list), without validation.
void applySettingsChange(AppSettings& s, const SettingsChange& c);
// The debug-log request: the value of "enabled" (false when absent or null), or nothing when
// the body is not such an object.
std::optional<bool> decodeDebugLogRequest(std::string_view body);

}  // namespace server
