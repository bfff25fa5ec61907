// RunningProgram: the real program started headless over a folder, with an HTTP client to it,
// for tests that read its status and searches. The program ends with the object.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vztest {

struct RunningProgram {
  TempDir home;
  std::unique_ptr<Program> prog;
  std::string url;  // empty when the program printed none
  std::unique_ptr<httplib::Client> cli;

  // extra: switches after "-nogui -path ROOT"; prefix: put before the program (a private mount
  // namespace, say).
  explicit RunningProgram(const std::string& root, const std::vector<std::string>& extra = {},
                          const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = {"-nogui", "-path", root};
    args.insert(args.end(), extra.begin(), extra.end());
    prog = std::make_unique<Program>(args, home.path(), prefix);
    url = prog->URL(std::chrono::seconds(30));
    if (!url.empty()) {
      cli = std::make_unique<httplib::Client>(url);
      // A program that stops answering fails the test in seconds: connecting waits as long as
      // its accept queue is full, reading as long as it holds the request.
      cli->set_connection_timeout(10, 0);
      cli->set_read_timeout(10, 0);
      cli->set_write_timeout(10, 0);
    }
  }

  // The JSON reply of a GET; null when the program did not answer 200.
  nlohmann::json get(const std::string& path) {
    auto r = cli->Get(path.c_str());
    if (!r || r->status != 200) return nlohmann::json();
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json status() { return get("/api/status"); }
  // True while a scan runs, or when the program does not answer.
  bool scanning() {
    nlohmann::json s = status();
    return s.is_null() || s["is_scanning"].get<bool>();
  }

  // Waits until no scan runs and the status stops changing; the last status, or none when that
  // did not happen within limit.
  std::optional<nlohmann::json> settled(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    nlohmann::json last;
    const bool ok = WaitUntil(
        [&] {
          nlohmann::json s = status();
          const bool same = s == last && !s.is_null() && !s["is_scanning"].get<bool>();
          last = s;
          return same;
        },
        limit);
    if (!ok) return std::nullopt;
    return last;
  }

  // Every record a search for q finds, by path, paged 500 at a time.
  std::map<std::string, nlohmann::json> found(const std::string& q) {
    std::map<std::string, nlohmann::json> out;
    for (int offset = 0;; offset += 500) {
      nlohmann::json r = get("/api/search?limit=500&offset=" + std::to_string(offset) + "&q=" + q);
      if (r.is_null() || !r["results"].is_array()) break;
      for (const nlohmann::json& rec : r["results"]) out[rec["path"].get<std::string>()] = rec;
      if (r["results"].size() < 500) break;
    }
    return out;
  }
  std::set<std::string> paths(const std::string& q) {
    std::set<std::string> out;
    for (const auto& [p, rec] : found(q)) out.insert(p);
    return out;
  }
};

}  // namespace vztest
