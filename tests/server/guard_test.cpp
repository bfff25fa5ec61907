/*
 * Tests the server's request guard in two layers. The header rules check Host, Origin and
 * Sec-Fetch-Site against the listening port, and a separate refusal step answers 400 for repeated
 * guard fields before the 403 rules apply. The socket-owner lookup reads text in the
 * `/proc/net/tcp` or `tcp6` format and finds the uid holding the client end of a connection. A
 * final test checks both the direct lookup and the `/proc` text against a real loopback connection
 * made by the test itself.
 */
#include "server/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace server {
namespace {

// Headers are appended in order, so the same name may appear more than once, as the
// duplicate-field cases need.
Request request(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  for (const auto& [k, v] : headers) r.headers.emplace_back(k, v);
  return r;
}

TEST(GuardTest, HeaderRules) {
  struct Case {
    Request req;
    bool allowed;
  } cases[] = {
      {request({{"Host", "127.0.0.1:8080"}}), true},
      {request({{"Host", "localhost:8080"}}), true},
      {request({{"Host", "LocalHost:8080"}, {"Origin", "http://127.0.0.1:8080"}}), true},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}), true},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}), true},
      {request({}), false},
      {request({{"Host", "127.0.0.1"}}), false},
      {request({{"Host", "127.0.0.1:80"}}), false},
      {request({{"Host", "evil.example:8080"}}), false},
      {request({{"Host", "127.0.0.1:8080.evil.example"}}), false},
      {request({{"Host", "x127.0.0.1:8080"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", ""}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}}), false},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}), true},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}), true},
  };
  for (const auto& c : cases) {
    // An empty reason means the request is allowed; otherwise the reason is printed with the
    // failing case.
    std::string reason = CheckRequestHeaders(c.req, 8080);
    EXPECT_EQ(reason.empty(), c.allowed) << c.req.Header("Host") << " "
                                         << c.req.Header("Origin") << " " << reason;
  }
}

// A second Host, Origin or Sec-Fetch-Site field is a 400 whatever the values, before the 403
// rules; single fields get the rules' verdict.
TEST(GuardTest, DuplicateGuardFieldsAreBadRequests) {
  // Status 0 with an empty reason means no refusal.
  struct Case {
    Request req;
    int status;
    std::string reason;
  } cases[] = {
      {request({{"Host", "127.0.0.1:8080"}}), 0, ""},
      {request({{"Host", "127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}), 400, "Bad request: more than one Host header"},
      {request({{"Host", "evil.example"}, {"host", "127.0.0.1:8080"}}), 400, "Bad request: more than one Host header"},
      {request({{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"ORIGIN", "http://127.0.0.1:8080"}}),
       400, "Bad request: more than one Origin header"},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"sec-fetch-site", "cross-site"}}), 400,
       "Bad request: more than one Sec-Fetch-Site header"},
      {request({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}), 403,
       "Forbidden: cross-site requests are not allowed"},
      {request({{"Host", "127.0.0.1:8080"}, {"X-Other", "a"}, {"X-Other", "b"}}), 0, ""},
  };
  // Field names compare case-insensitively when counting repeats ("Host" and "host" are two Host
  // fields). Headers outside the guard may repeat freely.
  for (const auto& c : cases) {
    HeaderRefusal r = RefuseByHeaders(c.req, 8080);
    EXPECT_EQ(r.status, c.status) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Port and address are stored in network byte order. Port 0 lets `bind` pick a free port.
sockaddr_in endpoint(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(GuardTest, FindsTheClientSocketLine) {
  // The server's own accepted socket (local 127.0.0.1:8080) must not be taken for the client's.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 11 1\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
      "   2: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    33        0 13 1\n";
  EXPECT_EQ(FindSocketOwner(tcp, false, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 8080)), 1000u);
  EXPECT_EQ(FindSocketOwner(tcp, false, endpoint("127.0.0.1", 0xD432), endpoint("127.0.0.1", 8080)), 33u);
  EXPECT_FALSE(FindSocketOwner(tcp, false, endpoint("127.0.0.1", 0xD433), endpoint("127.0.0.1", 8080)));
  EXPECT_FALSE(FindSocketOwner(tcp, false, endpoint("127.0.0.2", 0xD431), endpoint("127.0.0.1", 8080)));
  EXPECT_FALSE(FindSocketOwner("garbage\n1: x y z\n", false, endpoint("127.0.0.1", 1), endpoint("127.0.0.1", 2)));

  const char* tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  4242        0 14 1\n"
      "   1: 00000000000000000000000001000000:D432 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  4243        0 15 1\n";
  EXPECT_EQ(FindSocketOwner(tcp6, true, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 8080)), 4242u);
  EXPECT_FALSE(FindSocketOwner(tcp6, true, endpoint("127.0.0.1", 0xD432), endpoint("127.0.0.1", 8080)));
}

// Only a socket that a process still holds (inode not 0) and that is the live end of its
// connection proves its owner: a closed client's leftover reports uid 0, the root's.
TEST(GuardTest, OnlyALiveHeldSocketProvesItsOwner) {
  struct Case {
    const char* state;
    const char* inode;
    bool proves;
  } cases[] = {
      {"01", "12", true},   // established
      {"04", "12", true},   // FIN_WAIT1: its holder ended the request with shutdown
      {"05", "12", true},   // FIN_WAIT2, likewise
      {"05", "0", false},   // FIN_WAIT2 that no process holds
      {"06", "0", false},   // TIME_WAIT
      {"08", "12", false},  // CLOSE_WAIT
      {"01", "0", false},   // established but orphaned
  };
  for (const auto& c : cases) {
    // Each row carries uid 0 and varies only the hex state column and the inode, the second field
    // after the uid.
    const std::string tcp = std::string("  sl  local_address rem_address   st\n") + "   0: 0100007F:D431 0100007F:1F90 " +
                            c.state + " 00000000:00000000 00:00000000 00000000     0        0 " + c.inode + " 1\n";
    auto owner = FindSocketOwner(tcp, false, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 8080));
    EXPECT_EQ(owner.has_value(), c.proves) << c.state << " inode " << c.inode;
    if (c.proves) {
      // A row that counts yields that uid, 0.
      EXPECT_EQ(*owner, 0u);
    }
  }
}

TEST(GuardTest, OwnerOfARealLoopbackConnection) {
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = endpoint("127.0.0.1", 0);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose, so the client can connect to it.
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The client socket belongs to this test process, so its owner is our effective uid.
  EXPECT_EQ(PeerSocketOwner(conn), geteuid());
  // The /proc fallback finds the same socket.
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &pl);
  getsockname(conn, reinterpret_cast<sockaddr*>(&local), &ll);
  std::ifstream in("/proc/net/tcp");
  std::stringstream text;
  text << in.rdbuf();
  // The client's address comes first and the server's second, matching the order used with the
  // fixed text above.
  EXPECT_EQ(FindSocketOwner(text.str(), false, peer, local), geteuid());
  close(conn);
  close(cli);
  close(srv);
}

}  // namespace
}  // namespace server
