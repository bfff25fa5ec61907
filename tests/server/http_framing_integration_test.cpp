// The real program's HTTP layer from raw sockets: a refused or misframed request never lets
// what follows it run as a request, a body over the limit is refused before it is buffered, idle
// and silent connections cost nothing, and the query and method reach the routes as sent.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/program.h"

namespace {

using nlohmann::json;
using vztest::ConnectLoopback;
using vztest::Program;
using vztest::RawRequest;
using vztest::ReadToEnd;
using vztest::SendAll;
using vztest::TempDir;

namespace fs = std::filesystem;

struct Running {
  TempDir home, tree;
  std::unique_ptr<Program> prog;
  int port = 0;
  std::string host;

  // prefix: put before the program (a lower descriptor limit, say).
  explicit Running(const std::vector<std::string>& prefix = {}) {
    prog = std::make_unique<Program>(std::vector<std::string>{"-nogui", "-path", tree.path()}, home.path(), prefix);
    const std::string url = prog->URL();
    if (url.empty()) return;
    port = std::stoi(url.substr(url.rfind(':') + 1));
    host = "127.0.0.1:" + std::to_string(port);
  }

  // A complete request with the right Host; the connection closes after the reply.
  std::string request(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  std::string mkdir(const std::string& name) const {
    return request("POST", "/api/mkdir", json{{"target_dir", tree.path()}, {"name", name}}.dump());
  }

  // Descriptors the program holds open; sockets only, or all of them.
  size_t openFiles(bool socketsOnly = false) const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(prog->pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code lec;
      if (!socketsOnly || fs::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  }

  int64_t rssKB() const {
    std::ifstream in("/proc/" + std::to_string(prog->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A web page can make the browser send any bytes as a request body; when the server refuses the
// outer request, or does not read a GET's body, those bytes must never be read as a request.
TEST(HttpFramingIntegrationTest, SmuggledRequestsNeverRun) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  struct Case {
    const char* name;
    std::string outer;  // everything before the inner request; "%LEN%" is the inner's length
    const char* status;
  } cases[] = {
      {"request line that does not parse", "GET /x HTTP/1.1 junk\r\nHost: " + r.host + "\r\nContent-Length: %LEN%\r\n\r\n",
       "400"},
      {"foreign origin (a form on another site)",
       "POST /x?a?b HTTP/1.1\r\nHost: " + r.host +
           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: %LEN%\r\n\r\n",
       "403"},
      {"foreign host", "POST /api/status HTTP/1.1\r\nHost: evil.example\r\nContent-Length: %LEN%\r\n\r\n", "403"},
      {"header block over the limit",
       "GET /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"malformed chunk", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400"},
      {"GET with a body", "GET /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nContent-Length: %LEN%\r\n\r\n", "200"},
      // Transfer codings other than a lone "chunked" leave the body's end unknown: refused,
      // whatever length is sent beside them.
      {"coding chunked, identity", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "400"},
      {"coding identity", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
      {"coding gzip", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"coding xchunked", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: xchunked\r\n\r\n", "400"},
      {"coding in quotes", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: \"chunked\"\r\n\r\n", "400"},
      {"folded coding", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n",
       "400"},
      {"chunked twice", "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "400"},
      {"coding with a length", "POST /api/status HTTP/1.1\r\nHost: " + r.host +
           "\r\nTransfer-Encoding: gzip\r\nContent-Length: %LEN%\r\n\r\n", "400"},
      {"chunked in HTTP/1.0", "POST /api/status HTTP/1.0\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"OPTIONS with a body", "OPTIONS /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nContent-Length: %LEN%\r\n\r\n",
       "200"},
      {"HEAD with a body", "HEAD /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nContent-Length: %LEN%\r\n\r\n", "200"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string smuggled = "smuggled-" + std::to_string(i);
    const std::string marker = "marker-" + std::to_string(i++);
    std::string inner = r.mkdir(smuggled);
    std::string outer = c.outer;
    if (size_t at = outer.find("%LEN%"); at != std::string::npos) outer.replace(at, 5, std::to_string(inner.size()));
    // The sending side ends after the bytes: whatever the server makes of them, it has done so
    // once it has closed the connection.
    std::string reply = RawRequest(r.port, outer + inner);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << reply;
    // A later request on a new connection runs, and the inner one never did.
    std::string later = RawRequest(r.port, r.mkdir(marker));
    EXPECT_EQ(later.rfind("HTTP/1.1 200", 0), 0u) << later;
    EXPECT_TRUE(fs::exists(r.tree / marker));
    EXPECT_FALSE(fs::exists(r.tree / smuggled));
  }
}

// Opens n connections, sends request on each, reads until the server ends its sending side, and
// closes each one close to when the server's drain of a refused or closing connection would end
// (2 s after the reply), spread over a few milliseconds so that some closes land in the same
// instant as the server's own time-out. "ok", or what failed.
std::string closeAsDrainEnds(int port, const std::string& request, int n) {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    Clock::time_point closeAt;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "connect failed";
    SendAll(fd, request);
    // The reply and the end of the server's sending side.
    (void)ReadToEnd(fd, 5);
    conns.push_back({fd, Clock::now() + std::chrono::microseconds(2000000 - 12000 + (i * 97) % 24000)});
  }
  std::sort(conns.begin(), conns.end(), [](const Conn& a, const Conn& b) { return a.closeAt < b.closeAt; });
  for (const Conn& c : conns) {
    std::this_thread::sleep_until(c.closeAt);
    close(c.fd);
  }
  return "ok";
}

// Milliseconds from a new connection's open until the server has closed its socket (a byte sent
// after the reply's end is answered with a reset), or -1 when that takes over 3 s.
int64_t msUntilClosed(int port) {
  const auto opened = std::chrono::steady_clock::now();
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  (void)ReadToEnd(fd, 5);
  SendAll(fd, "x");
  const bool reset = vztest::WaitUntil(
      [&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
      },
      std::chrono::seconds(3));
  close(fd);
  if (!reset) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count();
}

// A connection that the server closes after its reply is drained for a moment; another user's
// connection is closed at once. Clients that close just as that moment ends, many at a time,
// leave the server serving.
TEST(HttpFramingIntegrationTest, ClientsClosingAsTheDrainEndsLeaveTheServerRunning) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const std::string closing = r.request("GET", "/api/status");
  if (geteuid() == 0) {
    // Another user's connection is refused and closed at once, not drained.
    const std::string ms = vztest::RunAsUser(65534, [&] { return std::to_string(msUntilClosed(r.port)); });
    ASSERT_NE(ms, "child failed");
    EXPECT_GE(std::stoll(ms), 0) << "another user's connection was kept open";
    EXPECT_LT(std::stoll(ms), 1000);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The owner's "Connection: close": the reply, then the drain.
    ASSERT_EQ(closeAsDrainEnds(r.port, closing, 150), "ok") << r.prog->Err();
    if (geteuid() == 0) {
      ASSERT_EQ(vztest::RunAsUser(65534, [&] { return closeAsDrainEnds(r.port, "", 150); }), "ok") << r.prog->Err();
    }
    ASSERT_FALSE(r.prog->Wait(std::chrono::milliseconds(0))) << r.prog->Err();
  }
  EXPECT_EQ(RawRequest(r.port, closing).rfind("HTTP/1.1 200", 0), 0u) << r.prog->Err();
  EXPECT_EQ(r.prog->Err().find("AddressSanitizer"), std::string::npos) << r.prog->Err();
}

// The header block, the chunk extensions and the trailers count against one 64 KiB limit: over
// it, 431 and the connection closes; the program goes on whatever a request holds.
TEST(HttpFramingIntegrationTest, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  auto chunked = [&](const std::string& extraHeader, const std::string& chunks, const std::string& trailer) {
    return "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nConnection: close\r\n" + extraHeader +
           "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailer + "\r\n";
  };
  std::string manyExtensions;
  for (int i = 0; i < 100; ++i) manyExtensions += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
  // later: sent in a second write a moment after the request, so that the server reads it on
  // its own (a trailer that arrives later is parsed as the read completes, not as it starts).
  struct Case {
    const char* name;
    std::string request, later;
    const char* status;
  } cases[] = {
      {"small trailer", chunked("", "3\r\nabc\r\n", "X-T: " + std::string(100, 't') + "\r\n"), "", "200"},
      {"one extension", chunked("", "1;e=" + std::string(1000, 'e') + "\r\nx\r\n", ""), "", "200"},
      {"trailer field of 65,534 bytes", chunked("", "3\r\nabc\r\n", "X-T: " + std::string(65534, 't') + "\r\n"), "",
       "431"},
      {"trailer field of 65,534 bytes sent later", chunked("", "3\r\nabc\r\n", ""),
       "X-T: " + std::string(65534, 't') + "\r\n\r\n", "431"},
      {"header and trailer together over the limit",
       chunked("X-H: " + std::string(40000, 'h') + "\r\n", "3\r\nabc\r\n", "X-T: " + std::string(30000, 't') + "\r\n"), "",
       "431"},
      {"extensions of many chunks over the limit", chunked("", manyExtensions, ""), "", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(r.port);
    ASSERT_GE(fd, 0);
    if (c.later.empty()) {
      SendAll(fd, c.request);
    } else {
      // The request up to its last chunk, then the rest.
      SendAll(fd, c.request.substr(0, c.request.size() - 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      SendAll(fd, c.later);
    }
    shutdown(fd, SHUT_WR);
    std::string reply = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << reply.substr(0, 200);
    ASSERT_FALSE(r.prog->Wait(std::chrono::milliseconds(0))) << r.prog->Err();
  }
}

// A chunk extension that never ends is refused once it passes the limit, not buffered.
TEST(HttpFramingIntegrationTest, EndlessChunkExtensionIsRefusedWithoutBuffering) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const int64_t before = r.rssKB();
  int fd = ConnectLoopback(r.port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    SendAll(fd, "POST /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked\r\n\r\n1;e=");
    const std::string piece(1 << 20, 'e');
    // Up to 300 MB, until the server closes.
    for (int i = 0; i < 300 && !done; ++i) {
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  std::string reply = ReadToEnd(fd, 20);
  done = true;
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);
  EXPECT_LT(r.rssKB() - before, 32 << 10) << before << " kB before";
  EXPECT_EQ(RawRequest(r.port, r.request("GET", "/api/status")).rfind("HTTP/1.1 200", 0), 0u);
}

// Client sockets to port that a closed connection left behind with no process (in
// /proc/net/tcp: FIN_WAIT2 or TIME_WAIT, inode 0).
// The sockets of /proc/net/tcp on either end of a connection to port, as "state/inode held"
// with a count each, for a failure's message.
std::map<std::string, int> socketsOfPort(int port) {
  std::ifstream in("/proc/net/tcp");
  char suffix[16];
  snprintf(suffix, sizeof suffix, ":%04X", port);
  std::map<std::string, int> n;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto ends = [&](const std::string& a) { return a.size() > 5 && a.substr(a.size() - 5) == suffix; };
    if (ends(rem)) ++n["client " + st + (inode == "0" ? " unheld" : " held")];
    if (ends(local)) ++n["server " + st + (inode == "0" ? " unheld" : " held")];
  }
  return n;
}

std::string describe(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [k, v] : counts) out += k + ": " + std::to_string(v) + "; ";
  return out;
}

int closedClientSockets(int port) {
  auto n = socketsOfPort(port);
  return n["client 05 unheld"] + n["client 06 unheld"];
}

// Run as root, the program may only serve its own user: a connection whose client has already
// closed (its socket now a kernel leftover that no process holds, reported as uid 0) is refused,
// even when the program takes it late because its descriptors ran out.
TEST(HttpFramingIntegrationTest, ClosedClientsOfAnotherUserAreNotTakenForTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  Running r({"prlimit", "--nofile=200:200"});
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const size_t baseline = r.openFiles(true);  // the listener
  // The owner's idle connections take every descriptor the program has left, so that new
  // connections wait, accepted by the system only.
  std::vector<int> holders;
  for (int i = 0; i < 220; ++i) {
    int fd = ConnectLoopback(r.port);
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
  }
  ASSERT_TRUE(vztest::WaitUntil([&] { return r.openFiles() >= 200; })) << r.openFiles();
  // Another user sends requests and closes each connection before the program takes it.
  const int kTries = 40;
  ASSERT_EQ(vztest::RunAsUser(65534,
                              [&] {
                                for (int i = 0; i < kTries; ++i) {
                                  int fd = ConnectLoopback(r.port);
                                  if (fd < 0) return std::string("connect failed");
                                  SendAll(fd, r.mkdir("bypass-" + std::to_string(i)));
                                  close(fd);
                                }
                                return std::string("ok");
                              }),
            "ok");
  // Each of those client sockets has become a leftover the kernel keeps after a close
  // (TIME_WAIT, or FIN_WAIT2 with no process), which reports uid 0.
  ASSERT_TRUE(vztest::WaitUntil([&] { return closedClientSockets(r.port) >= kTries; }))
      << describe(socketsOfPort(r.port)) << r.openFiles() << " descriptors open";
  for (int fd : holders) close(fd);
  // The owner's request queued behind them is answered once the program has taken them all;
  // once it holds no more sockets than at the start, it has ended every one of them.
  std::string marker = RawRequest(r.port, r.mkdir("marker"));
  EXPECT_EQ(marker.rfind("HTTP/1.1 200", 0), 0u) << marker;
  ASSERT_TRUE(vztest::WaitUntil([&] { return r.openFiles(true) <= baseline; })) << r.openFiles(true) << " open";
  for (int i = 0; i < kTries; ++i) EXPECT_FALSE(fs::exists(r.tree / ("bypass-" + std::to_string(i)))) << i;
  EXPECT_TRUE(fs::exists(r.tree / "marker"));
}

// A chunked body is held to the same 16 MiB as any other: refused with 413 once the limit is
// passed, and the memory it took comes back.
TEST(HttpFramingIntegrationTest, ChunkedBodyOverTheLimitIsRefused) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const std::string chunk(64 << 10, 'x');
  char size[16];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  auto send20MiB = [&] {
    int fd = ConnectLoopback(r.port);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      SendAll(fd, "POST /api/scan HTTP/1.1\r\nHost: " + r.host + "\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 320 && !done; ++i) SendAll(fd, size + chunk + "\r\n");
      SendAll(fd, "0\r\n\r\n");
    });
    std::string reply = ReadToEnd(fd, 20);
    done = true;
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    return reply;
  };
  std::string first = send20MiB();  // the first one may grow the allocator's pools once
  ASSERT_EQ(first.rfind("HTTP/1.1 413", 0), 0u) << first.substr(0, 200);
  EXPECT_NE(first.find("Request body too large\n"), std::string::npos);
  const int64_t before = r.rssKB();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send20MiB().rfind("HTTP/1.1 413", 0), 0u);
  const int64_t after = r.rssKB();
  EXPECT_LT(after - before, 8 << 10) << before << " kB before, " << after << " kB after";
  EXPECT_EQ(RawRequest(r.port, r.request("GET", "/api/status")).rfind("HTTP/1.1 200", 0), 0u);
}

// What a flood of header blocks took goes back to the system once the connections have ended.
TEST(HttpFramingIntegrationTest, MemoryGoesBackAfterAHeaderFlood) {
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const std::string status = r.request("GET", "/api/status");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(RawRequest(r.port, status).rfind("HTTP/1.1 200", 0), 0u);
  const size_t sockets = r.openFiles(true);
  const int64_t before = r.rssKB();
  std::vector<int> flood;
  const std::string block = "GET /api/status HTTP/1.1\r\nHost: " + r.host + "\r\nX-Fill: " + std::string(60000, 'a') + "\r\n";
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectLoopback(r.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, block);
    flood.push_back(fd);
  }
  // Every block has been read: the program holds well over the flood's size.
  ASSERT_TRUE(vztest::WaitUntil([&] { return r.rssKB() - before > 40 << 10; })) << r.rssKB() << " kB";
  for (int fd : flood) close(fd);
  ASSERT_TRUE(vztest::WaitUntil([&] { return r.openFiles(true) <= sockets; }));
  EXPECT_TRUE(vztest::WaitUntil([&] { return r.rssKB() <= before * 12 / 10; })) << before << " kB before, " << r.rssKB()
                                                                                  << " kB after";
}

// Two Host, Origin or Sec-Fetch-Site fields leave open which one a browser or a proxy acted on,
// while the guard would check only one: such a request is refused with 400 and never runs,
// whatever the two values are.
TEST(HttpFramingIntegrationTest, DuplicateGuardHeadersAreRefusedAndNeverRun) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const std::string own = "http://" + r.host;
  struct Case {
    const char* name;
    std::string fields;  // besides the first Host
    std::string header;  // as the refusal names it
  } cases[] = {
      {"Host twice, both own", "Host: " + r.host + "\r\n", "Host"},
      {"Host twice, the second foreign", "Host: evil.example\r\n", "Host"},
      {"Host twice, spelt in lower case", "host: " + r.host + "\r\n", "Host"},
      {"Origin twice, both own", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", "Origin"},
      {"Origin twice, the second foreign", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", "Origin"},
      {"Sec-Fetch-Site twice", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site"},
      {"Sec-Fetch-Site twice, both same-origin", "Sec-Fetch-Site: same-origin\r\nSEC-FETCH-SITE: same-origin\r\n",
       "Sec-Fetch-Site"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "dup-" + std::to_string(i++);
    const std::string body = json{{"target_dir", r.tree.path()}, {"name", name}}.dump();
    const std::string req = "POST /api/mkdir HTTP/1.1\r\nHost: " + r.host + "\r\n" + c.fields +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    // The reply comes once the request has been dealt with: a route that ran would have made
    // the folder before it.
    const std::string reply = RawRequest(r.port, req);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\n\r\nBad request: more than one " + c.header + " header\n"), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(r.tree / name));
  }
  // The same request with each field once runs.
  const std::string body = json{{"target_dir", r.tree.path()}, {"name", "once"}}.dump();
  const std::string reply = RawRequest(
      r.port, "POST /api/mkdir HTTP/1.1\r\nHost: " + r.host + "\r\nOrigin: " + own +
                  "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_TRUE(fs::exists(r.tree / "once"));
}

// A request the guard refuses is answered from its header block: the program does not wait for,
// read or keep its body (a page of another site can make the browser send 16 MiB at a time).
TEST(HttpFramingIntegrationTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const std::string length = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(16u << 20) + "\r\n\r\n";
  const std::string heads[] = {
      "POST /api/debug-log HTTP/1.1\r\nHost: " + r.host + "\r\nSec-Fetch-Site: cross-site\r\n" + length,
      "POST /api/debug-log HTTP/1.1\r\nHost: " + r.host + "\r\nOrigin: http://evil.example\r\n" + length,
      "POST /api/debug-log HTTP/1.1\r\nHost: evil.example:" + std::to_string(r.port) + "\r\n" + length,
      "POST /api/debug-log HTTP/1.1\r\nHost: " + r.host + "\r\nHost: " + r.host + "\r\n" + length,
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head.substr(0, 80));
    int fd = ConnectLoopback(r.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, head);
    // The connection stays open with none of the body sent: the reply can only come from the
    // header block.
    const std::string reply = ReadToEnd(fd, 5);
    close(fd);
    EXPECT_TRUE(reply.rfind("HTTP/1.1 403", 0) == 0 || reply.rfind("HTTP/1.1 400", 0) == 0) << reply.substr(0, 200);
  }
}

// Large bodies, read or refused, leave no memory behind once their connections have ended: the
// allocator would otherwise keep a body-sized block (and its copies) in the pools of each thread
// that held one. Figures: before, peak and after, for bodies the server reads (same-site) and
// bodies it refuses (cross-site).
TEST(HttpFramingIntegrationTest, MemoryGoesBackAfterLargeBodies) {
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const std::string body = "{\"enabled\":false,\"pad\":\"" + std::string((16u << 20) - 64, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string extra;
    const char* status;
  } cases[] = {
      {"same-site", "Sec-Fetch-Site: same-origin\r\n", "HTTP/1.1 200"},
      {"cross-site", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    ASSERT_NE(r.port, 0) << r.prog->Err();
    const std::string head = "POST /api/debug-log HTTP/1.1\r\nHost: " + r.host + "\r\n" + c.extra +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(RawRequest(r.port, r.request("GET", "/api/status")).rfind("HTTP/1.1 200", 0), 0u);
    const size_t sockets = r.openFiles(true);
    const int64_t before = r.rssKB();
    std::atomic<int64_t> peak{before};
    std::atomic<bool> loading{true};
    std::thread sampler([&] {
      while (loading) {
        peak = std::max(peak.load(), r.rssKB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::atomic<int> answered{0};
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> clients;
      for (int i = 0; i < 30; ++i) {
        clients.emplace_back([&] {
          int fd = ConnectLoopback(r.port);
          if (fd < 0) return;
          SendAll(fd, head);
          SendAll(fd, body);
          if (ReadToEnd(fd, 20).rfind(c.status, 0) == 0) ++answered;
          close(fd);
        });
      }
      for (auto& t : clients) t.join();
    }
    loading = false;
    sampler.join();
    EXPECT_EQ(answered.load(), 60);
    ASSERT_TRUE(vztest::WaitUntil([&] { return r.openFiles(true) <= sockets; }, std::chrono::seconds(20)));
    EXPECT_TRUE(vztest::WaitUntil([&] { return r.rssKB() <= before * 13 / 10; }, std::chrono::seconds(15)))
        << before << " kB before, " << r.rssKB() << " kB after";
    std::printf("%s bodies: RSS before %.1f MiB, peak %.1f MiB, after %.1f MiB\n", c.name, before / 1024.0,
                peak.load() / 1024.0, r.rssKB() / 1024.0);
  }
}

// Idle connections and half-sent requests hold nothing a new client needs, and a connection
// that stays silent for a while is still served.
TEST(HttpFramingIntegrationTest, IdleConnectionsDoNotDelayOthers) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  const auto opened = std::chrono::steady_clock::now();
  int silent = ConnectLoopback(r.port);
  ASSERT_GE(silent, 0);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = ConnectLoopback(r.port);
    ASSERT_GE(fd, 0);
    if (i % 2) SendAll(fd, "GET /api/sta");  // a request that never ends
    idle.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::string reply = RawRequest(r.port, r.request("GET", "/api/search?q=x"), false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_LT(ms, 1000);
  for (int fd : idle) close(fd);

  // Longer than any idle time-out a server would commonly set.
  std::this_thread::sleep_until(opened + std::chrono::seconds(6));
  SendAll(silent, r.request("GET", "/api/status"));
  std::string late = ReadToEnd(silent);
  close(silent);
  EXPECT_EQ(late.rfind("HTTP/1.1 200", 0), 0u) << late;
}

TEST(HttpFramingIntegrationTest, QueryAndMethodReachTheRoutesAsSent) {
  Running r;
  ASSERT_NE(r.port, 0) << r.prog->Err();
  for (const char* name : {"note1.txt", "noteA.txt", "note12.txt", "note.txt"}) std::ofstream(r.tree / name) << "x";
  // The files are found once the start-up scan has ended: the watcher may add them before the
  // scan begins, and the scan starts from an empty index.
  auto replyOf = [&](const std::string& target) {
    std::string s = RawRequest(r.port, r.request("GET", target));
    size_t body = s.find("\r\n\r\n");
    return body == std::string::npos ? json() : json::parse(s.substr(body + 4), nullptr, false);
  };
  ASSERT_TRUE(vztest::WaitUntil([&] {
    json st = replyOf("/api/status");
    return st.is_object() && !st.value("is_scanning", true) && replyOf("/api/search?q=note").value("total", 0) == 4;
  }));
  // A "?" after the first one is data: here a wildcard for one character.
  std::string wild = RawRequest(r.port, r.request("GET", "/api/search?q=note?.txt&sort=name&asc=true"));
  ASSERT_EQ(wild.rfind("HTTP/1.1 200", 0), 0u) << wild;
  json j = json::parse(wild.substr(wild.find("\r\n\r\n") + 4));
  ASSERT_EQ(j["total"], 2) << j;
  EXPECT_EQ(j["results"][0]["name"], "note1.txt");
  EXPECT_EQ(j["results"][1]["name"], "noteA.txt");

  // Any method string reaches its route, which tests it.
  std::string lower = RawRequest(r.port, r.request("post", "/api/mkdir", json{{"target_dir", r.tree.path()}}.dump()));
  EXPECT_EQ(lower.rfind("HTTP/1.1 405", 0), 0u) << lower;
  EXPECT_NE(lower.find("\r\n\r\nMethod not allowed\n"), std::string::npos) << lower;
  EXPECT_FALSE(fs::exists(r.tree / "untitled folder"));
  std::string brew = RawRequest(r.port, r.request("BREW", "/api/status"));
  EXPECT_EQ(brew.rfind("HTTP/1.1 200", 0), 0u) << brew;
  std::string upper = RawRequest(r.port, r.request("POST", "/api/mkdir", json{{"target_dir", r.tree.path()}}.dump()));
  EXPECT_EQ(upper.rfind("HTTP/1.1 200", 0), 0u) << upper;
  EXPECT_TRUE(fs::exists(r.tree / "untitled folder"));
}

}  // namespace
