// The settings, debug-log and content-index routes over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "server/launch.h"
#include "server/settings.h"
#include "support/routes_harness.h"
#include "support/small_volume.h"

namespace {

using nlohmann::json;
using vztest::FakeContent;
using vztest::ReadFile;
using vztest::SettingsRoutesTest;
using vztest::WaitUntil;
using vztest::WriteFile;

// The systemctl script in the test's bin folder logs its joined arguments one call per line, so
// each expected call is compared as one of these strings.
const char* kDisable = "--user disable vuderizide.service";
const char* kReload = "--user daemon-reload";
const char* kEnable = "--user enable vuderizide.service";

// Successful replies are checked byte for byte, including the single newline after the JSON and
// the wildcard CORS header.
void ExpectJSONReply(const httplib::Result& r, const std::string& body) {
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->body, body);
}

// Refusals are plain text with nosniff and the CORS header; when no body is given only its shape
// is checked.
void ExpectRefusal(const httplib::Result& r, int status, const std::string& body = "") {
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  if (!body.empty()) {
    EXPECT_EQ(r->body, body);
  }
  // The body must be one line: its only newline is the last character.
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_EQ(r->body.find('\n'), r->body.size() - 1);
}

// With no settings file, GET answers with defaults, a size of 2048 and empty folders, and must not
// create the file.
TEST_F(SettingsRoutesTest, GetWithoutFileReportsDefaultsAndLiveState) {
  Start();
  ExpectJSONReply(Get("/api/settings"),
                  "{\"content_indexed_dirs\":[],\"content_indexing_enabled\":false,"
                  "\"content_max_file_size_kb\":2048,\"debug_logging\":false,"
                  "\"hotkey_option_space\":false,\"launch_at_login\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "a read must not create the file";

  // The live hot-key state and the unit file's existence, not the stored choices.
  hotkeyLive_ = true;
  // GET takes launch_at_login from whether the unit file exists and hotkey_option_space from the
  // live hook state, so both read true although the file stores false.
  WriteFile(UnitFile(), "put there by hand\n");
  WriteFile(SettingsFile(), R"({"hotkey_option_space": false, "launch_at_login": false,
    "content_indexed_dirs": ["/a"], "content_max_file_size_kb": -5, "debug_logging": true})");
  auto r = Get("/api/settings");
  ASSERT_TRUE(r);
  json j = json::parse(r->body);
  EXPECT_EQ(j["hotkey_option_space"], true);
  EXPECT_EQ(j["launch_at_login"], true);
  // A stored size of zero or below is reported as 2048; here -5 becomes 2048.
  EXPECT_EQ(j["content_max_file_size_kb"], 2048);
  EXPECT_EQ(j["content_indexed_dirs"], json({"/a"}));
  EXPECT_EQ(j["debug_logging"], true);
  // A GET never calls systemctl, even when the unit file and the stored choice disagree.
  EXPECT_TRUE(SystemctlCalls().empty());
}

TEST_F(SettingsRoutesTest, PostStoresGivenKeysAndConfiguresWithoutRebuild) {
  Start();
  auto r = Post("/api/settings", R"({"content_max_file_size_kb": 0, "content_indexing_enabled": true,
                                     "content_indexed_dirs": ["~", "~/Notes", "/x<y>&z"]})");
  ExpectJSONReply(r,
                  "{\"content_indexed_dirs\":[\"~\",\"~/Notes\",\"/x\\u003cy\\u003e\\u0026z\"],"
                  "\"content_indexing_enabled\":true,\"content_max_file_size_kb\":0,"
                  "\"debug_logging\":false,\"hotkey_option_space\":false,\"launch_at_login\":false,"
                  "\"success\":true}\n");
  // Folders reach the content index exactly as given ("~" is its own business); 0 becomes 2048.
  auto calls = content()->Calls();
  // Each POST that carries content keys makes one Configure call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].enabled);
  EXPECT_EQ(calls[0].dirs, (std::vector<std::string>{"~", "~/Notes", "/x<y>&z"}));
  // The indexer is handed 2048 for a size of 0, while the file and the reply keep 0.
  EXPECT_EQ(calls[0].maxSizeKB, 2048);
  // Both counts are zero, so the background rebuild was not even entered.
  EXPECT_EQ(content()->Reindexes() + content()->Running(), 0) << "no rebuild is started";
  // Stored as given; the GET normalises the size.
  EXPECT_EQ(server::loadSettings(SettingsFile()).ContentMaxFileSizeKB, 0);
  auto g = Get("/api/settings");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::parse(g->body)["content_max_file_size_kb"], 2048);

  // A negative size is stored and echoed unchanged too; a positive one is passed on as is.
  r = Post("/api/settings", R"({"content_max_file_size_kb": -7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["content_max_file_size_kb"], -7);
  r = Post("/api/settings", R"({"content_max_file_size_kb": 512, "content_indexed_dirs": []})");
  ASSERT_TRUE(r);
  calls = content()->Calls();
  // Three calls: the -7 POST also carried a content key and so configured the indexer.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].maxSizeKB, 512);
  EXPECT_TRUE(calls[2].dirs.empty());
  EXPECT_TRUE(calls[2].enabled) << "the stored switch, not the request's absence of it";
  // The file is written with a space after each colon and keeps an empty list as [] instead of
  // dropping the key.
  EXPECT_NE(ReadFile(SettingsFile()).find("\"content_indexed_dirs\": [],"), std::string::npos);
}

