#include "server/guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace server {

namespace {

// Host header values that name this server: 127.0.0.1:PORT or localhost:PORT.
bool isOwnHost(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || EqualsIgnoreCase(name, "localhost");
}

bool isOwnOrigin(std::string_view origin, int port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !EqualsIgnoreCase(origin.substr(0, scheme.size()), scheme))
    return false;
  return isOwnHost(origin.substr(scheme.size()), port);
}

bool parseHex32(std::string_view s, uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" (v4) or 32 hex digits + ":PORT" (v6): the IPv4 address (as stored in
// s_addr) and the port. A v6 address counts only when it is an IPv4-mapped one.
bool parseEndpoint(std::string_view s, bool v6, uint32_t& addr, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  uint32_t p = 0;
  if (!parseHex32(s.substr(colon + 1), p) || p > 0xFFFF) return false;
  port = static_cast<uint16_t>(p);
  if (!v6) return a.size() == 8 && parseHex32(a, addr);
  if (a.size() != 32) return false;
  uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    if (!parseHex32(a.substr(i * 8, 8), w[i])) return false;
  // The kernel prints each 32-bit word of the address as stored, so the words compare with
  // values in network order read as native integers.
  if (w[0] != 0 || w[1] != 0 || w[2] != htonl(0x0000FFFF)) return false;
  addr = w[3];
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads the whole file in large pieces: the kernel walks its socket table again for every
// read call, so small reads would make one lookup quadratic in the number of sockets.
std::string readProcFile(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  constexpr size_t kChunk = 1 << 20;
  while (true) {
    size_t old = out.size();
    out.resize(old + kChunk);
    ssize_t n = read(fd, out.data() + old, kChunk);
    if (n <= 0) {
      out.resize(old);
      break;
    }
    out.resize(old + static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

enum class Lookup { Found, NotFound, Unavailable };

// A peer socket's owner counts only while a process still holds the socket (its inode is not 0)
// and it is the live end of a connection: established, or half-closed by its holder (a client
// that ended its request with shutdown). A closed socket the kernel keeps for a while (TIME_WAIT,
// or the FIN_WAIT2 of a socket its process has closed) reports uid 0 and inode 0, and an orphaned
// one is no longer any user's: neither proves who sent what the connection holds.
bool isLivePeerState(unsigned state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

// Asks the kernel's socket diagnostics for the one TCP socket whose local end is client and
// whose remote end is server (an exact lookup, no walk over every socket). family AF_INET6
// looks for an IPv4-mapped IPv6 socket.
Lookup diagLookup(int family, const sockaddr_in& client, const sockaddr_in& server, uid_t& uid) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Lookup::Unavailable;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);
  msg.req.id.idiag_sport = client.sin_port;
  msg.req.id.idiag_dport = server.sin_port;
  if (family == AF_INET) {
    msg.req.id.idiag_src[0] = client.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = server.sin_addr.s_addr;
  } else {
    msg.req.id.idiag_src[2] = msg.req.id.idiag_dst[2] = htonl(0x0000FFFF);
    msg.req.id.idiag_src[3] = client.sin_addr.s_addr;
    msg.req.id.idiag_dst[3] = server.sin_addr.s_addr;
  }
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup result = Lookup::Unavailable;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(h, static_cast<unsigned>(n))) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The very socket asked for, alive and held by a process; anything else proves nothing.
        const bool same = m->id.idiag_sport == msg.req.id.idiag_sport && m->id.idiag_dport == msg.req.id.idiag_dport &&
                          std::equal(m->id.idiag_src, m->id.idiag_src + 4, msg.req.id.idiag_src) &&
                          std::equal(m->id.idiag_dst, m->id.idiag_dst + 4, msg.req.id.idiag_dst);
        if (same && m->idiag_inode != 0 && isLivePeerState(m->idiag_state)) {
          uid = static_cast<uid_t>(m->idiag_uid);
          result = Lookup::Found;
        } else {
          result = Lookup::NotFound;
        }
      } else if (h->nlmsg_type == NLMSG_ERROR &&
                 h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        result = err == ENOENT ? Lookup::NotFound : Lookup::Unavailable;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace

std::string CheckRequestHeaders(const Request& req, int port) {
  if (!isOwnHost(req.Header("Host"), port))
    return "Forbidden: the Host header does not name this server";
  if (req.HasHeader("Origin") && !isOwnOrigin(req.Header("Origin"), port))
    return "Forbidden: cross-origin requests are not allowed";
  const std::string_view site = req.Header("Sec-Fetch-Site");
  if (EqualsIgnoreCase(site, "cross-site"))
    return "Forbidden: cross-site requests are not allowed";
  // A page of another origin on the same site (another port of localhost) sends no Origin on a
  // plain GET, but the browser still marks the request "same-site".
  if (EqualsIgnoreCase(site, "same-site"))
    return "Forbidden: requests from other origins are not allowed";
  return {};
}

HeaderRefusal RefuseByHeaders(const Request& req, int port) {
  for (std::string_view name : {"Host", "Origin", "Sec-Fetch-Site"}) {
    const auto n = std::count_if(req.headers.begin(), req.headers.end(),
                                 [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
    if (n > 1) return {400, "Bad request: more than one " + std::string(name) + " header"};
  }
  if (std::string reason = CheckRequestHeaders(req, port); !reason.empty()) return {403, std::move(reason)};
  return {};
}

std::optional<uid_t> FindSocketOwner(std::string_view procText, bool v6, const sockaddr_in& client,
                                     const sockaddr_in& server) {
  const uint16_t clientPort = ntohs(client.sin_port), serverPort = ntohs(server.sin_port);
  size_t pos = procText.find('\n');  // the first line is the column heading
  while (pos != std::string_view::npos && pos < procText.size()) {
    size_t end = procText.find('\n', pos + 1);
    std::string_view line = procText.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fields(line);
    if (f.size() < 10) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(f[1], v6, la, lp) || !parseEndpoint(f[2], v6, ra, rp)) continue;
    if (lp != clientPort || rp != serverPort || la != client.sin_addr.s_addr ||
        ra != server.sin_addr.s_addr)
      continue;
    uint32_t state = 0;
    if (!parseHex32(f[3], state) || !isLivePeerState(state) || f[9] == "0") return std::nullopt;
    uint32_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
    if (r.ec != std::errc()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerSocketOwner(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  // The exact lookup first; the socket tables in /proc where socket diagnostics are missing.
  uid_t uid = 0;
  Lookup v4 = diagLookup(AF_INET, peer, local, uid);
  if (v4 == Lookup::Found) return uid;
  Lookup v6 = diagLookup(AF_INET6, peer, local, uid);
  if (v6 == Lookup::Found) return uid;
  if (v4 == Lookup::NotFound && v6 == Lookup::NotFound) return std::nullopt;
  if (auto owner = FindSocketOwner(readProcFile("/proc/net/tcp"), false, peer, local)) return owner;
  return FindSocketOwner(readProcFile("/proc/net/tcp6"), true, peer, local);
}

}  // namespace server
