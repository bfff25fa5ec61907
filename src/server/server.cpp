#include "server/server.h"

#include <cstdio>
#include <thread>

#include "engine/content.h"
#include "server/guard.h"
#include "server/reply.h"
#include "server/settings.h"

namespace server {

namespace {

std::string_view contentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void Server::servePageFile(const AssetTree& assets, const Request& req, Reply& res) {
  if (req.path == "/index.html") {
    res.status = 301;
    res.SetHeader("Location", "./");
    return;
  }
  std::string_view name = req.path == "/" ? std::string_view("index.html") : std::string_view(req.path);
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  auto it = assets.files.find(std::string(name));
  if (it == assets.files.end()) {
    NotFound(res);
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", contentTypeFor(name));
  res.body.assign(it->second);
}

Router Server::MakeRouter(const AssetTree* assets) {
  // Each route matches its path exactly; the table is kept in this order. A route runs a member
  // of its group; the groups live as long as the server.
  auto route = [](auto& group, auto member) -> Handler {
    return [&group, member](const Request& req, Reply& res) { (group.*member)(req, res); };
  };
  Router router;
  router.Handle("/api/search", route(searchRoutes_, &SearchRoutes::Search));
  router.Handle("/api/status", route(searchRoutes_, &SearchRoutes::Status));
  router.Handle("/api/scan", route(searchRoutes_, &SearchRoutes::Scan));
  router.Handle("/api/open", route(shellRoutes_, &ShellRoutes::Open));
  router.Handle("/api/reveal", route(shellRoutes_, &ShellRoutes::Reveal));
  router.Handle("/api/terminal", route(shellRoutes_, &ShellRoutes::Terminal));
  router.Handle("/api/select-folder", route(shellRoutes_, &ShellRoutes::SelectFolder));
  router.Handle("/api/open-url", route(shellRoutes_, &ShellRoutes::OpenURL));
  router.Handle("/api/clipboard/file", route(clipboardRoutes_, &ClipboardRoutes::File));
  router.Handle("/api/check-running", route(fileRoutes_, &FileRoutes::CheckRunning));
  router.Handle("/api/delete", route(fileRoutes_, &FileRoutes::Delete));
  router.Handle("/api/rename", route(fileRoutes_, &FileRoutes::Rename));
  router.Handle("/api/share", route(shellRoutes_, &ShellRoutes::Share));
  router.Handle("/api/settings", route(settingsRoutes_, &SettingsRoutes::Settings));
  router.Handle("/api/disks", route(volumeRoutes_, &VolumeRoutes::Disks));
  router.Handle("/api/browse", route(volumeRoutes_, &VolumeRoutes::Browse));
  router.Handle("/api/clipboard/paste", route(clipboardRoutes_, &ClipboardRoutes::Paste));
  router.Handle("/api/clipboard/state", route(clipboardRoutes_, &ClipboardRoutes::State));
  router.Handle("/api/mkdir", route(fileRoutes_, &FileRoutes::Mkdir));
  router.Handle("/api/content-index/reindex", route(settingsRoutes_, &SettingsRoutes::ContentIndexReindex));
  router.Handle("/api/content-index/status", route(settingsRoutes_, &SettingsRoutes::ContentIndexStatus));
  router.Handle("/api/debug-log", route(settingsRoutes_, &SettingsRoutes::DebugLog));
  if (assets != nullptr)
    router.Handle("/", [this, assets](const Request& req, Reply& res) { servePageFile(*assets, req, res); });
  return router;
}

base::Result<std::string> Server::Start(const AssetTree* assets) {
  // 1. The page files.
  assetsFS_ = assets;

  // 2-3. Saved settings; the hot key when wanted and available.
  const AppSettings settings = loadSettings(settingsFile_);
  if (settings.HotkeyOptionSpace && desktop_.HotkeyToggleFunc) desktop_.HotkeyToggleFunc(true);

  // 4. The content index.
  if (const auto& content = index_.Content()) {
    content->SetDebugLogging(settings.DebugLogging);
    const std::vector<std::string> dirs = settings.ContentIndexedDirs.value_or(std::vector<std::string>{});
    const int64_t maxKB = settings.ContentMaxFileSizeKB > 0 ? settings.ContentMaxFileSizeKB : 2048;
    content->Configure(settings.ContentIndexingEnabled, dirs, maxKB);
    if (settings.ContentIndexingEnabled && !dirs.empty()) indexer_.ReindexContent();
  }

  // 5-6. The loopback listener at a port the system chooses.
  HttpServer::Options options;
  // Status reads counters and answers at once, the page files come from memory: both on the I/O
  // thread. A search only computes. Every other API route may block.
  options.laneFor = [](std::string_view path) {
    if (path == "/api/status") return HttpServer::Lane::Inline;
    if (path == "/api/search") return HttpServer::Lane::Compute;
    if (path.starts_with("/api/")) return HttpServer::Lane::Blocking;
    return HttpServer::Lane::Inline;
  };
  auto listened = HttpServer::Listen([this](const Request& req, Reply& res) { router_.Serve(req, res); }, options);
  if (!listened.ok()) return {"", base::Error::Wrap("failed to bind port", listened.err)};
  http_ = std::move(listened.value);
  port_ = http_->Port();

  // 7-8. The exact-path router: the API routes, then the page files for every other path.
  router_ = MakeRouter(assets);

  // 9. Serve in the background.
  http_->Start();

  // 10. Index the current root after Start has returned.
  tasks_.Spawn([this](std::stop_token) { StartRoot(indexer_.Root()); });

  // 11. The periodic cache save.
  indexer_.StartAutoSave();

  // 12. The base address.
  return {"http://127.0.0.1:" + std::to_string(port_), {}};
}

}  // namespace server
