// Open, reveal (bus-less fallback), terminal, folder choice, web address and share routes.
#include "support/routes_harness.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

class ShellRoutesTest : public RoutesTest {
 protected:
  // Sends a request that must start nothing, then one that starts xdg-open with a marker; the
  // marker's line must then be the only line.
  void expectStartsNothing(const std::string& route, const std::string& body) {
    // The first request is still answered as a success even though it starts nothing.
    Reply r = post(route, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\":true}\n") << route << " " << body;
    post("/api/open", nlohmann::json{{"path", "marker"}});
    // WaitForCalls(1) returns the logged calls once there is one; if the first request had started
    // something, its line would appear as well and the comparison would fail.
    EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"xdg-open|marker"}) << route << " " << body;
    // Clears the stub log so that the next check starts from no calls.
    WriteFile(StubLog(), "");
  }
};

TEST_F(ShellRoutesTest, OpenAndOpenURLPassTheirArgumentOnlyWhenItQualifies) {
  // Spaces, quotes, an apostrophe and a leading ~ check that the path reaches xdg-open unchanged.
  Reply r = post("/api/open", nlohmann::json{{"path", "~/a b/it's \"q\".txt"}});
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // Passed literally: no "~" expansion, no quoting.
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"xdg-open|~/a b/it's \"q\".txt"});
  WriteFile(StubLog(), "");

  for (const char* url : {"http://", "https://example.org/?a=1&b=<2>"}) {
    post("/api/open-url", nlohmann::json{{"url", url}});
    EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{std::string("xdg-open|") + url});
    WriteFile(StubLog(), "");
  }

  // None of these may start anything: a missing, empty, wrongly typed or unparseable path; a
  // reveal without a path; and URLs whose scheme is upper case, is not http(s), or follows a
  // space.
  const std::pair<const char*, std::string> nothing[] = {
      {"/api/open", ""},                       // no body
      {"/api/open", "{\"path\":\"\"}"},        // empty path
      {"/api/open", "{\"path\": 5}"},          // wrong type reads as empty
      {"/api/open", "not json"},
      {"/api/reveal", "{}"},
      {"/api/open-url", "{\"url\":\"HTTP://example.org\"}"},
      {"/api/open-url", "{\"url\":\"mailto:a@b.c\"}"},
      {"/api/open-url", "{\"url\":\" http://x\"}"},
      {"/api/open-url", ""},
  };
  for (const auto& [route, body] : nothing) expectStartsNothing(route, body);
}

TEST_F(ShellRoutesTest, AStartThatFailsIsLoggedAndStillAnsweredWithSuccess) {
  // Without the stub, starting xdg-open fails for every route below.
  RemoveStub("xdg-open");
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"/api/open", {{"path", "/some/file"}}},
      {"/api/reveal", {{"path", path("gone/it.txt")}}},
      {"/api/open-url", {{"url", "https://example.org/"}}},
  };
  for (const auto& [route, body] : cases) {
    ::testing::internal::CaptureStderr();
    Reply r = post(route, body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.body, "{\"success\":true}\n") << route;
    // The failure shows only on stderr, as a warning that names xdg-open; the reply is the same as
    // on success.
    EXPECT_NE(err.find("Warning: failed to "), std::string::npos) << route << ": " << err;
    EXPECT_NE(err.find("xdg-open"), std::string::npos) << route << ": " << err;
  }
  // Puts the stub back so the fixture ends as it began.
  AddStub("xdg-open");
}

TEST_F(ShellRoutesTest, RevealWithoutAFileManagerOpensTheItemsFolder) {
  WriteFile(path("it.txt"), "x");
  Reply r = post("/api/reveal", nlohmann::json{{"path", path("it.txt")}});
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  // The reveal opens the folder holding it.txt, dir_, not the file itself.
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"xdg-open|" + dir_});
}

TEST_F(ShellRoutesTest, TerminalPicksTheFirstEmulatorAndStartsItInTheFolder) {
  // With no emulator stub present the route still answers 200, but with success false and the
  // reason.
  Reply none = post("/api/terminal", nlohmann::json{{"path", dir_}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"error\":\"no terminal emulator found\",\"success\":false}\n");

  // x-terminal-emulator comes before xterm; $TERMINAL before both.
  AddStub("xterm", true);
  AddStub("x-terminal-emulator", true);
  Reply r = post("/api/terminal", nlohmann::json{{"path", dir_}});
  EXPECT_EQ(r.json()["dir"], dir_);
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"x-terminal-emulator|cwd=" + dir_});
  WriteFile(StubLog(), "");
  // vz-term, once present, is chosen over both stubs already there.
  AddStub("vz-term", true);
  post("/api/terminal", nlohmann::json{{"path", dir_}});
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"vz-term|cwd=" + dir_});
  // Removes all three, so no later request finds an emulator.
  for (const char* t : {"xterm", "x-terminal-emulator", "vz-term"}) RemoveStub(t);
}

