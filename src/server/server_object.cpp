#include "server/server.h"
#include "server/settings.h"

namespace server {

Server::Server(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root)
    : Index(index),
      Scanner(scanner),
      Watcher(watcher),
      CurrentRoot(root.empty() ? "/" : std::move(root)),
      CacheFile(defaultCachePath()),
      SettingsFile(defaultSettingsPath()) {}

Server::~Server() {
  if (http_) http_->stop();
  if (serveThread_.joinable()) serveThread_.join();
}

std::unique_ptr<Server> NewServer(engine::Index& index, engine::Scanner& scanner,
                                  engine::Watcher& watcher, const std::string& root) {
  return std::make_unique<Server>(index, scanner, watcher, root);
}

}  // namespace server
