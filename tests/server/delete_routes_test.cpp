// Running-application check and delete: Trash, permanent removal, force-quit, index updates.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <optional>

#include "support/routes_harness.h"

extern char** environ;

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

// A real child process running a copy of program at exe (so that its /proc/PID/exe lies there)
// with the given arguments, its output discarded; ended and reaped when the test ends if it is
// still there. By default the copy is of `sleep`, which waits 30 s.
class Sleeper {
 public:
  explicit Sleeper(const std::string& exe, const std::string& program = "/bin/sleep",
                   std::vector<std::string> args = {"30"}) {
    fs::create_directories(fs::path(exe).parent_path());
    if (!fs::exists(exe)) fs::copy_file(program, exe);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Running the copy, not still the test's own image between fork and exec.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    WaitUntil([&] {
      char buf[4096];
      ssize_t n = readlink(link.c_str(), buf, sizeof buf);
      return n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(fs::canonical(exe).string(), 0) == 0;
    }, std::chrono::seconds(5));
  }
  ~Sleeper() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True when the process ended by signal 9 within a few seconds.
  bool killed() {
    int st = 0;
    reaped_ = WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(5));
    return reaped_ && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }
  // True while the process has not ended (asked after the request that could have ended it).
  bool alive() { return !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// `tail -f /dev/null FILE...` runs until it is ended, with any paths among its arguments.
const std::string kFollower = "/usr/bin/tail";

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

TEST_F(DeleteRoutesTest, CheckRunningLooksForProgramsRunningFromInsideTheBundle) {
  const std::string tool = "Tool" + std::to_string(getpid());
  Sleeper bundle(path(tool + ".app/Contents/MacOS/" + tool));
  // Named like a bundle, running from elsewhere: not the bundle's.
  Sleeper sameName(path("bin/Other"));
  fs::create_directories(path("Other.app"));
  // A process that has a bundle's path among its arguments does not run from it.
  fs::create_directories(path("Args.app"));
  Sleeper withArgs(path("bin/viewer"), kFollower, {"-f", "/dev/null", path("Args.app"), path("Args.app/file")});
  // A program whose file was replaced while it runs is still found by where it was started.
  Sleeper gone(path("Gone.app/bin/gone"));
  fs::remove(path("Gone.app/bin/gone"));
  WriteFile(path("Gone.app/bin/gone"), "new version");
  // A link named like a bundle is not the bundle, whatever it points at; a bundle reached
  // through a linked folder above it is.
  fs::create_directory_symlink(path(tool + ".app"), path("Link.app"));
  fs::create_directory_symlink(path("bin"), path("Bin.app"));
  fs::create_directory_symlink(dir_, path("up"));

  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> running;
  } cases[] = {
      {{path(tool + ".app"), path("Nope.app")}, {path(tool + ".app")}},
      {{path("Other.app"), "/nowhere/Other.app", path("Args.app")}, {}},
      {{path("Gone.app"), path("Link.app"), path("Bin.app"), path("up/" + tool + ".app")},
       {path("Gone.app"), path("up/" + tool + ".app")}},
      // A path written untidily names the same folder; a bundle's own sibling does not match.
      {{path("") + "/./" + tool + ".app", path(tool + ".ap"), path(tool.substr(0, 4) + ".app")}, {path("") + "/./" + tool + ".app"}},
      // Not bundles (a trailing "/", another case, no suffix): never reported.
      {{path(tool + ".app/"), path(tool + ".APP"), path(tool + ".app/Contents/MacOS"), "", "/"}, {}},
  };
  for (const auto& c : cases) {
    nlohmann::json want = {{"has_running", !c.running.empty()},
                           {"running", c.running.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.running)}};
    EXPECT_EQ(post("/api/check-running", nlohmann::json{{"paths", c.paths}}).body, want.dump() + "\n") << c.paths[0];
  }
  // An unreadable body is an empty list; no tool is ever started.
  for (std::string body : {std::string(), std::string("{\"paths\": 3}"), std::string("nope")})
    EXPECT_EQ(post("/api/check-running", body).body, "{\"has_running\":false,\"running\":null}\n") << body;
  EXPECT_TRUE(StubCalls().empty());
  EXPECT_TRUE(sameName.alive() && withArgs.alive() && bundle.alive());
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
  }
  {
    // Not asked for, but the Trash refuses: ended anyway before the permanent removal.
    TrashRefused refused;
    Sleeper app(path("B/" + tool + ".app/Contents/MacOS/" + tool));
    Reply r = post("/api/delete", nlohmann::json{{"paths", {path("B/" + tool + ".app")}}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
    EXPECT_TRUE(app.killed());
    EXPECT_FALSE(fs::exists(path("B/" + tool + ".app")));
  }
  {
    // A folder named after a program the user runs elsewhere ends nothing of it, whether the
    // user agreed to end the bundle or the Trash refuses; neither does a process that merely
    // has the folder's path among its arguments.
    Sleeper python(path("bin/python3"));
    Sleeper viewer(path("bin/viewer"), kFollower, {"-f", "/dev/null", path("C/python3.app")});
    fs::create_directories(path("C"));
    fs::create_directory_symlink(path("bin"), path("C/bin.app"));
    Reply link = post("/api/delete", nlohmann::json{{"paths", {path("C/bin.app")}}, {"kill_running", true}});
    EXPECT_EQ(link.json()["success"], true) << link.body;
    EXPECT_TRUE(fs::exists(path("bin/python3"))) << "the link goes, not what it points at";
    for (bool trashRefused : {false, true}) {
      fs::create_directories(path("C/python3.app/Contents"));
      std::optional<TrashRefused> refused;
      if (trashRefused) refused.emplace();
      Reply r = post("/api/delete", nlohmann::json{{"paths", {path("C/python3.app")}}, {"kill_running", true}});
      EXPECT_EQ(r.json()["success"], true) << r.body;
      EXPECT_FALSE(fs::exists(path("C/python3.app")));
      // The reply came after the force-quit and its wait: whatever it ended is gone by now.
      EXPECT_TRUE(python.alive());
      EXPECT_TRUE(viewer.alive());
    }
  }
  EXPECT_TRUE(StubCalls().empty()) << "no process tool is started";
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
}  // namespace vztest
