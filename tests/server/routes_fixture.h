// Test fixture for the file-operation routes: the server's own router and HTTP server on a
// loopback port over a real Server (stand-in scanner and watcher), real files in a temporary
// folder. The test talks to it with cpp-httplib's client.
//
// The whole test program runs in a private world set up once before any thread starts: HOME and
// XDG_DATA_HOME inside a temporary root (so Trash moves land in a temporary Trash), PATH holding
// only a folder of stand-in tools (xdg-open, pgrep, pkill; pgrep and pkill hand over to the real
// ones) that append one line per call to a log, TERMINAL naming "vz-term" (absent until a test
// adds it), and a session bus address that leads nowhere.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "server/http_server.h"
#include "server/server.h"

namespace server::testing {

namespace fs = std::filesystem;

inline std::string& WorldRoot() {
  static std::string root;
  return root;
}
inline std::string StubBin() { return WorldRoot() + "/bin"; }
inline std::string StubLog() { return WorldRoot() + "/stub.log"; }
inline std::string Home() { return WorldRoot() + "/home"; }
inline std::string TrashFiles() { return WorldRoot() + "/data/Trash/files"; }

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
inline std::vector<std::string> StubCalls() {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(StubLog()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls (bounded) until the log holds at least n lines.
inline std::vector<std::string> WaitForCalls(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto calls = StubCalls();
    if (calls.size() >= n || std::chrono::steady_clock::now() > deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

class World : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vz-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    WorldRoot() = tmpl;
    for (const char* d : {"/bin", "/home", "/data", "/run"}) fs::create_directories(WorldRoot() + d);
    setenv("HOME", Home().c_str(), 1);
    setenv("XDG_DATA_HOME", (WorldRoot() + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (WorldRoot() + "/run").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + WorldRoot() + "/no-bus").c_str(), 1);
    setenv("TERMINAL", "vz-term", 1);
    setenv("PATH", StubBin().c_str(), 1);
    AddStub("xdg-open");
    AddStub("pgrep", false, "exec /usr/bin/pgrep \"$@\"");
    AddStub("pkill", false, "exec /usr/bin/pkill \"$@\"");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(WorldRoot(), ec);
  }
};

inline ::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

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

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = engine::NewIndex();
    scanner_ = engine::NewScanner(*index_);
    watcher_ = engine::NewWatcher(*index_);
    srv_ = NewServer(*index_, *scanner_, *watcher_, "/");
    router_ = srv_->MakeRouter(nullptr);
    auto listened = HttpServer::Listen([this](const server::Request& req, server::Reply& res) { router_.Serve(req, res); });
    ASSERT_TRUE(listened.ok()) << listened.err.message();
    http_ = std::move(listened.value);
    port_ = http_->Port();
    http_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);

    std::string tmpl = WorldRoot() + "/t-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    WriteFile(StubLog(), "");
  }

  void TearDown() override {
    if (http_) http_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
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

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Serves from here on through a new server, over new engine objects, that has these window
  // hooks (the hooks are fixed when a server is made). Call between requests.
  void useHooks(DesktopHooks hooks) {
    srv_.reset();
    watcher_.reset();
    scanner_.reset();
    index_ = engine::NewIndex();
    scanner_ = engine::NewScanner(*index_);
    watcher_ = engine::NewWatcher(*index_);
    srv_ = NewServer(*index_, *scanner_, *watcher_, "/", std::move(hooks));
    router_ = srv_->MakeRouter(nullptr);
  }

  std::unique_ptr<engine::Index> index_;
  std::unique_ptr<engine::Scanner> scanner_;
  std::unique_ptr<engine::Watcher> watcher_;
  std::unique_ptr<Server> srv_;
  Router router_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string dir_;
};

}  // namespace server::testing
