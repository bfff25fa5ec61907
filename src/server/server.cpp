#include "server/server.h"

#include <cstdio>
#include <thread>

#include "engine/content.h"
#include "server/guard.h"
#include "server/reply.h"
#include "server/settings.h"

namespace server {

namespace {

struct Route {
  const char* path;
  void (Server::*handler)(const Request&, Reply&);
};

// The API routes after those of search and status, in registration order; each matches its path
// exactly.
constexpr Route kRoutes[] = {
    {"/api/open", &Server::handleOpen},
    {"/api/reveal", &Server::handleReveal},
    {"/api/terminal", &Server::handleTerminal},
    {"/api/select-folder", &Server::handleSelectFolder},
    {"/api/open-url", &Server::handleOpenURL},
    {"/api/clipboard/file", &Server::handleClipboardFile},
    {"/api/check-running", &Server::handleCheckRunning},
    {"/api/delete", &Server::handleDelete},
    {"/api/rename", &Server::handleRename},
    {"/api/share", &Server::handleShare},
    {"/api/settings", &Server::handleSettings},
    {"/api/disks", &Server::handleDisks},
    {"/api/browse", &Server::handleBrowse},
    {"/api/clipboard/paste", &Server::handleClipboardPaste},
    {"/api/clipboard/state", &Server::handleClipboardState},
    {"/api/mkdir", &Server::handleMkdir},
    {"/api/content-index/reindex", &Server::handleContentIndexReindex},
    {"/api/content-index/status", &Server::handleContentIndexStatus},
    {"/api/debug-log", &Server::handleDebugLog},
};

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
  Router router;
  router.Handle("/api/search", [this](const Request& req, Reply& res) { searchRoutes_.Search(req, res); });
  router.Handle("/api/status", [this](const Request& req, Reply& res) { searchRoutes_.Status(req, res); });
  router.Handle("/api/scan", [this](const Request& req, Reply& res) { searchRoutes_.Scan(req, res); });
  for (const Route& r : kRoutes)
    router.Handle(r.path, [this, h = r.handler](const Request& req, Reply& res) { (this->*h)(req, res); });
  if (assets != nullptr)
    router.Handle("/", [this, assets](const Request& req, Reply& res) { servePageFile(*assets, req, res); });
  return router;
}

base::Result<std::string> Server::Start(const AssetTree* assets) {
  // 1. The page files.
  assetsFS_ = assets;

  // 2-3. Saved settings; the hot key when wanted and available.
  const AppSettings settings = loadSettings(SettingsFile);
  if (settings.HotkeyOptionSpace && HotkeyToggleFunc) HotkeyToggleFunc(true);

  // 4. The content index.
  if (const auto& content = Index.Content()) {
    content->SetDebugLogging(settings.DebugLogging);
    const std::vector<std::string> dirs = settings.ContentIndexedDirs.value_or(std::vector<std::string>{});
    const int64_t maxKB = settings.ContentMaxFileSizeKB > 0 ? settings.ContentMaxFileSizeKB : 2048;
    content->Configure(settings.ContentIndexingEnabled, dirs, maxKB);
    if (settings.ContentIndexingEnabled && !dirs.empty()) std::thread([content] { content->Reindex(); }).detach();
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
  Port = http_->Port();

  // 7-8. The exact-path router: the API routes, then the page files for every other path.
  router_ = MakeRouter(assets);

  // 9. Serve in the background.
  http_->Start();

  // 10. Index the current root after Start has returned.
  runTask([this] {
    std::string root;
    {
      std::lock_guard lock(mu);
      root = CurrentRoot;
    }
    StartRoot(root);
  });

  // 11. The periodic cache save.
  startAutoSave();

  // 12. The base address.
  return {"http://127.0.0.1:" + std::to_string(Port), {}};
}

}  // namespace server
