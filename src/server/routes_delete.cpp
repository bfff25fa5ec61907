#include "server/reply.h"
#include "server/server.h"

namespace server {

// Not built yet: these paths answer like any unknown path.
void Server::handleCheckRunning(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleDelete(const httplib::Request&, httplib::Response& res) { NotFound(res); }

}  // namespace server
