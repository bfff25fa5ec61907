/*
 * Turns the JSON bodies of the settings and debug-log routes into optional fields and merges them
 * into AppSettings. decodeSettingsChange parses the body, then runs one reader per key in a fixed
 * order; the first reader that fails stops the rest, and the whole change is dropped.
 * applySettingsChange then copies only the fields that were given. decodeDebugLogRequest reuses
 * the boolean reader for its single key.
 */
#include "server/settings_change.h"

#include <nlohmann/json.hpp>

#include "server/body_json.h"

namespace server {

namespace {

using nlohmann::json;

// For example, key "debug_logging", want "boolean" and a string value give: invalid value for
// "debug_logging": expected boolean, got string.
base::Error wrongType(std::string_view key, std::string_view want, const json& got) {
  std::string msg = "invalid value for \"";
  msg.append(key).append("\": expected ").append(want).append(", got ").append(got.type_name());
  return base::Error::New(std::move(msg));
}

// Reads key into out when it is present and not null.
base::Error readBool(const json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(key, "boolean", *it);
  out = it->get<bool>();
  return {};
}

base::Error readDirs(const json& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return wrongType(key, "list of strings", *it);
  std::vector<std::string> dirs;
  dirs.reserve(it->size());
  // One bad entry refuses the whole list, and the error names its index. For example, ["a", 3]
  // fails at entry 1.
  for (size_t i = 0; i < it->size(); ++i) {
    const json& e = (*it)[i];
    if (!e.is_string()) {
      return base::Error::New("invalid value for \"" + std::string(key) + "\" entry " +
                              std::to_string(i) + ": expected string, got " + e.type_name());
    }
    dirs.push_back(e.get<std::string>());
  }
  out = std::move(dirs);
  return {};
}

base::Error readInt64(const json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A non-integer such as 1.5 fails the first test. An unsigned value above INT64_MAX, such as
  // 2^63, would wrap in get<int64_t>, so it is refused.
  const bool fits = it->is_number_integer() &&
                    !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
  if (!fits) return wrongType(key, "64-bit integer", *it);
  out = it->get<int64_t>();
  return {};
}

}  // namespace

base::Result<SettingsChange> decodeSettingsChange(std::string_view body) {
  SettingsChange c;
  auto parsed = ParseJSONBody(body);
  if (!parsed.ok()) return {c, parsed.err};
  const json& obj = parsed.value;
  if (!obj.is_object()) {
    return {c, base::Error::New(std::string("invalid settings request: expected an object, got ") +
                                obj.type_name())};
  }
  // Each reader runs only while err is still empty, so the error returned is the first one in key
  // order.
  base::Error err;
  if (!err) err = readBool(obj, "hotkey_option_space", c.HotkeyOptionSpace);
  if (!err) err = readBool(obj, "launch_at_login", c.LaunchAtLogin);
  if (!err) err = readBool(obj, "content_indexing_enabled", c.ContentIndexingEnabled);
  if (!err) err = readDirs(obj, "content_indexed_dirs", c.ContentIndexedDirs);
  if (!err) err = readInt64(obj, "content_max_file_size_kb", c.ContentMaxFileSizeKB);
  if (!err) err = readBool(obj, "debug_logging", c.DebugLogging);
  // An empty change is returned, not c, so that values read before the failure cannot be applied.
  if (err) return {SettingsChange{}, err};
  return {std::move(c), {}};
}

void applySettingsChange(AppSettings& s, const SettingsChange& c) {
  if (c.HotkeyOptionSpace) s.HotkeyOptionSpace = *c.HotkeyOptionSpace;
  if (c.LaunchAtLogin) s.LaunchAtLogin = *c.LaunchAtLogin;
  if (c.ContentIndexingEnabled) s.ContentIndexingEnabled = *c.ContentIndexingEnabled;
  if (c.ContentIndexedDirs) s.ContentIndexedDirs = *c.ContentIndexedDirs;
  // The test checks whether a value was given, not its value, so a given 0 is stored too.
  if (c.ContentMaxFileSizeKB) s.ContentMaxFileSizeKB = *c.ContentMaxFileSizeKB;
  if (c.DebugLogging) s.DebugLogging = *c.DebugLogging;
}

std::optional<bool> decodeDebugLogRequest(std::string_view body) {
  auto parsed = ParseJSONBody(body);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  std::optional<bool> enabled;
  // A non-boolean "enabled" makes readBool return an error, which gives nullopt here. An absent or
  // null "enabled" leaves the value unset, which gives false.
  if (readBool(parsed.value, "enabled", enabled)) return std::nullopt;
  return enabled.value_or(false);
}

}  // namespace server
