#include <chrono>

#include "server/params.h"
#include "server/reply.h"
#include "server/server.h"

namespace server {

void Server::handleSearch(const httplib::Request& req, httplib::Response& res) {
  SetAPIHeaders(res);
  // The raw query string, not cpp-httplib's parse of it, which splits a value at every "=".
  const size_t qmark = req.target.find('?');
  const SearchParams p = ParseSearchParams(
      ParseQuery(qmark == std::string::npos ? std::string_view() : std::string_view(req.target).substr(qmark + 1)));
  // The reported time covers the search alone, in whole microseconds.
  const auto start = std::chrono::steady_clock::now();
  engine::SearchResult r = Index.Search(p.q, p.folder, p.exclude, p.sort, p.asc, p.limit, p.offset, p.content);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  res.status = 200;
  res.body = EncodeSearchResponse(r, p.limit, p.offset, micros);
}

void Server::handleStatus(const httplib::Request&, httplib::Response& res) {
  SetAPIHeaders(res);
  const engine::ScannerStats scan = Scanner.Stats();
  const engine::WatcherStats watch = Watcher.Stats();
  std::string root;
  {
    std::lock_guard lock(mu);
    root = CurrentRoot;
  }
  nlohmann::ordered_json j;
  j["indexed_count"] = Index.Count();
  j["is_scanning"] = scan.isScanning;
  j["current_path"] = scan.currentPath;
  j["root_path"] = root;
  j["is_watching"] = watch.isWatching;
  j["events_handled"] = watch.eventsHandled;
  j["last_event_time"] = FormatRFC3339(watch.lastEventTime);
  WriteJSON(res, j);
}

void Server::handleScan(const httplib::Request& req, httplib::Response& res) {
  SetAPIHeaders(res);
  const ScanRequest body = ParseScanRequest(req.body);
  std::string root = body.path;
  if (!root.empty() && root[0] == '~') root = ExpandHome(root);
  if (root.empty()) {
    std::lock_guard lock(mu);
    root = CurrentRoot;
  }
  StartRootEx(root, body.clear);
  nlohmann::json reply;
  reply["root"] = root;
  reply["success"] = true;
  WriteJSON(res, reply);
}

}  // namespace server
