// LoopbackHTTPServer: the cpp-httplib server with a per-connection owner check.
//
// Each accepted connection is served on a pool thread of its own, one request after another
// (keep-alive). Before the first request the owner of the client's socket is looked up once
// (guard.h); PeerRefusal() tells the request handlers on that thread whether the connection
// comes from another user. Everything else is cpp-httplib's: parsing, body limits, replies.
#pragma once

#include <httplib.h>

#include <string>

namespace server {

class LoopbackHTTPServer : public httplib::Server {
 public:
  // threads: size of the connection pool.
  explicit LoopbackHTTPServer(size_t threads);

  // The refusal reason for the connection being served on this thread, or "" when its client
  // socket belongs to this process's user. Valid inside request handlers only.
  static const std::string& PeerRefusal();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace server
