// Harness for tests of the server's routes in process: the server's own router and HTTP server on
// a loopback port, over a real Server with real engine objects (index, scanner, watcher), and
// cpp-httplib's client to talk to it. Tests of the whole program use support/program.h instead.
//
// RoutesHarness is the plumbing; two fixtures set up the world their routes need:
// - RoutesTest (file, shell, clipboard and volume routes): the test program runs in a private
//   world made once, before the first test starts a thread: HOME and XDG_DATA_HOME inside a
//   temporary root (so Trash moves land in a temporary Trash), PATH holding only a folder of
//   stand-in tools (xdg-open, pgrep, pkill; pgrep and pkill hand over to the real ones) that
//   append one line per call to a log, TERMINAL naming "vz-term" (absent until a test adds it),
//   and a session bus address that leads nowhere. Each test gets a fresh folder dir_ in it.
// - SettingsRoutesTest (settings, debug-log and content-index routes): each test gets a private
//   temporary folder holding HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR, and a `systemctl`
//   stand-in first on PATH that appends its arguments, one call per line, to a log, so the
//   machine's service manager is never touched; the server has a FakeContent indexer (or none)
//   and hot-key hooks that record their calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/content/content.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "server/http_server.h"
#include "server/server.h"
#include "support/env_guard.h"
#include "support/fake_content.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vztest {

// The lines of a file (a stand-in tool's log).
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A reply as the test sees it; a failed request is a test failure and a zero status.
struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class RoutesHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    StopServing();
    DropServer();
  }

  // Makes the engine objects and a server with these hooks, and serves its router on a loopback
  // port. Call once per test, before any request.
  void Serve(server::DesktopHooks hooks = {}) {
    makeServer(std::move(hooks));
    auto listened = server::HttpServer::Listen(
        [this](const server::Request& req, server::Reply& res) { router_.Serve(req, res); });
    ASSERT_TRUE(listened.ok()) << listened.err.message();
    http_ = std::move(listened.value);
    port_ = http_->Port();
    http_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
  }

  // Serves from here on through a new server, over new engine objects, that has these window
  // hooks (the hooks are fixed when a server is made). Call between requests.
  void useHooks(server::DesktopHooks hooks) {
    DropServer();
    makeServer(std::move(hooks));
  }

  void StopServing() {
    if (http_) http_->Stop();
  }
  // The server first, then what it was made over; the index only once no request can reach it.
  void DropServer() {
    server_.reset();
    watcher_.reset();
    scanner_.reset();
    index_.reset();
  }

  // A client of its own, for requests from several threads.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  static Reply toReply(const httplib::Result& r) {
    Reply out;
    if (!r) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }
  Reply post(const std::string& path, const std::string& body) {
    return toReply(client_->Post(path, body, "application/json"));
  }
  Reply post(const std::string& path, const nlohmann::json& body) { return post(path, body.dump()); }
  Reply get(const std::string& path) { return toReply(client_->Get(path)); }

  // Stores a record for each path (folders when the path ends in "/").
  void index(std::initializer_list<std::string> paths) {
    for (std::string p : paths) {
      bool dir = p.size() > 1 && p.back() == '/';
      if (dir) p.pop_back();
      index_->AddOrUpdate(engine::NewFileRecord(p, 1, 1, 1, dir));
    }
  }
  bool indexed(const std::string& path) const { return static_cast<bool>(index_->Get(path)); }

  // The content indexer of each new index: the real one unless a fixture says otherwise.
  virtual std::shared_ptr<engine::ContentIndexer> newContent() { return engine::NewContentIndexer(); }

  std::shared_ptr<engine::ContentIndexer> content_;
  std::unique_ptr<engine::Index> index_;
  std::unique_ptr<engine::Scanner> scanner_;
  std::unique_ptr<engine::Watcher> watcher_;
  std::unique_ptr<server::Server> server_;
  server::Router router_;
  std::unique_ptr<server::HttpServer> http_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;

 private:
  void makeServer(server::DesktopHooks hooks) {
    content_ = newContent();
    index_ = std::make_unique<engine::Index>(content_);
    scanner_ = engine::NewScanner(*index_);
    watcher_ = engine::NewWatcher(*index_);
    server_ = server::NewServer(*index_, *scanner_, *watcher_, "/", std::move(hooks));
    router_ = server_->MakeRouter(nullptr);
  }
};

// ---- the file-operation routes' world ----

// The world's root, made by the first RoutesTest and removed when the test program ends.
inline const std::string& WorldRoot() {
  static TempDir root("vz-files");
  return root.path();
}
inline std::string StubBin() { return WorldRoot() + "/bin"; }
inline std::string StubLog() { return WorldRoot() + "/stub.log"; }
inline std::string Home() { return WorldRoot() + "/home"; }
inline std::string TrashFiles() { return WorldRoot() + "/data/Trash/files"; }

// A stand-in tool: logs "name|arg|arg..." (and "|cwd=DIR" when asked), then runs then.
inline void AddStub(const std::string& name, bool logCwd = false, const std::string& then = "") {
  std::string script = "#!/bin/sh\nline=\"${0##*/}\"\nfor a in \"$@\"; do line=\"$line|$a\"; done\n";
  if (logCwd) script += "line=\"$line|cwd=$(pwd -P)\"\n";
  script += "printf '%s\\n' \"$line\" >> '" + StubLog() + "'\n";
  if (!then.empty()) script += then + "\n";
  WriteFile(StubBin() + "/" + name, script, 0755);
}
inline void RemoveStub(const std::string& name) { unlink((StubBin() + "/" + name).c_str()); }

