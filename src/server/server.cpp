#include "server/server.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "engine/content.h"
#include "server/guard.h"
#include "server/loopback_server.h"
#include "server/reply.h"
#include "server/settings.h"

namespace server {

namespace {

constexpr size_t kMaxBodyBytes = 16u << 20;
// Connections are served one per pool thread; a keep-alive connection holds its thread until
// it closes or idles out, so the pool is sized well above what the page and a few scripts use.
constexpr size_t kConnectionThreads = 64;

using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

struct Route {
  const char* path;
  Handler handler;
};

// The API routes in registration order; each matches its path exactly.
constexpr Route kRoutes[] = {
    {"/api/search", &Server::handleSearch},
    {"/api/status", &Server::handleStatus},
    {"/api/scan", &Server::handleScan},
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

void Server::servePageFile(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/index.html") {
    res.status = 301;
    res.set_header("Location", "./");
    return;
  }
  std::string_view name = req.path == "/" ? std::string_view("index.html") : std::string_view(req.path);
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  auto it = assetsFS_->files.find(std::string(name));
  if (it == assetsFS_->files.end()) {
    NotFound(res);
    return;
  }
  res.status = 200;
  res.set_content(std::string(it->second), std::string(contentTypeFor(name)));
}

void Server::route(const httplib::Request& req, httplib::Response& res) {
  auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    (this->*(it->second))(req, res);
  } else if (assetsFS_ != nullptr) {
    servePageFile(req, res);
  } else {
    NotFound(res);
  }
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
  auto http = std::make_unique<LoopbackHTTPServer>(kConnectionThreads);
  errno = 0;
  const int port = http->bind_to_any_port("127.0.0.1");
  if (port < 0) {
    const int err = errno != 0 ? errno : EADDRNOTAVAIL;
    return {"", base::Error::Wrap("failed to bind port", base::Error::FromErrno(err, "listen tcp 127.0.0.1:0"))};
  }
  Port = port;

  // 7-8. The exact-path router: the API routes, then the page files for every other path.
  for (const Route& r : kRoutes) routes_.emplace(r.path, r.handler);
  http->set_payload_max_length(kMaxBodyBytes);
  http->set_keep_alive_max_count(1000);
  http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string reason = LoopbackHTTPServer::PeerRefusal();
    if (reason.empty()) reason = CheckRequestHeaders(req, Port);
    if (!reason.empty()) {
      Refuse(res, 403, reason);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without a length or a chunked transfer a request has no body (HTTP/1.1). cpp-httplib would
    // read a POST's body until its read time-out and then refuse it, and it refuses methods it
    // does not know: such requests go to the router here, with their empty body.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      route(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The router looks only at the path; every method cpp-httplib knows reaches it with its body.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  http->Get(".*", dispatch);
  http->Post(".*", dispatch);
  http->Put(".*", dispatch);
  http->Patch(".*", dispatch);
  http->Delete(".*", dispatch);
  http->Options(".*", dispatch);
  // Failures the library answers itself (oversized body, malformed request) get a plain-text
  // reason like every other refusal.
  http->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* text = res.status == 413   ? "Request body too large"
                       : res.status == 400 ? "Bad request"
                                           : "Request refused";
    Refuse(res, res.status, text);
    return httplib::Server::HandlerResponse::Handled;
  }));

  // 9. Serve in the background.
  http_ = std::move(http);
  serveThread_ = std::thread([this] {
    http_->listen_after_bind();
    serveEnded_ = true;
  });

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
