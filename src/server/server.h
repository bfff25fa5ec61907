// Server: the loopback HTTP JSON API over the search engine.
//
// NewServer builds it over the engine objects; the program entry then sets the native hooks
// (unset hooks count as "not available") and calls Start once, which applies the saved settings,
// listens on 127.0.0.1 at a system-chosen port, registers the routes and the page files, serves
// in the background, starts indexing the current root and the periodic cache save, and returns
// the base address. There is no stop. Handlers run concurrently on the server's request threads;
// CurrentRoot and CacheFile are guarded by mu, the file clipboard by clipMu; the hooks,
// SettingsFile and Port are written before serving begins and only read afterwards.
#pragma once

#include <httplib.h>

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
#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "server/assets.h"

namespace server {

class Server {
 public:
  Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving; returns "http://127.0.0.1:PORT" or "failed to bind port: %w".
  base::Result<std::string> Start(const AssetTree* assets);

  // Root indexing (root.cpp): StartRoot(root) is StartRootEx(root, false).
  void StartRoot(const std::string& root);
  void StartRootEx(const std::string& root, bool clear);

  engine::Index& Index;
  engine::Scanner& Scanner;
  engine::Watcher& Watcher;
  std::string CurrentRoot;   // guarded by mu
  std::string CacheFile;     // read under mu
  std::string SettingsFile;
  int Port = 0;

  std::function<std::string()> FolderPicker;
  std::function<void(const std::vector<std::string>&, bool)> PasteboardFunc;
  std::function<std::pair<std::vector<std::string>, bool>()> PasteboardReadFunc;
  std::function<void(const std::vector<std::string>&)> ShareFunc;
  std::function<bool(bool)> HotkeyToggleFunc;
  std::function<bool()> HotkeyStatusFunc;

  std::vector<std::string> ClipboardPaths;  // guarded by clipMu
  bool ClipboardIsCut = false;              // guarded by clipMu
  std::mutex clipMu;
  std::mutex mu;

  // Route handlers, one per API path.
  void handleSearch(const httplib::Request& req, httplib::Response& res);
  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleScan(const httplib::Request& req, httplib::Response& res);
  void handleOpen(const httplib::Request& req, httplib::Response& res);
  void handleReveal(const httplib::Request& req, httplib::Response& res);
  void handleTerminal(const httplib::Request& req, httplib::Response& res);
  void handleSelectFolder(const httplib::Request& req, httplib::Response& res);
  void handleOpenURL(const httplib::Request& req, httplib::Response& res);
  void handleClipboardFile(const httplib::Request& req, httplib::Response& res);
  void handleCheckRunning(const httplib::Request& req, httplib::Response& res);
  void handleDelete(const httplib::Request& req, httplib::Response& res);
  void handleRename(const httplib::Request& req, httplib::Response& res);
  void handleShare(const httplib::Request& req, httplib::Response& res);
  void handleSettings(const httplib::Request& req, httplib::Response& res);
  void handleDisks(const httplib::Request& req, httplib::Response& res);
  void handleBrowse(const httplib::Request& req, httplib::Response& res);
  void handleClipboardPaste(const httplib::Request& req, httplib::Response& res);
  void handleClipboardState(const httplib::Request& req, httplib::Response& res);
  void handleMkdir(const httplib::Request& req, httplib::Response& res);
  void handleContentIndexReindex(const httplib::Request& req, httplib::Response& res);
  void handleContentIndexStatus(const httplib::Request& req, httplib::Response& res);
  void handleDebugLog(const httplib::Request& req, httplib::Response& res);

 private:
  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

  void startAutoSave();
  // One tick of the periodic save: writes the cache file when the root is the whole volume,
  // the index changed since the last save or restore, and no scan runs.
  void autoSaveTick();
  // The exact-path router: an API route, else the page files, else 404.
  void route(const httplib::Request& req, httplib::Response& res);
  void servePageFile(const httplib::Request& req, httplib::Response& res);
  // Runs fn on a background thread of the server's own; finished threads are joined at the next
  // call and all of them when the server is destroyed.
  void runTask(std::function<void()> fn);

  std::unique_ptr<httplib::Server> http_;
  std::thread serveThread_;
  std::atomic<bool> serveEnded_{false};
  std::map<std::string, Handler, std::less<>> routes_;  // written before serving, then read-only
  std::once_flag autoSaveOnce_;
  std::jthread autoSaveThread_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  const AssetTree* assetsFS_ = nullptr;
};

// A new server over the engine objects; CacheFile and SettingsFile from their default
// locations, CurrentRoot = root or "/" when empty. Reads nothing and starts nothing.
std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root);

}  // namespace server