// The log's lines so far.
inline std::vector<std::string> StubCalls() { return Lines(StubLog()); }

// Waits (bounded) until the log holds at least n lines, and returns them.
inline std::vector<std::string> WaitForCalls(size_t n) {
  WaitUntil([&] { return StubCalls().size() >= n; });
  return StubCalls();
}

// Sets the immutable flag on path while alive; ok() is false where the file system refuses.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : path_(path) { ok_ = setFlag(true); }
  ~Immutable() {
    if (ok_) setFlag(false);
  }
  bool ok() const { return ok_; }

 private:
  bool setFlag(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
  }
  std::string path_;
  bool ok_ = false;
};

// Sets the world's environment, once; later calls do nothing. Call while only the test's own
// thread runs (RoutesTest calls it before the first test of each suite).
inline void EnterRoutesWorld() {
  static const bool made = [] {
    for (const char* d : {"/bin", "/home", "/data", "/run"}) MakeDirs(WorldRoot() + d);
    setenv("HOME", Home().c_str(), 1);
    setenv("XDG_DATA_HOME", (WorldRoot() + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (WorldRoot() + "/run").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + WorldRoot() + "/no-bus").c_str(), 1);
    setenv("TERMINAL", "vz-term", 1);
    setenv("PATH", StubBin().c_str(), 1);
    AddStub("xdg-open");
    AddStub("pgrep", false, "exec /usr/bin/pgrep \"$@\"");
    AddStub("pkill", false, "exec /usr/bin/pkill \"$@\"");
    return true;
  }();
  (void)made;
}

class RoutesTest : public RoutesHarness {
 protected:
  static void SetUpTestSuite() { EnterRoutesWorld(); }

  void SetUp() override {
    Serve();
    dirOwner_ = std::make_unique<TempDir>("t", WorldRoot());
    dir_ = dirOwner_->path();
    WriteFile(StubLog(), "");
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::unique_ptr<TempDir> dirOwner_;
  std::string dir_;
};

// ---- the settings routes' world ----

struct HarnessOptions {
  bool withContent = true;
  bool withHotkeyHooks = true;
  bool homeKnown = true;
};

class SettingsRoutesTest : public RoutesHarness {
 protected:
  void SetUp() override {
    MakeDirs(home_);
    // The stand-in records each call's arguments and reports success, like the real tool.
    WriteFile(tmp_ + "/bin/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + systemctlLog_ + "'\nexit 0\n", 0755);
    oldUmask_ = umask(022);
  }

  void TearDown() override {
    StopServing();
    if (content()) content()->OpenGate();  // lets any re-index still waiting finish
    // A detached re-index task may still hold the content indexer; the index itself is only
    // dropped once no request can reach it.
    DropServer();
    umask(oldUmask_);
  }

  // Sets the environment, builds the Server and serves its routes. Call once per test, before
  // any request.
  void Start(HarnessOptions opts = {}) {
    setenv("HOME", opts.homeKnown ? home_.c_str() : "", 1);
    setenv("XDG_CONFIG_HOME", (tmp_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp_ + "/cache").c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("PATH", (tmp_ + "/bin:" + oldPath_).c_str(), 1);

    server::DesktopHooks hooks;
    if (opts.withHotkeyHooks) {
      hooks.HotkeyToggleFunc = [this](bool on) {
        std::lock_guard lock(hookMu_);
        toggles_.push_back(on);
        if (onToggle_) onToggle_(on);
        hotkeyLive_ = on;
        return true;
      };
      hooks.HotkeyStatusFunc = [this] { return hotkeyLive_.load(); };
    }
    withContent_ = opts.withContent;
    Serve(std::move(hooks));
  }
  std::shared_ptr<engine::ContentIndexer> newContent() override {
    return withContent_ ? std::make_shared<FakeContent>() : nullptr;
  }

  // The fake content indexer, or null when the test runs without one.
  FakeContent* content() const { return static_cast<FakeContent*>(content_.get()); }

  httplib::Result Get(const std::string& path) { return Client().Get(path.c_str()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path.c_str(), body, "application/json");
  }

  std::string SettingsFile() const { return server_->SettingsFile(); }
  std::string UnitFile() const { return tmp_ + "/config/systemd/user/vuderizide.service"; }
  std::vector<std::string> SystemctlCalls() const { return Lines(systemctlLog_); }
  void ClearSystemctlCalls() const { std::filesystem::remove(systemctlLog_); }
  std::vector<bool> Toggles() {
    std::lock_guard lock(hookMu_);
    return toggles_;
  }

 private:
  // Declared first: put back last, after the folder holding the values is gone.
  EnvGuard home_guard_{"HOME"}, config_guard_{"XDG_CONFIG_HOME"}, cache_guard_{"XDG_CACHE_HOME"},
      tmpdir_guard_{"TMPDIR"}, path_guard_{"PATH"};
  std::string oldPath_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  TempDir tmpOwner_{"vz-settings-routes"};

 protected:
  std::string tmp_ = tmpOwner_.path(), home_ = tmp_ + "/home", systemctlLog_ = tmp_ + "/systemctl.log";

  std::mutex hookMu_;
  std::vector<bool> toggles_;
  std::function<void(bool)> onToggle_;  // runs inside the toggle hook; set before Start
  std::atomic<bool> hotkeyLive_{false};

 private:
  mode_t oldUmask_ = 022;
  bool withContent_ = true;
};

}  // namespace vztest
