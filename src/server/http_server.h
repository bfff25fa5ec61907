// HttpServer: the loopback HTTP/1.1 server (Boost.Beast over Boost.Asio, C++20 coroutines).
//
// Listen binds 127.0.0.1 at a port the system chooses; Start serves every connection as a
// coroutine of its own on a few I/O threads, with no read, write, header or idle time-outs: a
// silent connection costs one socket and nothing else. Where a request's handler runs depends on
// the lane its path is given (Options::laneFor): handlers that answer at once from memory and
// never block (status, the page files) run right on the connection's I/O thread; handlers that
// only compute (searches) run on a fixed pool of one thread per core, so that hundreds of them
// at once take turns rather than all slowing down together; every other handler (the default)
// runs on a worker of a pool that grows with demand, so no connection ever waits for another
// one's blocking handler.
//
// What reaches the handler has passed the loopback guard (guard.h): a connection whose client
// socket belongs to another user is answered 403 when it is accepted, before any byte of it is
// parsed, and closed at once, without reading what it sends; a request whose headers the guard refuses is answered 403 and the
// connection closed, as soon as its header block is read and before any of its body is (a
// refusal by a trailer comes after the body); a request with more than one Host, Origin or
// Sec-Fetch-Site field is answered 400 the same way. A request the parser rejects gets one plain-text reply (400; 431 when its
// header block, chunk extensions and trailers together pass 64 KiB; 413 for a body over 16 MiB,
// chunked or not, as soon as the limit is passed) and the connection is closed, so nothing after
// it is ever read as a request. A Transfer-Encoding other than a lone "chunked" (an unknown
// coding, a list, a second field, one beside a Content-Length, or in HTTP/1.0) leaves the body's
// end unknown and gets 400 too. Bodies are read for every method; any method string reaches the
// handler. An exception out of one connection closes that connection and is logged; the
// others, and the program, go on.
//
// Stop (also run by the destructor) closes the listener and every connection, lets the handlers
// that run finish, and joins every thread. Listen returns "listen tcp 127.0.0.1:0: <reason>" on
// failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/router.h"

namespace server {

class HttpServer {
 public:
  enum class Lane {
    Inline,    // answers at once and never blocks: run on the I/O thread
    Compute,   // only computes, for a while: the fixed pool of one thread per core
    Blocking,  // may wait on the disk, another program or the user: the growing pool
  };
  struct Options {
    // Tests of the framing and guard may turn the owner check off only where it cannot work.
    bool checkPeerOwner = true;
    // The lane of a request path; unset, every handler runs on the growing pool.
    std::function<Lane(std::string_view path)> laneFor;
  };

  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> Listen(Handler handler, Options options);
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> Listen(Handler handler) {
    return Listen(std::move(handler), Options{});
  }
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // Starts accepting on the I/O threads; returns at once.
  void Start();
  void Stop();

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace server
