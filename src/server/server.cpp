#include "server/server.h"

#include <cstdio>
#include <thread>

#include "engine/content/content.h"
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

Server::Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root,
               DesktopHooks desktop)
    : index_(index),
      scanner_(scanner),
      watcher_(watcher),
      desktop_(std::move(desktop)),
      settingsFile_(defaultSettingsPath()),
      indexer_(index, scanner, watcher, root.empty() ? "/" : std::move(root), defaultCachePath()),
      searchRoutes_(index, scanner, watcher,
                    {.current = [this] { return indexer_.Root(); },
                     .start = [this](const std::string& r, bool clear) { StartRootEx(r, clear); },
                     .scanning = [this] { return indexer_.Scanning(); }}),
      deleteRoutes_(index),
      renameRoutes_(index),
      shellRoutes_(desktop_, [this](const std::string& r, bool clear) { StartRootEx(r, clear); }),
      clipboardRoutes_(index, desktop_),
      settingsRoutes_(index, desktop_, settingsFile_, [this] { indexer_.ReindexContent(); }) {}

std::string Server::Root() const { return indexer_.Root(); }

void Server::StartRoot(const std::string& root) { StartRootEx(root, false); }

void Server::StartRootEx(const std::string& root, bool clear) { indexer_.Start(root, clear); }

Server::~Server() { Stop(); }

void Server::Stop() {
  if (http_) http_->Stop();
  // From now on no job starts; the scan, its waits, the periodic save and the content re-index
  // end. The start-up task's job, if it only now begins, does nothing.
  indexer_.Stop();
  tasks_.Stop();
  // The start-up job may have started the watcher after the program entry stopped it.
  watcher_.Stop();
  scanner_.Stop();
}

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
  router.Handle("/api/check-running", route(deleteRoutes_, &DeleteRoutes::CheckRunning));
  router.Handle("/api/delete", route(deleteRoutes_, &DeleteRoutes::Delete));
  router.Handle("/api/rename", route(renameRoutes_, &RenameRoutes::Rename));
  router.Handle("/api/share", route(shellRoutes_, &ShellRoutes::Share));
  router.Handle("/api/settings", route(settingsRoutes_, &SettingsRoutes::Settings));
  router.Handle("/api/disks", route(volumeRoutes_, &VolumeRoutes::Disks));
  router.Handle("/api/browse", route(volumeRoutes_, &VolumeRoutes::Browse));
  router.Handle("/api/clipboard/paste", route(clipboardRoutes_, &ClipboardRoutes::Paste));
  router.Handle("/api/clipboard/state", route(clipboardRoutes_, &ClipboardRoutes::State));
  router.Handle("/api/mkdir", route(renameRoutes_, &RenameRoutes::Mkdir));
  router.Handle("/api/content-index/reindex", route(settingsRoutes_, &SettingsRoutes::ContentIndexReindex));
  router.Handle("/api/content-index/status", route(settingsRoutes_, &SettingsRoutes::ContentIndexStatus));
  router.Handle("/api/debug-log", route(settingsRoutes_, &SettingsRoutes::DebugLog));
  if (assets != nullptr)
    router.Handle("/", [this, assets](const Request& req, Reply& res) { servePageFile(*assets, req, res); });
  return router;
}

base::Result<std::string> Server::Start(const AssetTree* assets) {
  assetsFS_ = assets;
  applySavedSettings();

  // The loopback listener, at a port the system chooses.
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

  // The route table is complete before the first request is read.
  router_ = MakeRouter(assets);
  http_->Start();

  // The current root is indexed once Start has returned, and the cache file saved periodically.
  tasks_.Spawn([this](std::stop_token) { StartRoot(indexer_.Root()); });
  indexer_.StartAutoSave();

  return {"http://127.0.0.1:" + std::to_string(port_), {}};
}

void Server::applySavedSettings() {
  const AppSettings settings = loadSettings(settingsFile_);
  // The hot key, when it was on and the window side offers one.
  if (settings.HotkeyOptionSpace && desktop_.HotkeyToggleFunc) desktop_.HotkeyToggleFunc(true);
  // The content index: its folders and size limit, and a re-index when it is on.
  if (const auto& content = index_.Content()) {
    content->SetDebugLogging(settings.DebugLogging);
    const std::vector<std::string> dirs = settings.ContentIndexedDirs.value_or(std::vector<std::string>{});
    const int64_t maxKB = settings.ContentMaxFileSizeKB > 0 ? settings.ContentMaxFileSizeKB : 2048;
    content->Configure(settings.ContentIndexingEnabled, dirs, maxKB);
    if (settings.ContentIndexingEnabled && !dirs.empty()) indexer_.ReindexContent();
  }
}

std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root,
                                  DesktopHooks desktop) {
  return std::make_unique<Server>(index, scanner, watcher, root, std::move(desktop));
}

}  // namespace server
