// Server: the loopback HTTP JSON API over the search engine.
//
// NewServer builds it from its dependencies: the engine objects, the root and the window side's
// hooks (unset hooks count as "not available"); the program entry then calls Start once, which
// applies the saved settings, listens on 127.0.0.1 at a system-chosen port, registers the routes
// and the page files, serves in the background, starts indexing the current root and the
// periodic cache save, and returns the base address. Stop (also run by the destructor) ends
// serving at the end of the program: the listener and the connections close, running handlers
// and background tasks finish.
// Handlers run concurrently: status and the page files on the HTTP server's I/O threads (they
// never block), searches on its compute pool, the rest on its growing pool. The routes are
// grouped by area, each group holding only the state it reaches: search and status
// (SearchRoutes), delete and the running-application check (DeleteRoutes), rename and new folder
// (RenameRoutes), desktop actions (ShellRoutes), the file clipboard (ClipboardRoutes, which owns
// it), settings and the content index (SettingsRoutes), volumes and folder listing
// (VolumeRoutes). The indexed root, the cache file and every background task of indexing belong
// to the root indexer (root_indexer.h); the hooks and the settings file's path are fixed when the
// server is made, the port is written before serving begins and only read afterwards; the server
// has no public state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "server/assets.h"
#include "server/desktop_hooks.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/root_indexer.h"
#include "server/router.h"
#include "server/routes_clipboard.h"
#include "server/routes_delete.h"
#include "server/routes_rename.h"
#include "server/routes_search.h"
#include "server/routes_settings.h"
#include "server/routes_shell.h"
#include "server/routes_volumes.h"

namespace server {

class Server {
 public:
  Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root,
         DesktopHooks desktop = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving; returns "http://127.0.0.1:PORT" or "failed to bind port: %w".
  [[nodiscard]] base::Result<std::string> Start(const AssetTree* assets);
  // Ends serving and joins the server's background tasks; the index is not saved.
  void Stop();

  // The route table of the API in registration order, each path on its handler, and the page
  // files on "/" when assets is given. The router refers to this server.
  Router MakeRouter(const AssetTree* assets);

  // Root indexing: StartRoot(root) is StartRootEx(root, false).
  void StartRoot(const std::string& root);
  void StartRootEx(const std::string& root, bool clear);
  // The root indexed now.
  std::string Root() const;

  // The settings file's location, fixed when the server is made.
  const std::string& SettingsFile() const { return settingsFile_; }
  // The listener's port; 0 before Start.
  int Port() const { return port_; }

 private:
  // The saved settings that take effect at start: the hot key and the content index's
  // configuration (with a re-index when content indexing is on).
  void applySavedSettings();
  void servePageFile(const AssetTree& assets, const Request& req, Reply& res);

  engine::Index& index_;
  engine::Scanner& scanner_;
  engine::Watcher& watcher_;
  // The window side's hooks; unset ones count as "not available".
  const DesktopHooks desktop_;
  const std::string settingsFile_;
  int port_ = 0;  // written by Start before serving begins
  RootIndexer indexer_;
  SearchRoutes searchRoutes_;
  DeleteRoutes deleteRoutes_;
  RenameRoutes renameRoutes_;
  ShellRoutes shellRoutes_;
  ClipboardRoutes clipboardRoutes_;
  SettingsRoutes settingsRoutes_;
  VolumeRoutes volumeRoutes_;
  Router router_;  // written before serving, then read-only
  std::unique_ptr<HttpServer> http_;
  // The server's own background work: indexing the start-up root once Start has returned.
  base::TaskGroup tasks_;
  const AssetTree* assetsFS_ = nullptr;
};

// A new server over the engine objects and the window side's hooks; the cache and settings files
// at their default locations, the root = root or "/" when empty. Reads nothing and starts nothing.
std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root,
                                  DesktopHooks desktop = {});

}  // namespace server
