/*
 * Tests where the settings file and the index cache file are placed, and how settings are read and
 * written. The paths come from HOME and the XDG variables. Without a home folder they fall back to
 * a per-user folder in TMPDIR or /tmp, which is used only when it is a real folder owned by the
 * effective user and closed to others. loadSettings returns default values for a missing, damaged
 * or unreachable file. saveSettings replaces the old file with the encoded text, keeps the file's
 * mode, leaves no temporary file when a write fails, and first copies an unparseable old file to a
 * ".bad" name; an empty path means running without a file.
 */
#include "server/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "support/env_guard.h"
#include "support/small_volume.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using vztest::EnvGuard;

TEST(SettingsTest, LocationsFollowXdgAndFallBackToTmp) {
  EnvGuard h("HOME"), t("TMPDIR"), c("XDG_CACHE_HOME"), g("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  // The trailing slash in HOME does not double: "/home/u/" gives "/home/u/.cache/...".
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(defaultCachePath(), "/home/u/.cache/vuderizide/index.bin");
  EXPECT_EQ(defaultSettingsPath(), "/home/u/.config/vuderizide/settings.json");
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  // A relative XDG_CONFIG_HOME is ignored, so the settings path still falls back to HOME/.config,
  // while the absolute XDG_CACHE_HOME is used for the cache.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(defaultCachePath(), "/x/cache/vuderizide/index.bin");
  EXPECT_EQ(defaultSettingsPath(), "/home/u/.config/vuderizide/settings.json");
  // Without a home folder: a folder of the user's own in the temporary folder.
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  // An empty HOME counts as no home folder, the same as the unset HOME further down.
  setenv("HOME", "", 1);
  // With TMPDIR unset the temporary folder is /tmp, and the folder name carries the effective user
  // id: uid 1000 gives /tmp/vuderizide-1000.
  unsetenv("TMPDIR");
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(privateTempFolder(), "/tmp/vuderizide-" + uid);
  vztest::TempDir tmp;
  // A trailing slash on TMPDIR does not produce a double slash in the results below.
  setenv("TMPDIR", (tmp.path() + "/").c_str(), 1);
  EXPECT_EQ(privateTempFolder(), tmp.path() + "/vuderizide-" + uid);
  EXPECT_EQ(defaultCachePath(), tmp.path() + "/vuderizide-" + uid + "/index.bin");
  unsetenv("HOME");
  EXPECT_EQ(defaultSettingsPath(), tmp.path() + "/vuderizide-" + uid + "/settings.json");
  // Asking for the paths has left the private folder in place: a real folder, not a link, with
  // mode 0700 and owned by the effective user.
  struct stat st {};
  ASSERT_EQ(lstat(privateTempFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// Without a home folder, what is already at the private folder's name in the temporary folder
// (which every user may write to) is used only when it is a folder of the user's own that no one
// else may enter; otherwise the program runs without both files and says so once.
TEST(SettingsTest, APrivateFolderThatIsNotPrivateIsNotUsed) {
  EnvGuard h("HOME"), t("TMPDIR"), c("XDG_CACHE_HOME"), g("XDG_CONFIG_HOME");
  unsetenv("HOME");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  namespace fs = std::filesystem;
  // Each case plants something at the private folder's name before the paths are asked for; why is
  // the reason expected in the warning, right after the path.
  struct Case {
    std::string name;
    std::function<void(const std::string& at, const std::string& elsewhere)> plant;
    std::string why;
    bool needsRoot;
  } cases[] = {
      {"link to a folder", [](const std::string& at, const std::string& elsewhere) {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
       }, " is not a folder", false},
      {"plain file", [](const std::string& at, const std::string&) { vztest::WriteFile(at, "", 0600); },
       " is not a folder", false},
      {"folder open to others", [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       }, " is open to other users (mode 0777)", false},
      {"folder of another user", [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         // Giving the folder to user 65534 needs root, hence needsRoot; without root the loop
         // skips this case.
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }, " belongs to user 65534", true},
  };
  vztest::TempDir outer;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (cs.needsRoot && geteuid() != 0) continue;
    // The folder is then made shared and sticky, mode 01777, like the system's temporary folder,
    // which is the setting these checks are about.
    vztest::TempDir tmp("vz-private", outer.path());
    ::chmod(tmp.path().c_str(), 01777);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string at = privateTempFolder();
    cs.plant(at, tmp / "elsewhere");
    // Both paths are asked for inside one capture, so find equal to rfind proves the warning is
    // printed once across both calls.
    testing::internal::CaptureStderr();
    EXPECT_EQ(defaultSettingsPath(), "");
    EXPECT_EQ(defaultCachePath(), "");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "Warning: no home folder, and no private folder in the temporary folder (" + at + cs.why +
                             "): running without the settings file and the index cache file\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said more than once: " << err;
    // Without a file the settings load empty and a save writes nothing.
    EXPECT_FALSE(loadSettings("").DebugLogging);
    AppSettings on;
    on.DebugLogging = true;
    EXPECT_TRUE(saveSettings("", on).ok());
    EXPECT_FALSE(loadSettings("").DebugLogging);
    // For a link, the place to check is the folder it leads to, since a followed link would have
    // put files there.
    const std::string planted = fs::is_symlink(at) ? tmp / "elsewhere" : at;
    if (fs::is_directory(planted)) {
      EXPECT_TRUE(fs::is_empty(planted)) << "something was written into " << planted;
    }
  }
}

using vztest::ReadFile;

// A settings path that leads through a link of another user (who may have put it there, in a
// shared folder) is neither read nor written through: the file it leads to stays as it was.
TEST(SettingsTest, LinksOfAnotherUserAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  vztest::TempDir dir;
  const std::string root = dir / "root-only";
  vztest::WriteFile(root, R"({"debug_logging": true})", 0600);
  // Each case is a chain of links starting at settings.json; the last link goes to user 65534 and
  // then the first link goes to owner.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    uid_t owner;  // of the first link
  } cases[] = {
      {"their link", {{"settings.json", root}}, 65534},
      {"their link behind one of ours", {{"settings.json", "hop"}, {"hop", root}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vztest::TempDir at;
    for (const auto& [link, target] : c.links) std::filesystem::create_symlink(target, at / link);
    // The last link of the chain is the other user's.
    ASSERT_EQ(::lchown((at / c.links.back().first).c_str(), 65534, 65534), 0);
    // This must run after the previous line: in the one-link case front and back are the same
    // link, so c.owner (65534) decides, while in the two-link case hop stays 65534 and
    // settings.json goes to root.
    ASSERT_EQ(::lchown((at / c.links.front().first).c_str(), c.owner, c.owner), 0);
    const std::string path = at / "settings.json";
    // The target holds debug_logging true, so reading false shows the chain was not followed and
    // defaults came back.
    EXPECT_FALSE(loadSettings(path).DebugLogging);
    AppSettings s;
    s.HotkeyOptionSpace = true;
    base::Error err = saveSettings(path, s);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "settings file " + path + " leads through a link of another user");
    EXPECT_EQ(ReadFile(root), R"({"debug_logging": true})");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
}

TEST(SettingsTest, SaveAndLoadRoundTrip) {
  // Named by process id and cleared first, so that a leftover folder cannot change what the first
  // load finds.
  auto dir = std::filesystem::temp_directory_path() / ("vz-settings-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // Folders a and b do not exist yet: loading gives defaults, and the save must create them.
  std::string path = (dir / "a" / "b" / "settings.json").string();

  AppSettings empty = loadSettings(path);
  EXPECT_FALSE(empty.HotkeyOptionSpace);
  EXPECT_FALSE(empty.ContentIndexedDirs.has_value());
  EXPECT_EQ(empty.ContentMaxFileSizeKB, 0);

  AppSettings s;
  s.HotkeyOptionSpace = true;
  s.ContentIndexedDirs = std::vector<std::string>{"~/Notes", "/a<b>&c"};
  s.ContentMaxFileSizeKB = 512;
  // base::Error is false when no error happened, so ASSERT_FALSE here means the save succeeded.
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"hotkey_option_space\": true,\n  \"launch_at_login\": false,\n"
            "  \"content_indexing_enabled\": false,\n  \"content_indexed_dirs\": [\n"
            "    \"~/Notes\",\n    \"/a\\u003cb\\u003e\\u0026c\"\n  ],\n"
            "  \"content_max_file_size_kb\": 512,\n  \"debug_logging\": false\n}");
  AppSettings back = loadSettings(path);
  EXPECT_TRUE(back.HotkeyOptionSpace);
  ASSERT_TRUE(back.ContentIndexedDirs.has_value());
  EXPECT_EQ(*back.ContentIndexedDirs, *s.ContentIndexedDirs);
  EXPECT_EQ(back.ContentMaxFileSizeKB, 512);

  // ContentIndexedDirs is optional, with two distinct written forms: an empty list becomes [] and
  // an absent one becomes null.
  s.ContentIndexedDirs = std::vector<std::string>{};
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_NE(ReadFile(path).find("\"content_indexed_dirs\": [],"), std::string::npos);
  s.ContentIndexedDirs.reset();
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_NE(ReadFile(path).find("\"content_indexed_dirs\": null,"), std::string::npos);

  // Unknown keys are skipped and a value of the wrong type leaves its field at the default, while
  // the other fields are still read.
  std::ofstream(path) << R"({"debug_logging": true, "unknown": 5, "content_max_file_size_kb": "x"})";
  AppSettings partial = loadSettings(path);
  EXPECT_TRUE(partial.DebugLogging);
  EXPECT_EQ(partial.ContentMaxFileSizeKB, 0);
  // Text that is not JSON gives all defaults.
  std::ofstream(path) << "{ not json";
  EXPECT_FALSE(loadSettings(path).DebugLogging);
  std::filesystem::remove_all(dir);
}

// A settings file linked from elsewhere stays a link, the file it leads to gets the new text,
// and a file kept private stays private.
TEST(SettingsTest, ALinkedSettingsFileStaysALinkAndKeepsItsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("vz-settings-link-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "dotfiles");
  std::filesystem::create_directories(dir / "config");
  const std::string real = (dir / "dotfiles" / "settings.json").string();
  const std::string link = (dir / "config" / "settings.json").string();
  std::ofstream(real) << "{}";
  std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A relative link, resolved from the config folder.
  std::filesystem::create_symlink("../dotfiles/settings.json", link);

  AppSettings s;
  s.DebugLogging = true;
  ASSERT_FALSE(saveSettings(link, s));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // encodeSettings gives exactly the text a save writes, so it serves as the expected content of
  // the target.
  EXPECT_EQ(ReadFile(real), encodeSettings(s));
  EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(loadSettings(link).DebugLogging);
  std::filesystem::remove_all(dir);
}

// Names in dir other than the filler of a full volume.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != ".filler") out.push_back(e.path().filename().string());
  // Sorted so that the comparison does not depend on the order of the directory listing.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsTest, ASaveThatDoesNotFitLeavesTheOldFileWhole) {
  // A 64 KiB volume of its own lets the test run out of space; where it cannot be set up, the test
  // is skipped with the reason.
  vztest::SmallVolume vol("/tmp/vz-settings-full-" + std::to_string(getpid()), 64 * 1024);
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  const std::string path = vol.dir() + "/settings.json";
  AppSettings before;
  before.ContentIndexedDirs = std::vector<std::string>{"/a"};
  ASSERT_FALSE(saveSettings(path, before));
  const std::string old = ReadFile(path);

  ASSERT_TRUE(vol.Fill());
  AppSettings many = before;
  // 26 extra folders make the new text longer than the old one, so the save needs space that the
  // full volume does not have.
  for (int i = 0; i < 26; ++i) many.ContentIndexedDirs->push_back("/home/user/folder number " + std::to_string(i));
  base::Error err = saveSettings(path, many);
  ASSERT_TRUE(err);
  // The error carries the system's message for ENOSPC.
  EXPECT_NE(err.message().find("No space left on device"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(entries(vol.dir()), std::vector<std::string>{"settings.json"});  // no temporary file left

  // Once space is freed, the same save succeeds and reads back whole.
  vol.Free();
  ASSERT_FALSE(saveSettings(path, many));
  EXPECT_EQ(loadSettings(path).ContentIndexedDirs, many.ContentIndexedDirs);
}

TEST(SettingsTest, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
  auto dir = std::filesystem::temp_directory_path() / ("vz-settings-bad-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "settings.json").string();
  AppSettings s;
  s.DebugLogging = true;

  // A well-formed file is simply replaced; so is one holding unknown keys.
  std::ofstream(path) << R"({"debug_logging": false, "unknown": 1})";
  ASSERT_FALSE(saveSettings(path, s));
  EXPECT_EQ(entries(dir.string()), std::vector<std::string>{"settings.json"});

  // Three damaged forms: text cut off in the middle of a key, valid JSON that is not an object,
  // and an empty file.
  for (std::string damaged : {std::string("{\n  \"hotkey_option_space\": true,\n  \"content_ind"), std::string("[1, 2]"),
                              std::string("")}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    ASSERT_FALSE(saveSettings(path, s));
    // Each pass overwrites the .bad copy from the pass before, so it holds the latest damaged text
    // and only two names ever exist.
    EXPECT_EQ(ReadFile(path + ".bad"), damaged);
    EXPECT_EQ(ReadFile(path), encodeSettings(s));
    EXPECT_EQ(entries(dir.string()), (std::vector<std::string>{"settings.json", "settings.json.bad"}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace server
