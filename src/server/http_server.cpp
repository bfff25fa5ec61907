#include "server/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/free_memory.h"
#include "base/log.h"
#include "base/mapped_allocator.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "server/guard.h"
#include "server/reply.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxBodyBytes = 16u << 20;
constexpr uint32_t kMaxHeaderBytes = 64u << 10;
// After a refusal the connection is closed; what the client still sends (a body over the limit,
// say) is read and dropped for a moment first, so that the close does not reset the connection
// before the client has read the reply.
constexpr size_t kDrainBytes = 64u << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One thread per core for the I/O threads and for the compute pool each.
unsigned coreThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// Bodies at least this large are handed back to the system once dropped: the allocator would
// keep their memory in the pools of whichever threads held them.
constexpr size_t kTrimAfterBytes = 1u << 20;
// What connections leave behind in the allocator's pools (header blocks, replies a client never
// read) goes back to the system once a load has ended: checked this often, and trimmed when
// connections ended since the last trim and no request was answered since the last check.
constexpr auto kTrimCheck = std::chrono::seconds(1);

using namespace asio::experimental::awaitable_operators;

using Response = http::response<http::string_body>;
using Lane = HttpServer::Lane;

// A request body's memory goes back to the system as soon as the body is dropped: the general
// allocator would keep what a 16 MiB body took (and its smaller steps on the way) in the pools of
// whichever I/O thread read it.
using RequestBody = http::basic_string_body<char, std::char_traits<char>, base::MappedAllocator<char>>;