// A POST with only null keys, or none, still rewrites the file; its reply echoes the stored size
// of 0, unlike GET, which reports 2048.
TEST_F(SettingsRoutesTest, NullAndEmptyRequestsRewriteTheFileWithoutReconfiguring) {
  Start();
  WriteFile(SettingsFile(), R"({"debug_logging": true, "unknown": 1, "content_indexed_dirs": ["/k"]})");
  for (const char* body : {R"({"content_indexed_dirs": null})", "{}",
                           R"({"hotkey_option_space": null, "content_max_file_size_kb": null})"}) {
    SCOPED_TRACE(body);
    auto r = Post("/api/settings", body);
    ExpectJSONReply(r,
                    "{\"content_indexed_dirs\":[\"/k\"],\"content_indexing_enabled\":false,"
                    "\"content_max_file_size_kb\":0,\"debug_logging\":true,"
                    "\"hotkey_option_space\":false,\"launch_at_login\":false,\"success\":true}\n");
    server::AppSettings stored;
    stored.DebugLogging = true;
    stored.ContentIndexedDirs = std::vector<std::string>{"/k"};
    // The rewrite equals encodeSettings of the stored values, so the unknown key is gone and the
    // file is in normal form.
    EXPECT_EQ(ReadFile(SettingsFile()), server::encodeSettings(stored)) << "normal form, unknown key gone";
  }
  // With no content, hot-key or launch key given, nothing is configured, toggled or sent to
  // systemctl.
  EXPECT_TRUE(content()->Calls().empty());
  EXPECT_TRUE(Toggles().empty());
  EXPECT_TRUE(SystemctlCalls().empty());
}

TEST_F(SettingsRoutesTest, UndecodableBodiesAreRefusedAndChangeNothing) {
  Start();
  const std::string before = R"({"hotkey_option_space": false, "debug_logging": false})";
  WriteFile(SettingsFile(), before);
  const std::string invalidUTF8 = "{\"content_indexed_dirs\": [\"/ok\", \"/bad\xff\xfe\"]}";
  const std::vector<std::string> bodies = {
      "",
      "{",
      "{} trailing",
      "[]",
      "null",
      "\"text\"",
      R"({"hotkey_option_space": "yes", "launch_at_login": true})",
      R"({"launch_at_login": true, "debug_logging": 1})",
      R"({"content_indexing_enabled": 0})",
      R"({"content_indexed_dirs": "/just/one"})",
      R"({"content_indexed_dirs": ["/a", 5]})",
      R"({"content_indexed_dirs": ["/a", null]})",
      R"({"content_indexed_dirs": {"a": "/b"}})",
      R"({"content_max_file_size_kb": 1.5})",
      R"({"content_max_file_size_kb": 2048.0})",
      R"({"content_max_file_size_kb": "2048"})",
      R"({"content_max_file_size_kb": 9223372036854775808})",
      R"({"content_max_file_size_kb": 1e30})",
      R"({"hotkey_option_space": true, "content_max_file_size_kb": true})",
      invalidUTF8,
  };
  // Every body is refused with 400 before any key takes effect, including bodies whose earlier
  // keys are valid, such as launch_at_login true beside a bad hotkey_option_space.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    ExpectRefusal(Post("/api/settings", body), 400);
  }
  // The file is left byte for byte as written above.
  EXPECT_EQ(ReadFile(SettingsFile()), before);
  EXPECT_TRUE(content()->Calls().empty());
  EXPECT_TRUE(Toggles().empty());
  EXPECT_TRUE(SystemctlCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_TRUE(content()->IsDebugLogging()) << "the debug switch keeps its value";

  // The reader's text says what went wrong.
  auto r = Post("/api/settings", R"({"content_max_file_size_kb": "2048"})");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("content_max_file_size_kb"), std::string::npos) << r->body;
  // The largest 64-bit size still decodes.
  r = Post("/api/settings", R"({"content_max_file_size_kb": 9223372036854775807})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server::loadSettings(SettingsFile()).ContentMaxFileSizeKB, INT64_MAX);
}

