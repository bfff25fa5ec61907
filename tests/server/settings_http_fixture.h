// Test harness for the settings, debug-log and content-index routes over real HTTP.
//
// Each test gets a private temporary folder holding HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// TMPDIR, and a `systemctl` stand-in first on PATH that appends its arguments, one call per line,
// to a log file, so the machine's service manager is never touched. The routes are served by the
// server's own router and HTTP server on a loopback port, over a Server made by NewServer with a
// FakeContent indexer (or none); the test talks to it with cpp-httplib's client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/content.h"
#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "server/http_server.h"
#include "server/server.h"

namespace vztest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls cond every millisecond for up to five seconds.
inline bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Saves an environment variable and puts it back on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A content indexer that records what the server asks of it.
class FakeContent : public engine::ContentIndexer {
 public:
  struct ConfigureCall {
    bool enabled;
    std::vector<std::string> dirs;
    int64_t maxSizeKB;
  };

  void Configure(bool enabled, const std::vector<std::string>& dirs, int64_t maxSizeKB) override {
    std::lock_guard lock(mu_);
    calls_.push_back({enabled, dirs, maxSizeKB});
  }
  bool IsEnabled() const override {
    std::lock_guard lock(mu_);
    return !calls_.empty() && calls_.back().enabled;
  }
  void SetDebugLogging(bool on) override { debug_ = on; }
  bool IsDebugLogging() const override { return debug_; }
  engine::ContentStats Stats() const override {
    std::lock_guard lock(mu_);
    engine::ContentStats st;
    if (!calls_.empty()) {
      st.enabled = calls_.back().enabled;
      st.folders = calls_.back().dirs;
    }
    st.docs = 7;
    st.terms = 42;
    st.indexing = running_ > 0;
    st.lastIndexTime = lastIndexTime_;
    return st;
  }
  // Ends the rebuilds waiting at the gate.
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      ++cancels_;
    }
    cv_.notify_all();
  }
  // Waits while the gate is closed, so a test can see that the route does not wait for it.
  void Reindex() override {
    std::unique_lock lock(mu_);
    ++running_;
    const uint64_t cancels = cancels_;
    cv_.wait(lock, [&] { return gateOpen_ || cancels_ != cancels; });
    --running_;
    ++reindexes_;
    lastIndexTime_ = "2025-03-01 09:15:02";
  }
  void IndexFile(const std::string&) override {}
  void RemoveFile(const std::string&) override {}
  std::vector<engine::ContentMatch> SearchContent(std::string_view, std::string_view, int64_t) const override {
    return {};
  }

  void CloseGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  std::vector<ConfigureCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Reindexes() const {
    std::lock_guard lock(mu_);
    return reindexes_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConfigureCall> calls_;
  std::atomic<bool> debug_{true};
  bool gateOpen_ = true;
  int running_ = 0;
  uint64_t cancels_ = 0;
  int reindexes_ = 0;
  std::string lastIndexTime_;
};

struct HarnessOptions {
  bool withContent = true;
  bool withHotkeyHooks = true;
  bool homeKnown = true;
};

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vz-settings-routes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    home_ = tmp_ + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_ + "/bin");
    systemctlLog_ = tmp_ + "/systemctl.log";
    // The stand-in records each call's arguments and reports success, like the real tool.
    const std::string script = tmp_ + "/bin/systemctl";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + systemctlLog_ + "'\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    oldUmask_ = umask(022);
  }

  void TearDown() override {
    if (http_) http_->Stop();
    if (content_) content_->OpenGate();  // lets any re-index still waiting finish
    server_.reset();
    watcher_.reset();
    scanner_.reset();
    // A detached re-index task may still hold the content indexer; the index itself is only
    // dropped once no request can reach it.
    index_.reset();
    umask(oldUmask_);
    std::filesystem::remove_all(tmp_);
  }

  // Sets the environment, builds the Server and serves the four routes. Call once per test,
  // before any request.
  void Start(HarnessOptions opts = {}) {
    setenv("HOME", opts.homeKnown ? home_.c_str() : "", 1);
    setenv("XDG_CONFIG_HOME", (tmp_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp_ + "/cache").c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("PATH", (tmp_ + "/bin:" + oldPath_).c_str(), 1);

    if (opts.withContent) content_ = std::make_shared<FakeContent>();
    index_ = std::make_unique<engine::Index>(content_);
    scanner_ = engine::NewScanner(*index_);
    watcher_ = engine::NewWatcher(*index_);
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
    server_ = server::NewServer(*index_, *scanner_, *watcher_, "/", std::move(hooks));

    router_ = server_->MakeRouter(nullptr);
    auto listened =
        server::HttpServer::Listen([this](const server::Request& req, server::Reply& res) { router_.Serve(req, res); });
    ASSERT_TRUE(listened.ok()) << listened.err.message();
    http_ = std::move(listened.value);
    port_ = http_->Port();
    http_->Start();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  httplib::Result Get(const std::string& path) { return Client().Get(path.c_str()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path.c_str(), body, "application/json");
  }

  std::string SettingsFile() const { return server_->SettingsFile(); }
  std::string UnitFile() const { return tmp_ + "/config/systemd/user/vuderizide.service"; }
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(systemctlLog_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void ClearSystemctlCalls() const { std::filesystem::remove(systemctlLog_); }
  std::vector<bool> Toggles() {
    std::lock_guard lock(hookMu_);
    return toggles_;
  }

  std::string tmp_, home_, systemctlLog_;
  std::shared_ptr<FakeContent> content_;
  std::unique_ptr<engine::Index> index_;
  std::unique_ptr<engine::Scanner> scanner_;
  std::unique_ptr<engine::Watcher> watcher_;
  std::unique_ptr<server::Server> server_;
  server::Router router_;
  std::unique_ptr<server::HttpServer> http_;
  int port_ = 0;

  std::mutex hookMu_;
  std::vector<bool> toggles_;
  std::function<void(bool)> onToggle_;  // runs inside the toggle hook; set before Start
  std::atomic<bool> hotkeyLive_{false};

 private:
  EnvGuard home_guard_{"HOME"}, config_guard_{"XDG_CONFIG_HOME"}, cache_guard_{"XDG_CACHE_HOME"},
      tmpdir_guard_{"TMPDIR"}, path_guard_{"PATH"};
  std::string oldPath_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  mode_t oldUmask_ = 022;
};

}  // namespace vztest
