/*
 * Routes live in a vector in registration order, plus a map from path to vector position; Serve
 * runs the exact-path match, else the "/" route, else the 404 reply.
 */
#include "server/router.h"

#include "server/reply.h"

namespace server {

void Router::Handle(std::string path, Handler handler) {
  // Registering a path again swaps its handler in place, so Paths keeps its first position.
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    routes_[it->second].second = std::move(handler);
    return;
  }
  byPath_.emplace(path, routes_.size());
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Serve(const Request& req, Reply& res) const {
  auto it = byPath_.find(req.path);
  if (it == byPath_.end()) it = byPath_.find("/");
  if (it == byPath_.end()) {
    NotFound(res);
    return;
  }
  routes_[it->second].second(req, res);
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.first);
  return out;
}

}  // namespace server
