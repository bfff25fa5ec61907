// Decoding and applying the settings and debug-log request bodies.
#include "server/settings_change.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// A key set to null counts as absent, as launch_at_login shows here, while false, an empty array
// and a negative number are all given values; an unknown key is skipped whatever its shape.
TEST(SettingsChangeTest, GivenMeansPresentAndNotNull) {
  auto r = decodeSettingsChange(R"({"hotkey_option_space": true, "launch_at_login": null,
      "content_indexed_dirs": [], "content_max_file_size_kb": -3, "unknown": {"x": [1]}})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const SettingsChange& c = r.value;
  EXPECT_EQ(c.HotkeyOptionSpace, true);
  EXPECT_FALSE(c.LaunchAtLogin);
  EXPECT_FALSE(c.ContentIndexingEnabled);
  EXPECT_EQ(c.ContentIndexedDirs, std::vector<std::string>{});
  EXPECT_EQ(c.ContentMaxFileSizeKB, -3);
  EXPECT_FALSE(c.DebugLogging);
  // An empty folder list and a negative size are enough to make HasContentKeys true.
  EXPECT_TRUE(c.HasContentKeys());

  auto none = decodeSettingsChange(R"({"content_indexed_dirs": null, "debug_logging": false})");
  ASSERT_TRUE(none.ok());
  // A null folder list is absent and debug_logging is not a content key, so HasContentKeys is
  // false.
  EXPECT_FALSE(none.value.HasContentKeys());
  EXPECT_EQ(none.value.DebugLogging, false);
  // Trailing text after a valid object makes the debug-log decoder return no value rather than the
  // parsed flag.
  EXPECT_EQ(decodeDebugLogRequest(R"({"enabled": true} x)"), std::nullopt);
}

TEST(SettingsChangeTest, WrongShapesAreErrorsWithTheReadersText) {
  struct Case {
    const char* body;
    const char* inMessage;
  } cases[] = {
      {"", "unexpected end of input"},
      {"{\"a\": ", "parse error"},
      {"{} {}", "parse error"},
      {"[true]", "expected an object, got array"},
      {"null", "expected an object, got null"},
      {R"({"launch_at_login": "true"})", "\"launch_at_login\": expected boolean, got string"},
      {R"({"content_indexed_dirs": [""], "debug_logging": []})", "\"debug_logging\": expected boolean, got array"},
      {R"({"content_indexed_dirs": ["/a", false]})", "\"content_indexed_dirs\" entry 1: expected string, got boolean"},
      {R"({"content_max_file_size_kb": 0.5})", "\"content_max_file_size_kb\": expected 64-bit integer, got number"},
      {R"({"content_max_file_size_kb": 18446744073709551615})", "expected 64-bit integer"},
      {"{\"content_indexed_dirs\": [\"\xc3\x28\"]}", "invalid"},
  };
  // Each body must fail with a message containing its fragment; 18446744073709551615 fails because
  // it lies above the signed 64-bit range.
  for (const auto& c : cases) {
    auto r = decodeSettingsChange(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.err.message().find(c.inMessage), std::string::npos) << c.body << " -> " << r.err.message();
    EXPECT_NE(r.err.message()[0], '[') << "no library tag in front";
  }
  // The signed range is accepted down to its lowest value, which is kept as is.
  auto neg = decodeSettingsChange(R"({"content_max_file_size_kb": -9223372036854775808})");
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg.value.ContentMaxFileSizeKB, INT64_MIN);
}

// Unset fields leave the settings alone, so the hot key and the size of 100 survive while the
// folders and debug flag are replaced.
TEST(SettingsChangeTest, ApplyReplacesOnlyGivenValues) {
  AppSettings s;
  s.HotkeyOptionSpace = true;
  s.ContentIndexedDirs = std::vector<std::string>{"/a", "/b"};
  s.ContentMaxFileSizeKB = 100;
  SettingsChange c;
  c.ContentIndexedDirs = std::vector<std::string>{"~/c"};
  c.DebugLogging = true;
  applySettingsChange(s, c);
  EXPECT_TRUE(s.HotkeyOptionSpace);
  EXPECT_EQ(s.ContentIndexedDirs, std::vector<std::string>{"~/c"});
  EXPECT_EQ(s.ContentMaxFileSizeKB, 100);
  EXPECT_TRUE(s.DebugLogging);
  // False and an empty list are real values: the hot key goes off and the folder list stays
  // present but empty.
  SettingsChange empties;
  empties.ContentIndexedDirs = std::vector<std::string>{};
  empties.HotkeyOptionSpace = false;
  applySettingsChange(s, empties);
  ASSERT_TRUE(s.ContentIndexedDirs.has_value());
  EXPECT_TRUE(s.ContentIndexedDirs->empty());
  EXPECT_FALSE(s.HotkeyOptionSpace);
}

// A missing or null enabled reads as false and extra keys are ignored; a non-object body, or an
// enabled of 1 or a string, yields nullopt.
TEST(SettingsChangeTest, DebugLogRequest) {
  EXPECT_EQ(decodeDebugLogRequest(R"({"enabled": true})"), true);
  EXPECT_EQ(decodeDebugLogRequest(R"({"enabled": false, "x": 1})"), false);
  EXPECT_EQ(decodeDebugLogRequest("{}"), false);
  EXPECT_EQ(decodeDebugLogRequest(R"({"enabled": null})"), false);
  for (const char* bad : {"", "{", "null", "true", R"({"enabled": 1})", R"({"enabled": "true"})"}) {
    EXPECT_FALSE(decodeDebugLogRequest(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace server
