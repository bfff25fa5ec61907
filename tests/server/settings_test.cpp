#include "server/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace server {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    if (v) old_ = v;
    had_ = v != nullptr;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(SettingsTest, LocationsFollowXdgAndFallBackToTmp) {
  EnvGuard h("HOME"), t("TMPDIR"), c("XDG_CACHE_HOME"), g("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(defaultCachePath(), "/home/u/.cache/vuderizide/index.bin");
  EXPECT_EQ(defaultSettingsPath(), "/home/u/.config/vuderizide/settings.json");
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(defaultCachePath(), "/x/cache/vuderizide/index.bin");
  EXPECT_EQ(defaultSettingsPath(), "/home/u/.config/vuderizide/settings.json");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  unsetenv("TMPDIR");
  EXPECT_EQ(defaultSettingsPath(), "/tmp/vuderizide_settings.json");
  EXPECT_EQ(defaultCachePath(), "/tmp/vuderizide_index.bin");
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(defaultCachePath(), "/var/tmp/vuderizide_index.bin");
}

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsTest, SaveAndLoadRoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("vz-settings-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::string path = (dir / "a" / "b" / "settings.json").string();

  AppSettings empty = loadSettings(path);
  EXPECT_FALSE(empty.HotkeyOptionSpace);
  EXPECT_FALSE(empty.ContentIndexedDirs.has_value());
  EXPECT_EQ(empty.ContentMaxFileSizeKB, 0);

  AppSettings s;
  s.HotkeyOptionSpace = true;
  s.ContentIndexedDirs = std::vector<std::string>{"~/Notes", "/a<b>&c"};
  s.ContentMaxFileSizeKB = 512;
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_EQ(readFile(path),
            "{\n  \"hotkey_option_space\": true,\n  \"launch_at_login\": false,\n"
            "  \"content_indexing_enabled\": false,\n  \"content_indexed_dirs\": [\n"
            "    \"~/Notes\",\n    \"/a\\u003cb\\u003e\\u0026c\"\n  ],\n"
            "  \"content_max_file_size_kb\": 512,\n  \"debug_logging\": false\n}");
  AppSettings back = loadSettings(path);
  EXPECT_TRUE(back.HotkeyOptionSpace);
  ASSERT_TRUE(back.ContentIndexedDirs.has_value());
  EXPECT_EQ(*back.ContentIndexedDirs, *s.ContentIndexedDirs);
  EXPECT_EQ(back.ContentMaxFileSizeKB, 512);

  s.ContentIndexedDirs = std::vector<std::string>{};
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_NE(readFile(path).find("\"content_indexed_dirs\": [],"), std::string::npos);
  s.ContentIndexedDirs.reset();
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_NE(readFile(path).find("\"content_indexed_dirs\": null,"), std::string::npos);

  std::ofstream(path) << R"({"debug_logging": true, "unknown": 5, "content_max_file_size_kb": "x"})";
  AppSettings partial = loadSettings(path);
  EXPECT_TRUE(partial.DebugLogging);
  EXPECT_EQ(partial.ContentMaxFileSizeKB, 0);
  std::ofstream(path) << "{ not json";
  EXPECT_FALSE(loadSettings(path).DebugLogging);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace server
