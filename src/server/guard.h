// Loopback guard: who may talk to the API server.
//
// Any local program can reach a loopback port, and so can any web page in a browser. Before any
// route runs, the server refuses (403, plain-text reason): a connection whose client socket
// belongs to another user, or whose owner cannot be proven (found by its address and port
// through the kernel's socket diagnostics, or in /proc/net/tcp and /proc/net/tcp6 where those
// are missing),
// a request whose Host is not 127.0.0.1:PORT or localhost:PORT (DNS rebinding), one whose Origin
// is present and not the server's own origin, and one marked "Sec-Fetch-Site: cross-site" or
// "same-site" (a page on another port of localhost).
// Pure functions apart from PeerSocketOwner, which reads /proc; all are safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

// The refusal reason for a request's headers, or "" when they may pass.
std::string CheckRequestHeaders(const Request& req, int port);

// A request's refusal by its header fields: status 400 when Host, Origin or Sec-Fetch-Site comes
// more than once (which of the values a browser or a proxy acted on cannot be known, and the
// guard would check only one), else 403 with CheckRequestHeaders' reason; status 0 when the
// request may pass.
struct HeaderRefusal {
  int status = 0;
  std::string reason;
};
HeaderRefusal RefuseByHeaders(const Request& req, int port);

// The owner uid of the socket listed in a /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true)
// text whose local end is client and whose remote end is server; nullopt when none is listed,
// or when the one listed proves no owner: no process holds it (inode 0) or it is not the live
// end of its connection (established, or half-closed by its holder).
// IPv6 entries match only as IPv4-mapped addresses.
std::optional<uid_t> FindSocketOwner(std::string_view procText, bool v6, const sockaddr_in& client,
                                     const sockaddr_in& server);

// The owner uid of the peer socket of the accepted TCP connection fd (IPv4), or nullopt when it
// cannot be proven (as for FindSocketOwner: a closed client's leftover socket reports uid 0).
// Looks the socket up by its exact address (NETLINK_SOCK_DIAG), and reads the /proc tables
// only when that service is unavailable.
std::optional<uid_t> PeerSocketOwner(int fd);

}  // namespace server
