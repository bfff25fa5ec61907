#include "server/reply.h"
#include "server/server.h"

namespace server {

// Not built yet: these paths answer like any unknown path.
void Server::handleSearch(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleStatus(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleScan(const httplib::Request&, httplib::Response& res) { NotFound(res); }

}  // namespace server