Response toResponse(Reply&& r, bool head, bool keepAlive) {
  Response res{static_cast<http::status>(r.status), 11};
  for (auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = std::move(r.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  // A reply to HEAD announces the length of the body it leaves out.
  if (head) res.body().clear();
  return res;
}

// The status for a message the parser rejected, or 0 when the connection simply ended or failed
// (nothing is answered then).
int framingStatus(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  // The read buffer holds at most one header limit: a chunk line or trailer block larger than
  // that fills it.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

const char* framingMessage(int status) {
  switch (status) {
    case 431: return "Request header fields too large";
    case 413: return "Request body too large";
    default: return "Bad request";
  }
}

// Transfer codings, as RFC 9112 section 6.3 has a server treat them: the only coding known here
// is "chunked", so a Transfer-Encoding field is acceptable only when it names exactly that,
// once, in an HTTP/1.1 request without a Content-Length. Any other coding, a list that does
// not end in chunked, a second field, or a coding sent with a length leaves the framing
// unknowable and is refused.
template <typename Fields>
bool acceptableTransferCoding(const http::request_header<Fields>& h) {
  const auto codings = h.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second) return false;
  if (h.version() < 11 || h.find(http::field::content_length) != h.end()) return false;
  std::string_view value = codings.first->value();
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  return beast::iequals(value, "chunked");
}

// The bytes of a header block as counted against the header limit: the request line and each
// field with its separator and line end.
template <typename Fields>
size_t headerBytes(const http::request_header<Fields>& h) {
  size_t n = h.method_string().size() + h.target().size() + 12;
  for (const auto& f : h) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

void logConnectionError(std::exception_ptr e) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  base::LogLine("Connection closed after an error: " + what);
}

// The request's header fields as the routes and the guard see them.
template <typename Fields>
void copyHeaders(const http::request_header<Fields>& h, Headers& out) {
  out.clear();
  out.reserve(8);
  for (const auto& field : h) out.emplace_back(field.name_string(), field.value());
}

std::string ownerRefusal(int fd) {
  auto owner = PeerSocketOwner(fd);
  if (!owner) return "Forbidden: the client socket could not be identified";
  if (*owner != geteuid()) return "Forbidden: the connection comes from another user";
  return {};
}

}  // namespace

struct HttpServer::State {
  State(Handler h, Options o, unsigned threads) : handler(std::move(h)), options(std::move(o)), contexts(makeContexts(threads)),
                                                  acceptor(std::make_unique<tcp::acceptor>(*contexts[0])) {}

  // One single-threaded context per I/O thread; each connection lives on one of them, so its
  // coroutine never runs on two threads at once. The first one only accepts: a new connection
  // is taken at once however busy the others are.
  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  Handler handler;
  Options options;
  // Blocking handlers: a thread for each at once; idle ones retire.
  base::WorkerPool pool;
  // A search already spreads over every core; one per core at once keeps them busy, and more
  // only add switching and memory.
  base::WorkerPool computePool{{.maxThreads = coreThreads(), .keptThreads = coreThreads()}};
  // Declared after what the connections use: destroying a context destroys the suspended
  // connections, which must find those still alive.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t nextContext = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  base::TaskGroup ioThreads;
  std::mutex mu;
  bool started = false, stopped = false;
  std::atomic<uint64_t> connectionsEnded{0}, requestsAnswered{0};

  // Runs fn through submit (which hands a job to a pool) and resumes the calling coroutine on its
  // own executor afterwards.
  template <typename Submit, typename F>
  static asio::awaitable<void> offload(Submit submit, F fn) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&submit, ex](auto done, F f) {
          submit([done = std::move(done), f = std::move(f), ex]() mutable {
            f();
            asio::post(ex, std::move(done));
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  // Runs the handler in the lane of the request's path.
  asio::awaitable<void> runHandler(const Request& req, Reply& reply) {
    auto run = [&] {
      try {
        handler(req, reply);
      } catch (const std::exception& e) {
        reply = Reply();
        Refuse(reply, 500, std::string("Internal server error: ") + e.what());
      }
    };
    const Lane lane = options.laneFor ? options.laneFor(req.path) : Lane::Blocking;
    switch (lane) {
      case Lane::Inline:
        run();
        break;
      case Lane::Compute:
        co_await offload([this](auto job) { (void)computePool.Submit(base::WorkerPool::Job(std::move(job))); }, run);
        break;
      case Lane::Blocking:
        // The I/O threads end before the pools stop, so while a connection runs Submit takes
        // every job.
        co_await offload([this](auto job) { (void)pool.Submit(base::WorkerPool::Job(std::move(job))); }, run);
        break;
    }
  }

  // Sends one plain-text refusal and closes the connection.
  asio::awaitable<void> refuseAndClose(tcp::socket& sock, int status, std::string_view message) {
    Reply reply;
    Refuse(reply, status, message);
    Response res = toResponse(std::move(reply), false, false);
    auto [ec, n] = co_await http::async_write(sock, res, kTuple);
    if (!ec) co_await drainAndClose(sock);
  }

  // Reads and drops what the client still sends, up to kDrainBytes or its end.
  static asio::awaitable<void> drain(tcp::socket& sock) {
    std::vector<char> buf(16384);
    size_t total = 0;
    while (total < kDrainBytes) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      total += n;
    }
  }

  // Ends the sending side, drains for at most kDrainTime, then closes. The read and the timer
  // run as one group that completes only once both have (the loser is cancelled and awaited), so
  // no handler of either can run after this frame, or the connection's, is gone.
  asio::awaitable<void> drainAndClose(tcp::socket& sock) {
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(sock.get_executor(), kDrainTime);
    co_await (drain(sock) || timer.async_wait(asio::use_awaitable));
    sock.close(ignored);
  }

  // Another user's connection: its refusal goes out in one write that never waits (the reply is
  // far smaller than a socket's send buffer) and the socket is closed at once. Nothing of it is
  // read, buffered or kept.
  static void refuseForeign(tcp::socket& sock, std::string_view reason) {
    Reply reply;
    Refuse(reply, 403, reason);
    std::ostringstream text;
    text << toResponse(std::move(reply), false, false);
    const std::string bytes = std::move(text).str();
    (void)!send(sock.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    sock.close(ignored);
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (options.checkPeerOwner) {
      // A keep-alive connection cannot change hands: the owner is looked up once, before any
      // byte of it is read.
      if (std::string reason = ownerRefusal(sock.native_handle()); !reason.empty()) {
        refuseForeign(sock, reason);
        co_return;
      }
    }
    // What is buffered of a request beyond its body (its header block, a chunk line with its
    // extensions, the trailer block) never exceeds one header limit.
    beast::flat_buffer buffer(kMaxHeaderBytes);
    for (;;) {
      http::request_parser<RequestBody> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      // The header block, the chunk extensions and the trailers count against one limit.
      size_t headBytes = 0, extensionBytes = 0;
      auto onChunk = [&](uint64_t, std::string_view extensions, beast::error_code& ec) {
        extensionBytes += extensions.size();
        if (headBytes + extensionBytes > kMaxHeaderBytes) ec = http::error::header_limit;
      };
      parser.on_chunk_header(onChunk);
      auto [hec, hn] = co_await http::async_read_header(sock, buffer, parser, kTuple);
      beast::error_code ec = hec;
      if (!ec) {
        if (!acceptableTransferCoding(parser.get().base())) {
          co_await refuseAndClose(sock, 400, framingMessage(400));
          co_return;
        }
        // Whether the request may be served at all is known from its header block: a refused one
        // is answered before any of its body is read, so that a page of another site cannot make
        // the program read and hold large bodies it will never use.
        Request head;
        copyHeaders(parser.get().base(), head.headers);
        if (HeaderRefusal refusal = RefuseByHeaders(head, port); refusal.status != 0) {
          co_await refuseAndClose(sock, refusal.status, refusal.reason);
          co_return;
        }
        headBytes = headerBytes(parser.get().base());
        if (!parser.is_done()) std::tie(ec, std::ignore) = co_await http::async_read(sock, buffer, parser, kTuple);
        // The trailers have joined the header fields by now.
        if (!ec && headerBytes(parser.get().base()) + extensionBytes > kMaxHeaderBytes) ec = http::error::header_limit;
      }
      if (ec) {
        (void)parser.release();  // what was read of the body goes now
        if (int status = framingStatus(ec)) co_await refuseAndClose(sock, status, framingMessage(status));
        co_return;
      }
      http::request<RequestBody>& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.SetTarget(std::string(msg.target()));
      copyHeaders(msg.base(), req.headers);
      req.body.assign(msg.body().data(), msg.body().size());
      msg.body() = {};
      bool keepAlive = msg.keep_alive();

      Reply reply;
      // Checked again with the trailers, which have joined the header fields.
      if (HeaderRefusal refusal = RefuseByHeaders(req, port); refusal.status != 0) {
        Refuse(reply, refusal.status, refusal.reason);
        keepAlive = false;
      } else {
        co_await runHandler(req, reply);
      }
      Response res = toResponse(std::move(reply), req.method == "HEAD", keepAlive);
      if (req.body.size() >= kTrimAfterBytes) {
        req = Request();
        base::GiveBackFreeMemory();
      }
      requestsAnswered.fetch_add(1, std::memory_order_relaxed);
      auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
      if (wec) co_return;
      if (!keepAlive) {
        co_await drainAndClose(sock);
        co_return;
      }
    }
  }

  asio::awaitable<void> trimLoop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    uint64_t endedAtTrim = 0, answeredBefore = requestsAnswered.load();
    for (;;) {
      timer.expires_after(kTrimCheck);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
      const uint64_t ended = connectionsEnded.load(), answered = requestsAnswered.load();
      if (ended != endedAtTrim && answered == answeredBefore) {
        base::GiveBackFreeMemory();
        endedAtTrim = ended;
      }
      answeredBefore = answered;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::io_context& ctx = *contexts[1 + nextContext++ % (contexts.size() - 1)];
      auto [ec, sock] = co_await acceptor->async_accept(ctx.get_executor(), kTuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors or another passing failure: wait a little instead of spinning.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(ctx, session(tcp::socket(std::move(sock))), [this](std::exception_ptr e) {
        connectionsEnded.fetch_add(1, std::memory_order_relaxed);
        if (e) logConnectionError(e);
      });
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { Stop(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Handler handler, Options options) {
  // Making the I/O contexts and pools can fail too (out of descriptors or threads): reported
  // like a listener failure.
  std::unique_ptr<State> st;
  try {
    st = std::make_unique<State>(std::move(handler), std::move(options), 1 + coreThreads());
  } catch (const boost::system::system_error& e) {
    return {nullptr, base::Error::FromErrno(e.code().value(), "listen tcp 127.0.0.1:0")};
  } catch (const std::system_error& e) {
    return {nullptr, base::Error::FromErrno(e.code().value(), "listen tcp 127.0.0.1:0")};
  }
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  beast::error_code ec;
  st->acceptor->open(any.protocol(), ec);
  if (!ec) st->acceptor->bind(any, ec);
  if (!ec) st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, base::Error::FromErrno(ec.value(), "listen tcp 127.0.0.1:0")};
  st->port = st->acceptor->local_endpoint(ec).port();
  return {std::unique_ptr<HttpServer>(new HttpServer(std::move(st))), {}};
}

int HttpServer::Port() const { return state_->port; }

void HttpServer::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  asio::co_spawn(*state_->contexts[0], state_->acceptLoop(), asio::detached);
  asio::co_spawn(*state_->contexts[0], state_->trimLoop(), asio::detached);
  for (auto& ctx : state_->contexts) {
    // Keeps a context without connections running until Stop.
    state_->guards.push_back(asio::make_work_guard(*ctx));
    state_->ioThreads.Spawn([c = ctx.get()](std::stop_token) {
      // An exception out of a connection's handler ends that connection only (its coroutine
      // is destroyed with the handler that held it); the thread goes on serving the others.
      for (;;) {
        try {
          c->run();
          return;
        } catch (...) {
          logConnectionError(std::current_exception());
        }
      }
    });
  }
}

void HttpServer::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  // The I/O threads end first, so that no connection hands the pool a job while it stops; the
  // handlers running then finish. Destroying the contexts then destroys the suspended
  // connections, which closes their sockets, and the listener goes with them.
  for (auto& ctx : state_->contexts) ctx->stop();
  state_->ioThreads.Stop();
  state_->pool.Stop();
  state_->computePool.Stop();
  state_->acceptor.reset();
  state_->guards.clear();
  state_->contexts.clear();
}

}  // namespace server