TEST_F(SettingsRoutesTest, ASaveThatFailsIsReportedAndKeepsTheOldFile) {
  Start();
  // The config folder sits on a 64 KiB volume; when that cannot be set up the test is skipped.
  vztest::SmallVolume vol(tmp_ + "/config/vuderizide", 64 * 1024);
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  ExpectJSONReply(Post("/api/settings", R"({"content_indexed_dirs": ["/kept"]})"),
                  "{\"content_indexed_dirs\":[\"/kept\"],\"content_indexing_enabled\":false,"
                  "\"content_max_file_size_kb\":0,\"debug_logging\":false,"
                  "\"hotkey_option_space\":false,\"launch_at_login\":false,\"success\":true}\n");
  const std::string old = ReadFile(SettingsFile());
  // Once the volume is full, any save that needs new space fails.
  ASSERT_TRUE(vol.Fill());

  json many = json::array();
  for (int i = 0; i < 26; ++i) many.push_back("/home/user/content folder " + std::to_string(i));
  // Both routes save through the same step, so the debug-log route reports the same message prefix
  // and the system's error text.
  for (auto [route, body] : {std::pair<std::string, std::string>{"/api/settings", json{{"content_indexed_dirs", many}}.dump()},
                             {"/api/debug-log", R"({"enabled": false})"}}) {
    SCOPED_TRACE(route);
    auto r = Post(route, body);
    ExpectRefusal(r, 500);
    EXPECT_EQ(r->body.rfind("Failed to save settings: ", 0), 0u) << r->body;
    EXPECT_NE(r->body.find("No space left on device"), std::string::npos) << r->body;
    // A failed save leaves the previous file intact.
    EXPECT_EQ(ReadFile(SettingsFile()), old);
  }
  // The next save that fits goes through and starts from the file as it was.
  vol.Free();
  // The refused folder list was not kept, so the next save starts from /kept.
  auto r = Post("/api/settings", R"({"hotkey_option_space": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server::loadSettings(SettingsFile()).ContentIndexedDirs, std::vector<std::string>{"/kept"});
}

// Each route refuses other methods with a 405 in plain text; none of these starts a rebuild or
// creates the file.
TEST_F(SettingsRoutesTest, MethodsOtherThanTheRoutesOwnAreRefused) {
  Start();
  auto c = Client();
  ExpectRefusal(c.Put("/api/settings", "{}", "application/json"), 405, "Method not allowed\n");
  ExpectRefusal(c.Delete("/api/settings"), 405, "Method not allowed\n");
  ExpectRefusal(c.Patch("/api/settings", "{}", "application/json"), 405, "Method not allowed\n");
  ExpectRefusal(c.Options("/api/settings"), 405, "Method not allowed\n");
  ExpectRefusal(c.Get("/api/content-index/reindex"), 405, "Method not allowed\n");
  ExpectRefusal(c.Put("/api/content-index/reindex", "", "application/json"), 405, "Method not allowed\n");
  EXPECT_EQ(content()->Reindexes() + content()->Running(), 0);
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(SettingsRoutesTest, LaunchAtLoginWritesAndRemovesTheUnitThroughSystemctl) {
  Start();
  auto r = Post("/api/settings", R"({"launch_at_login": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["launch_at_login"], true);
  // Enabling runs disable, daemon-reload and enable, in that order.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kDisable, kReload, kEnable}));
  ASSERT_TRUE(std::filesystem::exists(UnitFile()));
  // The unit text is built from the running executable's path, read through /proc/self/exe.
  EXPECT_EQ(ReadFile(UnitFile()), server::launchAgentText(std::filesystem::read_symlink("/proc/self/exe").string()));
  struct stat st {};
  ASSERT_EQ(stat(UnitFile().c_str(), &st), 0);
  // The unit file is 0644 and its folder 0755, under the 022 umask set in SetUp.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((tmp_ + "/config/systemd/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(server::loadSettings(SettingsFile()).LaunchAtLogin);
  auto g = Get("/api/settings");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::parse(g->body)["launch_at_login"], true);

  ClearSystemctlCalls();
  r = Post("/api/settings", R"({"launch_at_login": false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["launch_at_login"], false);
  // Disabling runs only disable, with no daemon-reload, and removes the unit file.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{kDisable}));
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_FALSE(server::loadSettings(SettingsFile()).LaunchAtLogin);

  // Keys other than launch_at_login never reach the service manager.
  ClearSystemctlCalls();
  ASSERT_TRUE(Post("/api/settings", R"({"hotkey_option_space": true, "debug_logging": true})"));
  EXPECT_TRUE(SystemctlCalls().empty());
}

// With HOME empty, the unit cannot be placed: the reply reports false and systemctl is never
// called, yet the choice is stored.
TEST_F(SettingsRoutesTest, LaunchAtLoginWithoutHomeIsStoredButNotApplied) {
  Start({.homeKnown = false});
  auto r = Post("/api/settings", R"({"launch_at_login": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["launch_at_login"], false);
  EXPECT_TRUE(SystemctlCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  // The settings file is still found through XDG_CONFIG_HOME.
  EXPECT_EQ(SettingsFile(), tmp_ + "/config/vuderizide/settings.json");
  EXPECT_TRUE(server::loadSettings(SettingsFile()).LaunchAtLogin);
}

TEST_F(SettingsRoutesTest, HotkeyIsSwitchedBeforeTheFileIsSaved) {
  std::string fileDuringToggle = "unset";
  onToggle_ = [&](bool) { fileDuringToggle = ReadFile(SettingsFile()); };
  Start();
  auto r = Post("/api/settings", R"({"hotkey_option_space": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["hotkey_option_space"], true);
  // Exactly one call to the toggle hook, with the requested value.
  EXPECT_EQ(Toggles(), (std::vector<bool>{true}));
  EXPECT_EQ(fileDuringToggle, "") << "the file did not exist yet when the hot key was switched";
  EXPECT_TRUE(server::loadSettings(SettingsFile()).HotkeyOptionSpace);
}

// Without hooks, the POST reply echoes the stored true, but GET reports false because there is no
// status hook to ask.
TEST_F(SettingsRoutesTest, HotkeyWithoutHooksIsStoredButReportedOff) {
  Start({.withHotkeyHooks = false});
  auto r = Post("/api/settings", R"({"hotkey_option_space": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["hotkey_option_space"], true);
  auto g = Get("/api/settings");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::parse(g->body)["hotkey_option_space"], false);
  EXPECT_TRUE(server::loadSettings(SettingsFile()).HotkeyOptionSpace);
}

// The indexer's debug flag starts on, so the first GET reports true before any file exists.
TEST_F(SettingsRoutesTest, DebugLogReadsAndSwitchesTheIndexersFlag) {
  Start();
  ExpectJSONReply(Get("/api/debug-log"), "{\"enabled\":true}\n");

  testing::internal::CaptureStdout();
  // An empty object means enabled false; the switch is logged on stdout, applied to the indexer
  // and saved.
  auto r = Post("/api/debug-log", "{}");
  std::string out = testing::internal::GetCapturedStdout();
  ExpectJSONReply(r, "{\"enabled\":false,\"success\":true}\n");
  EXPECT_EQ(out, "[Server] Debug logging toggled: false\n");
  EXPECT_FALSE(content()->IsDebugLogging());
  EXPECT_NE(ReadFile(SettingsFile()).find("\"debug_logging\": false"), std::string::npos);

  ExpectJSONReply(Post("/api/debug-log", R"({"enabled": true})"), "{\"enabled\":true,\"success\":true}\n");
  EXPECT_TRUE(content()->IsDebugLogging());
  EXPECT_TRUE(server::loadSettings(SettingsFile()).DebugLogging);

  // A body that does not decode is a read; so is any other method.
  for (const char* body : {"", "nope", R"({"enabled": "no"})", "[]"}) {
    ExpectJSONReply(Post("/api/debug-log", body), "{\"enabled\":true}\n");
  }
  // Any method other than POST is also answered as a read, even with a valid body.
  ExpectJSONReply(Client().Put("/api/debug-log", R"({"enabled": false})", "application/json"),
                  "{\"enabled\":true}\n");
  EXPECT_TRUE(server::loadSettings(SettingsFile()).DebugLogging);

  // The settings route switches the same flag at once and stores the same key.
  ASSERT_TRUE(Post("/api/settings", R"({"debug_logging": false})"));
  EXPECT_FALSE(content()->IsDebugLogging());
  ExpectJSONReply(Get("/api/debug-log"), "{\"enabled\":false}\n");
  EXPECT_TRUE(content()->Calls().empty()) << "debug_logging is not a content key";
}

// Requests made while a re-index runs collapse into one more run after it.
TEST_F(SettingsRoutesTest, ReindexRepliesAtOnceAndRebuildsInTheBackground) {
  Start();
  // With the gate closed, the indexer's Reindex blocks until OpenGate.
  content()->CloseGate();
  auto reindex = [&] {
    ExpectJSONReply(Post("/api/content-index/reindex", ""),
                    "{\"message\":\"Content re-indexing started in background\",\"success\":true}\n");
  };
  reindex();
  // The reply came while the rebuild is still held back.
  EXPECT_TRUE(WaitUntil([&] { return content()->Running() == 1; }));
  reindex();
  reindex();
  // Neither later request starts a rebuild of its own while the first is held.
  EXPECT_EQ(content()->Reindexes(), 0);
  auto s = Get("/api/content-index/status");
  ASSERT_TRUE(s);
  // Status reports indexing true while a Reindex call is waiting at the gate.
  EXPECT_EQ(json::parse(s->body)["indexing"], true);
  content()->OpenGate();
  // Three requests give two runs: the held one and one more for the two that came during it.
  EXPECT_TRUE(WaitUntil([&] { return content()->Reindexes() == 2 && content()->Running() == 0; }));
}

TEST_F(SettingsRoutesTest, StatusReportsTheIndexersFigures) {
  Start();
  // The indexer's docs and terms are fixed at 7 and 42; before any Configure, enabled is false and
  // the folder list and last_index_time are empty.
  ExpectJSONReply(Get("/api/content-index/status"),
                  "{\"directories\":[],\"docs\":7,\"enabled\":false,\"indexing\":false,"
                  "\"last_index_time\":\"\",\"terms\":42}\n");
  ASSERT_TRUE(Post("/api/settings", R"({"content_indexing_enabled": true, "content_indexed_dirs": ["/d&e"]})"));
  ASSERT_TRUE(Post("/api/content-index/reindex", "{}"));
  ASSERT_TRUE(WaitUntil([&] { return content()->Reindexes() == 1; }));
  // Any method on the status route is answered with the status; the folder is escaped as in the
  // settings reply.
  ExpectJSONReply(Client().Delete("/api/content-index/status"),
                  "{\"directories\":[\"/d\\u0026e\"],\"docs\":7,\"enabled\":true,\"indexing\":false,"
                  "\"last_index_time\":\"2025-03-01 09:15:02\",\"terms\":42}\n");
}

// Without an indexer, status drops the folder and time keys and reports zeros, and reindex is
// refused with 500.
TEST_F(SettingsRoutesTest, WithoutContentIndexer) {
  Start({.withContent = false});
  ExpectJSONReply(Get("/api/content-index/status"),
                  "{\"docs\":0,\"enabled\":false,\"indexing\":false,\"terms\":0}\n");
  ExpectRefusal(Post("/api/content-index/reindex", ""), 500, "Content indexer not available\n");
  testing::internal::CaptureStdout();
  // The debug-log POST answers false without logging or saving anything.
  ExpectJSONReply(Post("/api/debug-log", R"({"enabled": true})"), "{\"enabled\":false}\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "nothing saved";
  // The settings route still stores content and debug keys with no indexer to apply them to.
  auto r = Post("/api/settings", R"({"content_indexing_enabled": true, "debug_logging": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server::AppSettings s = server::loadSettings(SettingsFile());
  EXPECT_TRUE(s.ContentIndexingEnabled);
  EXPECT_TRUE(s.DebugLogging);
}

// A hundred thousand folders must match exactly in the reply, the Configure call, the file and a
// later GET.
TEST_F(SettingsRoutesTest, HugeFolderListRoundTrips) {
  Start();
  std::vector<std::string> dirs;
  for (int i = 0; i < 100000; ++i) {
    // Entries cycle by i % 3: 0 gives "~/d0", 1 gives "~", 2 gives a path with quotes and ü, such
    // as /srv/"q"/ü/2.
    dirs.push_back(i % 3 == 0 ? "~/d" + std::to_string(i) : (i % 3 == 1 ? "~" : "/srv/\"q\"/ü/" + std::to_string(i)));
  }
  json body;
  body["content_indexed_dirs"] = dirs;
  auto r = Post("/api/settings", body.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["content_indexed_dirs"].get<std::vector<std::string>>(), dirs);
  auto calls = content()->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dirs, dirs);
  EXPECT_EQ(server::loadSettings(SettingsFile()).ContentIndexedDirs, dirs);
  auto g = Get("/api/settings");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::parse(g->body)["content_indexed_dirs"].get<std::vector<std::string>>(), dirs);
}

}  // namespace
