#include "server/routes_search.h"

#include <chrono>

#include "base/home.h"
#include "server/params.h"
#include "server/reply.h"

namespace server {

void SearchRoutes::Search(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  const SearchParams p = ParseSearchParams(req.query);
  // The reported time covers the search alone, in whole microseconds.
  const auto start = std::chrono::steady_clock::now();
  engine::SearchResult r = index_.Search(p.q, p.folder, p.exclude, p.sort, p.asc, p.limit, p.offset, p.content);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  res.status = 200;
  res.body = EncodeSearchResponse(r, p.limit, p.offset, micros);
}

void SearchRoutes::Status(const Request&, Reply& res) const {
  SetAPIHeaders(res);
  const engine::ScannerStats scan = scanner_.Stats();
  const engine::WatcherStats watch = watcher_.Stats();
  nlohmann::ordered_json j;
  j["indexed_count"] = index_.Count();
  // Waiting for the watches before the walk is part of the scan, and so are new folders that
  // wait for their watches or their walk: until then their entries may not be searchable.
  j["is_scanning"] = scan.isScanning || (root_.scanning && root_.scanning()) || (watch.isWatching && watch.catchingUp);
  j["current_path"] = scan.currentPath;
  j["root_path"] = root_.current();
  j["is_watching"] = watch.isWatching;
  j["events_handled"] = watch.eventsHandled;
  j["last_event_time"] = FormatRFC3339(watch.lastEventTime);
  WriteJSON(res, j);
}

void SearchRoutes::Scan(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  const ScanRequest body = ParseScanRequest(req.body);
  std::string root = body.path;
  // The system would read such a path only up to its NUL: another folder would be scanned, and
  // its keys would hold the NUL.
  if (root.find('\0') != std::string::npos) {
    Refuse(res, 400, "Invalid path: it contains a NUL byte");
    return;
  }
  if (!root.empty() && root[0] == '~') root = base::ExpandHome(root);
  if (root.empty()) root = root_.current();
  root_.start(root, body.clear);
  nlohmann::json reply;
  reply["root"] = root;
  reply["success"] = true;
  WriteJSON(res, reply);
}

}  // namespace server
