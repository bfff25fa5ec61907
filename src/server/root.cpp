#include "server/server.h"

// Stand-in until root indexing lands.
namespace server {

void Server::StartRoot(const std::string& root) { StartRootEx(root, false); }

void Server::StartRootEx(const std::string& root, bool) {
  std::lock_guard lock(mu);
  CurrentRoot = root;
}

}  // namespace server
