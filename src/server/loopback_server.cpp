#include "server/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "server/guard.h"

namespace server {

namespace {

thread_local std::string tlsPeerRefusal;

// Waits until fd is ready for events, for at most sec seconds and usec microseconds.
bool waitFor(int fd, short events, time_t sec, time_t usec) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(sec * 1000 + usec / 1000);
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One connection's byte stream with read buffering (the request parser reads byte by byte)
// and the server's read and write time-outs.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, time_t rs, time_t ru, time_t ws, time_t wu)
      : fd_(fd), rs_(rs), ru_(ru), ws_(ws), wu_(wu) {}

  bool is_readable() const override { return pending() > 0 || waitFor(fd_, POLLIN, rs_, ru_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, ws_, wu_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pending() == 0) {
      if (!waitFor(fd_, POLLIN, rs_, ru_)) return -1;
      if (size >= buf_.size()) return recvSome(ptr, size);
      ssize_t n = recvSome(buf_.data(), buf_.size());
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, pending());
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // True when a next request has begun to arrive within the keep-alive time-out.
  bool waitRequest(time_t sec) const { return pending() > 0 || waitFor(fd_, POLLIN, sec, 0); }

 private:
  size_t pending() const { return len_ - off_; }
  ssize_t recvSome(char* p, size_t n) {
    ssize_t r;
    do {
      r = recv(fd_, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  int fd_;
  time_t rs_, ru_, ws_, wu_;
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
};

}  // namespace

LoopbackHTTPServer::LoopbackHTTPServer(size_t threads) {
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

const std::string& LoopbackHTTPServer::PeerRefusal() { return tlsPeerRefusal; }

bool LoopbackHTTPServer::process_and_close_socket(socket_t sock) {
  // The owner is looked up once per connection: a keep-alive connection cannot change hands.
  auto owner = PeerSocketOwner(sock);
  if (!owner)
    tlsPeerRefusal = "Forbidden: the client socket could not be identified";
  else if (*owner != geteuid())
    tlsPeerRefusal = "Forbidden: the connection comes from another user";
  else
    tlsPeerRefusal.clear();

  // Replies go out as a header write and a body write; without this, Nagle's algorithm and
  // delayed acknowledgements hold every keep-alive reply back by tens of milliseconds.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  ConnectionStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                        write_timeout_usec_);
  bool ret = false;
  size_t count = keep_alive_max_count_;
  while (svr_sock_ != INVALID_SOCKET && count > 0 && strm.waitRequest(keep_alive_timeout_sec_)) {
    const bool closeConnection = count == 1;
    bool connectionClosed = false;
    ret = process_request(strm, closeConnection, connectionClosed, nullptr);
    if (!ret || connectionClosed) break;
    --count;
  }
  tlsPeerRefusal.clear();
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ret;
}

}  // namespace server