TEST_F(ShellRoutesTest, TerminalWorksOutTheFolder) {
  AddStub("xterm", true);
  fs::create_directories(path("sub"));
  fs::create_directories(Home() + "/Projects");
  WriteFile(path("sub/file.txt"), "x");
  // path is what gets posted; dir is the folder the reply must give back.
  struct Case {
    std::string path;
    std::string dir;  // expected "dir"
  } cases[] = {
      {dir_, dir_},
      {path("sub/file.txt"), path("sub")},          // an existing file: its folder
      {path("sub/missing.txt"), path("sub")},       // missing, with a dot: its parent
      {path("sub/.hidden"), path("sub")},           // a leading dot counts as a dot
      {"/", "/"},
      {"  ~/Projects/../Projects/./  ", Home() + "/Projects"},  // trimmed, expanded, cleaned
      {dir_ + "//sub/../sub/", path("sub")},
  };
  for (const auto& c : cases) {
    WriteFile(StubLog(), "");
    Reply r = post("/api/terminal", nlohmann::json{{"path", c.path}});
    EXPECT_EQ(r.body, nlohmann::json({{"dir", c.dir}, {"success", true}}).dump() + "\n") << c.path;
    // The reply gives the cleaned path, while the stub logs its working folder in resolved form,
    // hence fs::canonical on the expected side.
    EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"xterm|cwd=" + fs::canonical(c.dir).string()}) << c.path;
  }

  // A missing path without a dot is taken as a folder; the emulator cannot start in it.
  Reply missing = post("/api/terminal", nlohmann::json{{"path", path("nofolder")}});
  // The error text is the chdir failure followed by the system's message.
  EXPECT_EQ(missing.body, nlohmann::json({{"error", "chdir " + path("nofolder") + ": No such file or directory"},
                                          {"success", false}}).dump() + "\n");
  // Whitespace only, no path key and no body all count as no path; the status is still 200.
  for (const char* body : {"{\"path\":\" \\t\\n\"}", "{}", ""}) {
    Reply r = post("/api/terminal", std::string(body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\":\"path is required\",\"success\":false}\n") << body;
  }
  RemoveStub("xterm");
}

TEST_F(ShellRoutesTest, SelectFolderUsesThePickerAndSetsTheRootOnlyForTrue) {
  // "window" tells a program without a picker from a cancelled picker.
  EXPECT_EQ(get("/api/select-folder?set_root=true").body, "{\"selected\":\"\",\"success\":false,\"window\":false}\n");
  // Without a picker hook (the request just above) window is false; a picker that returns an empty
  // string counts as cancelled: window true, success false, and the root stays at "/".
  useHooks({.FolderPicker = [] { return std::string(); }});
  EXPECT_EQ(get("/api/select-folder?set_root=true").body, "{\"selected\":\"\",\"success\":false,\"window\":true}\n");
  EXPECT_EQ(server_->Root(), "/");

  useHooks({.FolderPicker = [] { return std::string("/picked/../x/"); }});
  // None of these sets the root: no flag, upper-case TRUE, 1, and a repeated key whose first value
  // is false, all sent as GET.
  for (const char* q : {"", "?set_root=TRUE", "?set_root=1", "?set_root=false&set_root=true"}) {
    Reply r = get(std::string("/api/select-folder") + q);
    // The picked path is returned exactly as the picker gave it, without cleaning.
    EXPECT_EQ(r.body, "{\"selected\":\"/picked/../x/\",\"success\":true,\"window\":true}\n") << q;
    EXPECT_EQ(server_->Root(), "/") << q;
  }
  // A POST with set_root=true sets the root to the picked string, again uncleaned.
  EXPECT_EQ(post("/api/select-folder?set_root=true", std::string()).status, 200);
  EXPECT_EQ(server_->Root(), "/picked/../x/");
}

TEST_F(ShellRoutesTest, ShareRefusesAndPassesTheListAsReceived) {
  // Share accepts only POST; the refusal is plain text, with nosniff and the usual CORS header.
  Reply g = get("/api/share");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(g.body, "Method not allowed\n");
  EXPECT_EQ(g.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(g.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(g.header("Access-Control-Allow-Origin"), "*");

  // No path, no body, an empty list with an empty path, and a JSON array all give 400.
  for (const char* body : {"{}", "", "{\"paths\":[],\"path\":\"\"}", "[1]"}) {
    Reply r = post("/api/share", std::string(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "No file path provided\n") << body;
  }

  // No hook: still a success, and "window" says that nothing was shown.
  EXPECT_EQ(post("/api/share", nlohmann::json{{"path", "/a"}}).body,
            "{\"paths\":[\"/a\"],\"success\":true,\"window\":false}\n");

  // Collects each list the hook receives, for comparison at the end.
  std::vector<std::vector<std::string>> shared;
  useHooks({.ShareFunc = [&](const std::vector<std::string>& p) { shared.push_back(p); }});
  // An empty paths array falls back to path.
  EXPECT_EQ(post("/api/share", nlohmann::json{{"path", "/a"}, {"paths", nlohmann::json::array()}}).body,
            "{\"paths\":[\"/a\"],\"success\":true,\"window\":true}\n");
  // A non-empty paths array wins over path and is passed on untrimmed, empty entries included.
  EXPECT_EQ(post("/api/share", nlohmann::json{{"path", "/a"}, {"paths", {" /b ", ""}}}).body,
            "{\"paths\":[\" /b \",\"\"],\"success\":true,\"window\":true}\n");
  EXPECT_EQ(shared, (std::vector<std::vector<std::string>>{{"/a"}, {" /b ", ""}}));
}

}  // namespace
}  // namespace vztest
