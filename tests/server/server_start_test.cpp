// Server::Start applies the saved settings before it serves: hot key, content index debug
// switch, configuration and start-up re-index.
#include <gtest/gtest.h>

#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "server/server.h"
#include "server/settings.h"
#include "support/env_guard.h"
#include "support/fake_content.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// One saved-settings scenario and what Start must do with it: whether the hotkey callback runs
// (and then with true), whether debug logging is on in the content fake, and the first
// configuration the fake receives.
struct StartCase {
  const char* name;
  // With nullopt no file is written, so Start works from defaults alone.
  std::optional<std::string> settingsFile;  // nullopt: no file
  bool hotkeyCalled;
  bool debug;
  bool enabled;
  std::vector<std::string> dirs;
  // Expected size limit. The cases show both 0 and -3 falling back to 2048.
  int64_t maxKB;
  // In these cases a start-up re-index is expected only when indexing is on and folders are
  // listed.
  bool startupReindex;
};

TEST(ServerStartTest, SavedSettingsAreApplied) {
  const StartCase cases[] = {
      {"no file", std::nullopt, false, false, false, {}, 2048, false},
      {"all set",
       R"({"hotkey_option_space": true, "content_indexing_enabled": true,
           "content_indexed_dirs": ["~/Notes", "/srv"], "content_max_file_size_kb": 512,
           "debug_logging": true})",
       true, true, true, {"~/Notes", "/srv"}, 512, true},
      {"enabled, no folders", R"({"content_indexing_enabled": true, "content_indexed_dirs": [],
                                  "content_max_file_size_kb": -3})",
       false, false, true, {}, 2048, false},
      {"limit 0, null list", R"({"content_indexed_dirs": null, "content_max_file_size_kb": 0})", false,
       false, false, {}, 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vztest::TempDir home, root;
    // The guards put the three variables back after each case. The XDG variables are unset so the
    // settings path depends only on the temporary HOME.
    vztest::EnvGuard h("HOME"), x("XDG_CONFIG_HOME"), y("XDG_CACHE_HOME");
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    if (c.settingsFile) vztest::WriteFile(server::defaultSettingsPath(), *c.settingsFile);

    auto content = std::make_shared<vztest::FakeContent>();
    content->CloseGate();  // a re-index shows as running until the gate opens
    engine::Index index(content);
    auto scanner = engine::NewScanner(index);
    auto watcher = engine::NewWatcher(index);
    int hotkeyCalls = 0;
    bool hotkeyArg = false;
    {
      // The callback counts its calls and keeps the last argument, always reporting success.
      server::Server srv(index, *scanner, *watcher, root.path(), {.HotkeyToggleFunc = [&](bool on) {
                           ++hotkeyCalls;
                           hotkeyArg = on;
                           return true;
                         }});
      auto started = srv.Start(nullptr);
      ASSERT_TRUE(started.ok()) << started.err.message();
      EXPECT_EQ(hotkeyCalls, c.hotkeyCalled ? 1 : 0);
      EXPECT_EQ(hotkeyArg, c.hotkeyCalled);
      EXPECT_EQ(content->IsDebugLogging(), c.debug);
      auto calls = content->Calls();
      // Only the first configuration call is checked. It must reflect the saved file.
      ASSERT_GE(calls.size(), 1u);
      EXPECT_EQ(calls[0].enabled, c.enabled);
      EXPECT_EQ(calls[0].dirs, c.dirs);
      EXPECT_EQ(calls[0].maxSizeKB, c.maxKB);
      if (c.startupReindex) {
        EXPECT_TRUE(vztest::WaitUntil([&] { return content->Running() >= 1; }));
      }
      // Destroying the server joins its scan task, which re-indexes only when indexing is on.
    }
    // Even after the scan task is joined, nothing is re-indexing when indexing is off.
    if (!c.enabled) {
      EXPECT_EQ(content->Running(), 0);
    }
    // Opening the gate lets a blocked re-index finish before the fake and index leave scope. The
    // wait's result is not checked.
    content->OpenGate();
    vztest::WaitUntil([&] { return content->Running() == 0; });
  }
}

}  // namespace
