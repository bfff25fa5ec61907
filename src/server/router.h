// Router: the exact-path route table of the API server.
//
// Routes are kept in the order they are registered; a request goes to the route whose path equals
// its path exactly (a trailing "/" or a further element is another path). The route on "/", when
// there is one, takes every path that no other route takes; without it such a path gets the
// plain-text 404 reply. The router never looks at the method: each handler tests it itself.
// Built before serving, then only read: Serve may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/http.h"

namespace server {

using Handler = std::function<void(const Request&, Reply&)>;

class Router {
 public:
  // Registers handler on path; a second registration of the same path replaces the first.
  void Handle(std::string path, Handler handler);
  // Runs the handler of req.path (or the one on "/", or the 404 reply) into res.
  void Serve(const Request& req, Reply& res) const;
  // The registered paths, in registration order.
  std::vector<std::string> Paths() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::unordered_map<std::string, size_t> byPath_;
};

}  // namespace server
