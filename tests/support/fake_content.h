// A content indexer that does no indexing and records what it is asked, for tests of the code
// around the content index (search, watcher, settings routes). Safe to call from any thread.
//
// Enabled is what the last Configure said (or what the constructor was given before that).
// SearchContent returns the hits a test set. Reindex waits while a test keeps the gate closed,
// so a test can see that a route does not wait for it; Cancel ends the waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content/content.h"

namespace vztest {

class FakeContent : public engine::ContentIndexer {
 public:
  struct ConfigureCall {
    bool enabled;
    std::vector<std::string> dirs;
    int64_t maxSizeKB;
  };
  struct SearchCall {
    std::string query, scope;
    int64_t limit = 0;
  };

  explicit FakeContent(bool enabled = false) : enabled_(enabled) {}

  void Configure(bool enabled, const std::vector<std::string>& dirs, int64_t maxSizeKB) override {
    std::lock_guard lock(mu_);
    calls_.push_back({enabled, dirs, maxSizeKB});
    enabled_ = enabled;
  }
  bool IsEnabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  void SetDebugLogging(bool on) override { debug_ = on; }
  bool IsDebugLogging() const override { return debug_; }
  engine::ContentStats Stats() const override {
    std::lock_guard lock(mu_);
    engine::ContentStats st;
    st.enabled = enabled_;
    if (!calls_.empty()) st.folders = calls_.back().dirs;
    st.docs = 7;
    st.terms = 42;
    st.indexing = running_ > 0;
    st.lastIndexTime = lastIndexTime_;
    return st;
  }
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      ++cancels_;
    }
    cv_.notify_all();
  }
  void Reindex(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++running_;
    const uint64_t cancels = cancels_;
    cv_.wait(lock, stop, [&] { return gateOpen_ || cancels_ != cancels; });
    --running_;
    ++reindexes_;
    lastIndexTime_ = "2025-03-01 09:15:02";
  }
  void IndexFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    indexed_.insert(path);
  }
  void RemoveFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    removed_.insert(path);
  }
  std::vector<engine::ContentMatch> SearchContent(std::string_view query, std::string_view scope,
                                                  int64_t limit) const override {
    std::lock_guard lock(mu_);
    searches_.push_back({std::string(query), std::string(scope), limit});
    return hits_;
  }

  // Test side.
  void SetEnabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  void SetHits(std::vector<engine::ContentMatch> hits) {
    std::lock_guard lock(mu_);
    hits_ = std::move(hits);
  }
  std::vector<SearchCall> Searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }
  void ClearSearches() {
    std::lock_guard lock(mu_);
    searches_.clear();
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
  bool Indexed(const std::string& path) const {
    std::lock_guard lock(mu_);
    return indexed_.count(path) > 0;
  }
  bool Removed(const std::string& path) const {
    std::lock_guard lock(mu_);
    return removed_.count(path) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool enabled_;
  std::vector<ConfigureCall> calls_;
  std::atomic<bool> debug_{true};
  bool gateOpen_ = true;
  int running_ = 0;
  uint64_t cancels_ = 0;
  int reindexes_ = 0;
  std::string lastIndexTime_;
  std::vector<engine::ContentMatch> hits_;
  mutable std::vector<SearchCall> searches_;
  std::set<std::string> indexed_, removed_;
};

}  // namespace vztest
