// Running-application check and delete: Trash, permanent removal, force-quit, index updates.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "server/routes_fixture.h"

extern char** environ;

namespace server::testing {
namespace {

// A process running `sleep` under the given executable name (a link to sleep), ended and
// reaped when the test ends if it is still there.
class Sleeper {
 public:
  explicit Sleeper(const std::string& exe) {
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_symlink("/bin/sleep", exe);
    std::string arg = "30";
    char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Sleeper() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True when the process ended by signal 9 within a few seconds.
  bool killed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// Makes the home Trash unusable while alive (a file where its folder should be).
class TrashRefused {
 public:
  TrashRefused() {
    fs::remove_all(WorldRoot() + "/data/Trash");
    WriteFile(WorldRoot() + "/data/Trash", "");
  }
  ~TrashRefused() { fs::remove(WorldRoot() + "/data/Trash"); }
};

using DeleteRoutesTest = RoutesTest;

TEST_F(DeleteRoutesTest, CheckRunningLooksOnlyAtBundlesAndMatchesLiterally) {
  // Names unique to this test process, so that no other process can match (or be killed).
  const std::string u = std::to_string(getpid());
  const std::string tool = "Tool" + u, other = "Other" + u, tricky = "Tx" + u;
  // Longer than the 15 bytes of a process name the kernel keeps.
  const std::string longName = "ALongProcessName" + u;
  Sleeper bundle(path(tool + ".app/Contents/MacOS/" + tool));
  Sleeper elsewhere(path("bin/" + other));
  Sleeper elsewhereLong(path("bin/" + longName));
  Sleeper trick(path(tricky + ".app/Contents/MacOS/" + tricky));
  const std::string dotted = "T." + u;  // "." would match the "x" of the running one

  struct Case {
    std::vector<std::string> paths;
    std::string reply;
  } cases[] = {
      {{path(tool + ".app"), path("Nope.app")}, "{\"has_running\":true,\"running\":[\"" + path(tool + ".app") + "\"]}\n"},
      // Found by its process name alone, wherever it runs from.
      {{"/nowhere/" + other + ".app"}, "{\"has_running\":true,\"running\":[\"/nowhere/" + other + ".app\"]}\n"},
      {{"/nowhere/" + longName + ".app", "/nowhere/" + longName.substr(1) + ".app", "/nowhere/" + longName.substr(0, 15) + ".app"},
       "{\"has_running\":true,\"running\":[\"/nowhere/" + longName + ".app\"]}\n"},
      // "." and other metacharacters match only themselves, by argument list and by name.
      {{path(dotted + ".app"), "/x/" + dotted + ".app", "/x/.*.app"}, "{\"has_running\":false,\"running\":null}\n"},
      {{path(tricky + ".app")}, "{\"has_running\":true,\"running\":[\"" + path(tricky + ".app") + "\"]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/check-running", nlohmann::json{{"paths", c.paths}}).body, c.reply);
  auto calls = StubCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "pgrep|-f|--|" + dir_ + "/" + tool + "\\.app");
  EXPECT_EQ(calls.back(), "pgrep|-f|--|" + dir_ + "/" + tricky + "\\.app");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "pgrep|-x|--|\\.\\*"), calls.end());

