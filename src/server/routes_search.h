// SearchRoutes: /api/search, /api/status and /api/scan.
//
// They reach the index, the scanner and the watcher, and the server's indexed root through two
// hooks: one reads it, one starts indexing a root. Status only reads counters and short-locked
// fields, so it answers at once and may run on an I/O thread; a search only computes. Every
// handler may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>

#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "server/http.h"

namespace server {

class SearchRoutes {
 public:
  struct RootHooks {
    std::function<std::string()> current;                       // the root indexed now
    std::function<void(const std::string& root, bool clear)> start;  // (re)indexes a root
    std::function<bool()> scanning;  // a scan job waits for its watches or scans
  };

  SearchRoutes(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, RootHooks root)
      : index_(index), scanner_(scanner), watcher_(watcher), root_(std::move(root)) {}

  void Search(const Request& req, Reply& res) const;
  void Status(const Request& req, Reply& res) const;
  void Scan(const Request& req, Reply& res) const;

 private:
  engine::Index& index_;
  engine::Scanner& scanner_;
  engine::Watcher& watcher_;
  RootHooks root_;
};

}  // namespace server
