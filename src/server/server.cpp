#include "server/server.h"

// Stand-in until start-up lands.
namespace server {

base::Result<std::string> Server::Start(const AssetTree* assets) {
  assetsFS_ = assets;
  return {"", base::Error::New("server start-up is not built yet")};
}

void Server::startAutoSave() {}

}  // namespace server