  // Paths that are not bundles start no tool at all; an unreadable body is an empty list.
  WriteFile(StubLog(), "");
  for (std::string body : {nlohmann::json{{"paths", {path(tool + ".app/"), path(tool + ".APP"), "", "/a/b"}}}.dump(),
                           std::string(), std::string("{\"paths\": 3}"), std::string("nope")}) {
    EXPECT_EQ(post("/api/check-running", body).body, "{\"has_running\":false,\"running\":null}\n") << body;
  }
  EXPECT_TRUE(StubCalls().empty());
}

TEST_F(DeleteRoutesTest, DeleteRefusesBadBodiesAndNeverTheRoot) {
  for (std::string body : {std::string(), std::string("not json"), std::string("[1]"), std::string("{\"paths\":\"/a\"}"),
                           std::string("{\"paths\":[],\"kill_running\":\"yes\"}")}) {
    Reply r = post("/api/delete", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(post("/api/delete", std::string("{}")).body, "{\"deleted\":null,\"failed\":null,\"success\":true}\n");

  WriteFile(path("f"), "x");
  index({path("f")});
  // The working folder's way up to "/" counts as the root as well.
  std::string climb;
  for (char c : fs::current_path().string())
    if (c == '/') climb += "../";
  Reply r = post("/api/delete", nlohmann::json{{"paths", {"", "/", "//", "/..", climb, path("f")}}});
  EXPECT_EQ(r.body, nlohmann::json({{"deleted", {path("f")}}, {"failed", {"", "/", "//", "/..", climb}}, {"success", false}})
                            .dump() + "\n");
  EXPECT_FALSE(fs::exists(path("f")));
  EXPECT_FALSE(indexed(path("f")));

  // A path ending in "." or ".." names its folder only once resolved: refused, nothing moves.
  fs::create_directories(path("v/sub"));
  const std::vector<std::string> dotted = {path("v/sub/.."), path("v/sub/../"), path("v/."), path("v/sub/./")};
  r = post("/api/delete", nlohmann::json{{"paths", dotted}});
  EXPECT_EQ(r.body, nlohmann::json({{"deleted", nullptr}, {"failed", dotted}, {"success", false}}).dump() + "\n");
  EXPECT_TRUE(fs::exists(path("v/sub")));
}

TEST_F(DeleteRoutesTest, DeleteMovesToTheTrashAndUpdatesTheIndex) {
  fs::create_directories(path("dir/sub"));
  WriteFile(path("dir/sub/a.txt"), "a");
  WriteFile(path("q\"uo\\te"), "q");
  fs::create_directories(path("target"));
  fs::create_symlink(path("target"), path("link"));
  WriteFile(path("target/keep"), "k");
  index({path("dir/"), path("dir/sub/"), path("dir/sub/a.txt"), path("dirx"), path("missing/"), path("missing/x")});

  Reply r = post("/api/delete", nlohmann::json{{"paths", {path("dir"), path("q\"uo\\te"), path("missing"), path("link")}}});
  EXPECT_EQ(r.body, nlohmann::json({{"deleted", {path("dir"), path("q\"uo\\te"), path("missing"), path("link")}},
                                    {"failed", nullptr},
                                    {"success", true}})
                            .dump() + "\n");
  // In the Trash, exactly these items: the link as a link, its target untouched.
  EXPECT_EQ(ReadFile(TrashFiles() + "/dir/sub/a.txt"), "a");
  EXPECT_EQ(ReadFile(TrashFiles() + "/q\"uo\\te"), "q");
  EXPECT_TRUE(fs::is_symlink(TrashFiles() + "/link"));
  EXPECT_EQ(ReadFile(path("target/keep")), "k");
  for (const char* p : {"dir", "dir/sub", "dir/sub/a.txt", "missing", "missing/x"}) EXPECT_FALSE(indexed(path(p))) << p;
  EXPECT_TRUE(indexed(path("dirx")));
}

TEST_F(DeleteRoutesTest, DeleteRemovesForGoodWhenTheTrashRefuses) {
  TrashRefused refused;
  fs::create_directories(path("dir/sub"));
  WriteFile(path("dir/sub/a.txt"), "a");
  fs::create_directories(path("target"));
  WriteFile(path("target/keep"), "k");
  fs::create_symlink(path("target"), path("link"));
  Reply r = post("/api/delete", nlohmann::json{{"paths", {path("dir"), path("link") + "/"}}});
  EXPECT_EQ(r.json()["success"], true) << r.body;
  EXPECT_FALSE(fs::exists(path("dir")));
  // A link is removed, never followed, even written with a trailing slash.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(ReadFile(path("target/keep")), "k");
}

TEST_F(DeleteRoutesTest, RunningBundlesAreForceQuit) {
  const std::string tool = "Tool" + std::to_string(getpid());
  {
    // Asked for: ended before the Trash move.
    Sleeper app(path("A/" + tool + ".app/Contents/MacOS/" + tool));
    Reply r = post("/api/delete", nlohmann::json{{"paths", {path("A/" + tool + ".app")}}, {"kill_running", true}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
    EXPECT_TRUE(app.killed());
    EXPECT_TRUE(fs::exists(TrashFiles() + "/" + tool + ".app"));
    auto calls = StubCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "pkill|-9|-f|--|" + dir_ + "/A/" + tool + "\\.app");
    EXPECT_EQ(calls[1], "pkill|-9|-x|--|" + tool);
  }
  {
    // Not asked for, but the Trash refuses: ended anyway before the permanent removal.
    TrashRefused refused;
    Sleeper app(path("B/" + tool + ".app/Contents/MacOS/" + tool));
    WriteFile(StubLog(), "");
    Reply r = post("/api/delete", nlohmann::json{{"paths", {path("B/" + tool + ".app")}}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
    EXPECT_TRUE(app.killed());
    EXPECT_FALSE(fs::exists(path("B/" + tool + ".app")));
    EXPECT_EQ(StubCalls().size(), 2u);
  }
  {
    // A name longer than the kernel keeps, run from elsewhere with blanks in its path: ended by
    // name.
    const std::string longName = "A Long Tool Name " + std::to_string(getpid());
    Sleeper app(path("else where/" + longName));
    fs::create_directories(path("C/" + longName + ".app"));
    Reply r = post("/api/delete", nlohmann::json{{"paths", {path("C/" + longName + ".app")}}, {"kill_running", true}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
    EXPECT_TRUE(app.killed());
  }
}

TEST_F(DeleteRoutesTest, DataVolumeTwinLeavesTheIndexToo) {
  index({"/Applications/VzTwinA.app/", "/Applications/VzTwinA.app/Contents/x",
         "/System/Volumes/Data/Applications/VzTwinA.app/", "/System/Volumes/Data/Applications/VzTwinA.app/Contents/x",
         "/System/Volumes/Data/Applications/VzTwinB.app/", "/Applications/VzTwinB.app/", "/Applications/VzTwinB.app/y",
         "/Applications/", "/Applications/z", "/System/Volumes/Data/Applications/", "/System/Volumes/Data/Applications/z"});
  // None of these exist here: the Trash move fails, the permanent removal of nothing succeeds.
  Reply r = post("/api/delete", nlohmann::json{{"paths", {"/Applications/VzTwinA.app", "/System/Volumes/Data/Applications/VzTwinB.app"}}});
  EXPECT_EQ(r.json()["success"], true) << r.body;
  for (const char* p : {"/Applications/VzTwinA.app", "/Applications/VzTwinA.app/Contents/x", "/System/Volumes/Data/Applications/VzTwinA.app",
                        "/System/Volumes/Data/Applications/VzTwinA.app/Contents/x", "/System/Volumes/Data/Applications/VzTwinB.app",
                        "/Applications/VzTwinB.app", "/Applications/VzTwinB.app/y"})
    EXPECT_FALSE(indexed(p)) << p;
  EXPECT_TRUE(indexed("/Applications"));
  EXPECT_TRUE(indexed("/Applications/z"));
  EXPECT_TRUE(indexed("/System/Volumes/Data/Applications/z"));
}

TEST_F(DeleteRoutesTest, AnItemThatCannotBeRemovedIsListedAndKeptInTheIndex) {
  WriteFile(path("stuck"), "s");
  WriteFile(path("gone"), "g");
  index({path("stuck"), path("gone")});
  // With the Trash refused up front: GLib 2.74 leaks a little when its final move into the Trash
  // fails, which the leak checker would report.
  TrashRefused refused;
  Immutable lock(path("stuck"));
  if (!lock.ok()) GTEST_SKIP() << "the file system has no immutable flag";
  Reply r = post("/api/delete", nlohmann::json{{"paths", {path("stuck"), path("gone")}}});
  EXPECT_EQ(r.body, nlohmann::json({{"deleted", {path("gone")}}, {"failed", {path("stuck")}}, {"success", false}}).dump() + "\n");
  EXPECT_TRUE(indexed(path("stuck")));
  EXPECT_FALSE(indexed(path("gone")));
}

TEST_F(DeleteRoutesTest, APathHoldingANulNamesNothingAndStartsNothing) {
  // pkill only logs here: were it started with the path cut at the NUL, the pattern would be
  // empty and match every process.
  AddStub("pkill");
  WriteFile(path("f"), "x");
  index({path("f")});
  TrashRefused refused;
  const std::string cut = path("f") + std::string("\0/x", 3);
  const std::string bundle = std::string("\0", 1) + ".app";
  Reply running = post("/api/check-running", nlohmann::json{{"paths", {bundle}}});
  EXPECT_EQ(running.body, "{\"has_running\":false,\"running\":null}\n");
  Reply r = post("/api/delete", nlohmann::json{{"paths", {cut, bundle}}, {"kill_running", true}});
  EXPECT_EQ(r.json()["success"], false) << r.body;
  EXPECT_EQ(r.json()["failed"], nlohmann::json({cut, bundle}));
  EXPECT_EQ(ReadFile(path("f")), "x");
  EXPECT_TRUE(indexed(path("f")));
  EXPECT_TRUE(StubCalls().empty());
  AddStub("pkill", false, "exec /usr/bin/pkill \"$@\"");
}

}  // namespace
}  // namespace server::testing
