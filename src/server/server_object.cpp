#include "server/server.h"
#include "server/settings.h"

namespace server {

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
      fileRoutes_(index),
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

std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root,
                                  DesktopHooks desktop) {
  return std::make_unique<Server>(index, scanner, watcher, root, std::move(desktop));
}

}  // namespace server
