#include "server/reply.h"
#include "server/server.h"

namespace server {

// Not built yet: these paths answer like any unknown path.
void Server::handleOpen(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleReveal(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleTerminal(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleSelectFolder(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleOpenURL(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleShare(const httplib::Request&, httplib::Response& res) { NotFound(res); }

}  // namespace server
