#include "server/reply.h"
#include "server/server.h"

namespace server {

// Not built yet: these paths answer like any unknown path.
void Server::handleSettings(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleContentIndexReindex(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleContentIndexStatus(const httplib::Request&, httplib::Response& res) { NotFound(res); }
void Server::handleDebugLog(const httplib::Request&, httplib::Response& res) { NotFound(res); }

}  // namespace server
