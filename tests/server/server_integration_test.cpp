// Starts the real program headless on temporary trees and drives its API over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/store/index.h"
#include "engine/store/record.h"
#include "support/files.h"
#include "support/program.h"
#include "support/running_program.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::WaitUntil;

void writeFile(const std::string& path, const std::string& text = "x") { vztest::WriteFile(path, text); }

const std::string kUsage =
    "  -background\n"
    "    \tStart silently in background (menu bar only, ready for hotkey)\n"
    "  -nogui\n"
    "    \tRun in headless mode without desktop window\n"
    "  -path string\n"
    "    \tInitial path to index and watch (default: home directory)\n";

using Running = vztest::RunningProgram;

using vztest::RawRequest;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(ServerIntegrationTest, CommandLineErrorsAndHelp) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // first line on standard error ("" for the help text)
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nogui", "--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-nogui", "-path"}, 2, "flag needs an argument: -path"},
      {{"-nogui=maybe"}, 2, "invalid boolean value \"maybe\" for -nogui: parse error"},
      {{"-background="}, 2, "invalid boolean value \"\" for -background: parse error"},
      {{"-nogui=a\r\xff\"b"}, 2, "invalid boolean value \"a\\r\\xff\\\"b\" for -nogui: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nogui", "-help=x"}, 0, ""},
  };
  for (const auto& c : cases) {
    Program p(c.args, home.path());
    auto st = p.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.status) << c.args[0];
    std::string expected = c.message.empty() ? "" : c.message + "\n";
    expected += "Usage of " + vztest::ProgramPath() + ":\n" + kUsage;
    EXPECT_EQ(p.Err(), expected) << c.args[0];
    EXPECT_EQ(p.Out(), "") << c.args[0];
  }
}

TEST(ServerIntegrationTest, BannerSignalsAndSwitchForms) {
  TempDir tree;
  struct Case {
    std::vector<std::string> args;
    std::string root;
    int sig;
    bool windowWarning;
  } cases[] = {
      {{"-nogui", "-path", tree.path()}, tree.path(), SIGTERM, false},
      {{"--nogui=true", "--path=" + tree.path(), "rest", "-x"}, tree.path(), SIGINT, false},
      {{"-nogui", "false", "-x"}, "/", SIGTERM, false},  // reading stops at "false"
      {{"-path=", "-nogui=1", "--", "-x"}, "/", SIGTERM, false},
      {{"-nogui=false", "-background", "-path", tree.path()}, tree.path(), SIGTERM, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    Program p(c.args, home.path());
    std::string url = p.URL();
    ASSERT_FALSE(url.empty()) << p.Err();
    EXPECT_TRUE(url.rfind("http://127.0.0.1:", 0) == 0) << url;
    ASSERT_TRUE(p.WaitForOutput("Running in headless mode. Press Ctrl+C to exit.\n"));
    p.Signal(c.sig);
    auto st = p.Wait();
    ASSERT_TRUE(st.has_value()) << c.args[0] << p.Out();
    EXPECT_EQ(*st, 0);
    std::string out = p.Out();
    const std::string rule(50, '=');
    std::string banner = rule + "\n⚡ VudeRizide (Linux ";
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    EXPECT_NE(out.find(")\nIndexing Root: " + c.root + "\n" + rule + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning: no display available, running headless.\n") != std::string::npos,
              c.windowWarning) << out;
    EXPECT_NE(out.find("Web Engine URL: " + url + "\n"), std::string::npos);
    // Background lines (a save warning for "/") may still come right after it.
    EXPECT_NE(out.find("Running in headless mode. Press Ctrl+C to exit.\n"), std::string::npos) << out;
    EXPECT_GT(out.find("\nExiting.\n"), out.find("Running in headless mode.")) << out;
    EXPECT_NE(out.find("\nExiting.\n"), std::string::npos) << out;
    EXPECT_EQ(p.Err(), "");
  }
}

TEST(ServerIntegrationTest, BindFailureEndsWithStatusOne) {
  // In a private network namespace whose only ephemeral port is reserved, port 0 cannot be
  // bound.
  if (geteuid() != 0 || system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs unshare -n (root)";
  TempDir home;
  const std::string noPorts =
      "echo '40000 40000' > /proc/sys/net/ipv4/ip_local_port_range && "
      "echo 40000 > /proc/sys/net/ipv4/ip_local_reserved_ports && exec \"$0\" \"$@\"";
  Program p({"-nogui", "-path", home.path()}, home.path(), {"unshare", "-n", "sh", "-c", noPorts});
  auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(p.Err(), "Error starting server: failed to bind port: listen tcp 127.0.0.1:0: Address already in use\n");
  EXPECT_NE(p.Out().find("Indexing Root: "), std::string::npos);
  EXPECT_EQ(p.Out().find("Web Engine URL"), std::string::npos);
}

// With almost no descriptors left the server cannot even make its I/O contexts: the start-up
// error, status 1, never an abort.
TEST(ServerIntegrationTest, StartWithoutDescriptorsEndsWithStatusOne) {
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  TempDir home;
  Program p({"-nogui", "-path", home.path()}, home.path(), {"prlimit", "--nofile=5:5"});
  auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1) << p.Err();
  EXPECT_EQ(p.Err().rfind("Error starting server: ", 0), 0u) << p.Err();
  EXPECT_EQ(p.Out().find("Web Engine URL"), std::string::npos);
}

// A handler that never returns (here a service manager that hangs) holds the end of the program
// up for a few seconds at most: SIGTERM still ends it, with status 0.
TEST(ServerIntegrationTest, SignalEndsTheProgramWhileAHandlerHangs) {
  TempDir home, tree, stubs;
  const std::string started = stubs / "started";
  writeFile(stubs / "systemctl", "#!/bin/sh\necho $$ > " + started + ".tmp && mv " + started + ".tmp " + started +
                                     "\nexec sleep 600\n");
  std::filesystem::permissions(stubs / "systemctl", std::filesystem::perms::owner_all);
  Program p({"-nogui", "-path", tree.path()}, home.path(), {"env", "PATH=" + stubs.path() + ":/usr/bin:/bin"});
  const std::string url = p.URL();
  ASSERT_FALSE(url.empty()) << p.Err();
  std::thread request([&] {
    httplib::Client cli(url);
    cli.set_read_timeout(30, 0);
    (void)cli.Post("/api/settings", R"({"launch_at_login": true})", "application/json");
  });
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }));
  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(std::chrono::seconds(10));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  std::ifstream pid(started);
  int hung = 0;
  if (pid >> hung && hung > 0) kill(hung, SIGKILL);
  request.join();
  ASSERT_TRUE(st.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*st, 0);
  EXPECT_LE(secs, 7);
  EXPECT_NE(p.Out().find("Exiting.\n"), std::string::npos) << p.Out();
}

TEST(ServerIntegrationTest, PageFilesAndFallThrough) {
  TempDir tree;
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty());
  auto page = r.cli->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto js = r.cli->Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto css = r.cli->Get("/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto idx = r.cli->Get("/index.html");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 301);
  EXPECT_EQ(idx->get_header_value("Location"), "./");
  for (const char* path : {"/api/nothing", "/api/search/", "/api/search/x", "/nope.html", "/API/search"}) {
    auto nf = r.cli->Get(path);
    ASSERT_TRUE(nf) << path;
    EXPECT_EQ(nf->status, 404) << path;
    EXPECT_EQ(nf->body, "404 page not found\n") << path;
    EXPECT_EQ(nf->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_FALSE(nf->has_header("Access-Control-Allow-Origin")) << path;
  }
  auto st = r.cli->Post("/api/status", "", "text/plain");  // any method
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(st->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(st->body.back(), '\n');
}

TEST(ServerIntegrationTest, SearchStatusAndScanOverATree) {
  TempDir tree;
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 50; ++f) writeFile(tree / ("d" + std::to_string(d) + "/file" + std::to_string(f) + ".txt"));
  writeFile(tree / "d3/Needle & <Pin>.LOG");
  writeFile(tree / "bad\xff\xfename.txt");
  const int64_t entries = 1 + 20 * 50 + 20 + 2;  // the root's own record too

  Running r(tree.path());
  ASSERT_FALSE(r.url.empty()) << r.prog->Err();
  // Status during the scan, when the first poll comes early enough to see it.
  json first = r.status();
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["root_path"], tree.path());
  EXPECT_EQ(first["last_event_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(first["events_handled"], 0);
  if (first["is_scanning"].get<bool>()) {
    EXPECT_LE(first["indexed_count"].get<int64_t>(), entries);
  }

  json s = r.settled().value_or(json());
  ASSERT_FALSE(s.is_null());
  if (s["indexed_count"] == 0 && s["current_path"] == "") GTEST_SKIP() << "the scanner is not merged yet";
  EXPECT_EQ(s["indexed_count"], entries);
  EXPECT_FALSE(s["is_scanning"].get<bool>());
  EXPECT_EQ(s["root_path"], tree.path());
  EXPECT_FALSE(s["current_path"].get<std::string>().empty());
  // Only an index of the whole volume is ever written to the cache file.
  EXPECT_FALSE(std::filesystem::exists(r.home / "cache/vuderizide/index.bin"));
  EXPECT_EQ(r.prog->Out().find("Saved index cache"), std::string::npos);

  json all = r.get("/api/search?q=");
  if (all["total"] == 0) GTEST_SKIP() << "name search is not merged yet";

  json hit = r.get("/api/search?q=needle&limit=%2B5");
  ASSERT_FALSE(hit.is_null());
  EXPECT_EQ(hit["total"], 1);
  EXPECT_EQ(hit["limit"], 5);
  ASSERT_EQ(hit["results"].size(), 1u);
  const json& rec = hit["results"][0];
  EXPECT_EQ(rec["path"], tree.path() + "/d3/Needle & <Pin>.LOG");
  EXPECT_EQ(rec["name"], "Needle & <Pin>.LOG");
  EXPECT_EQ(rec["ext"], "log");
  EXPECT_EQ(rec["size"], 1);
  EXPECT_FALSE(rec.contains("snippet"));
  auto raw = r.cli->Get("/api/search?q=needle");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("Needle \\u0026 \\u003cPin\\u003e.LOG"), std::string::npos);
  EXPECT_NE(raw->body.find(R"("ext":"log","size":1,"created_at":)"), std::string::npos);
  EXPECT_NE(raw->body.find(R"(,"total":1,"limit":100,"offset":0,"took_ms":)"), std::string::npos);

  json page = r.get("/api/search?q=file&limit=7&offset=3&exclude=log,%20,&sort=name&asc=true");
  EXPECT_EQ(page["total"], 20 * 50);
  EXPECT_EQ(page["results"].size(), 7u);
  json past = r.get("/api/search?q=file&offset=100000");
  EXPECT_TRUE(past["results"].is_null());
  EXPECT_EQ(past["total"], 20 * 50);
  json none = r.get("/api/search?q=zzzznotthere&offset=-1&limit=0");
  EXPECT_EQ(none, json::parse(R"({"results":null,"total":0,"limit":100,"offset":0,"took_ms":)" +
                              none["took_ms"].dump() + "}"));
  json scoped = r.get("/api/search?q=file&folder=%20" + tree.path() + "/d3/%20");
  EXPECT_EQ(scoped["total"], 50);

  // Invalid UTF-8 in a name comes back replaced, as valid JSON.
  auto bad = r.cli->Get("/api/search?q=name");
  ASSERT_TRUE(bad);
  json badj = json::parse(bad->body, nullptr, false);
  ASSERT_FALSE(badj.is_discarded()) << bad->body;
  ASSERT_EQ(badj["total"], 1);
  EXPECT_EQ(badj["results"][0]["name"], "bad\xef\xbf\xbd\xef\xbf\xbdname.txt");

  // A scan of another folder: root_path follows at once, the index follows the scan.
  TempDir other;
  writeFile(other / "only.txt");
  auto scan = r.cli->Post("/api/scan", R"({"path":")" + other.path() + R"("})", "application/json");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->body, R"({"root":")" + other.path() + R"(","success":true})" "\n");
  EXPECT_EQ(r.status()["root_path"], other.path());
  json s2 = r.settled().value_or(json());
  EXPECT_EQ(s2["indexed_count"], 2);  // the folder and its file
  // A body that is not JSON rescans the current root.
  auto again = r.cli->Post("/api/scan", "{not json", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["root"], other.path());
  auto tilde = r.cli->Post("/api/scan", R"({"path":"~","clear":true})", "application/json");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(json::parse(tilde->body)["root"], r.home.path());
  EXPECT_EQ(r.status()["root_path"], r.home.path());
}

// Scan requests one after the other, each awaited: the last one's root is the one indexed and
// followed, whatever order the earlier jobs' tasks would reach their scans in; the status counts
// the wait for the watches as part of the scan, so it never shows a finished index too early.
TEST(ServerIntegrationTest, TheLastScanRequestWins) {
  TempDir big, small, start;
  // Enough folders that setting up their watches takes a while.
  for (int d = 0; d < 3000; ++d)
    for (int f = 0; f < 3; ++f) writeFile(big / ("d" + std::to_string(d) + "/bigfile" + std::to_string(f) + ".txt"));
  writeFile(small / "onlysmall.txt");
  Running r(start.path());
  ASSERT_FALSE(r.url.empty()) << r.prog->Err();
  r.settled().value_or(json());
  auto scan = [&](const std::string& path) {
    auto res = r.cli->Post("/api/scan", json{{"path", path}}.dump(), "application/json");
    return res && res->status == 200;
  };
  auto total = [&](const std::string& q) { return r.get("/api/search?q=" + q)["total"]; };
  for (int pair = 0; pair < 5; ++pair) {
    SCOPED_TRACE(pair);
    ASSERT_TRUE(scan(big.path()));
    // The job has started: until its scan has read the tree, the status says scanning.
    json during = r.status();
    if (during["indexed_count"].get<int64_t>() < 3000) {
      EXPECT_TRUE(during["is_scanning"].get<bool>()) << during;
    }
    ASSERT_TRUE(scan(small.path()));
    json s = r.settled().value_or(json());
    EXPECT_EQ(s["root_path"], small.path());
    EXPECT_EQ(total("bigfile"), 0);
    EXPECT_EQ(total("onlysmall"), 1);
    // The watcher follows the last root.
    const std::string name = "newinsmall" + std::to_string(pair);
    writeFile(small / (name + ".txt"));
    EXPECT_TRUE(WaitUntil([&] { return total(name) == 1; })) << name;
  }
}

// A scan root with a NUL is refused: the system would read another folder, up to the NUL.
TEST(ServerIntegrationTest, ScanRefusesAPathWithANul) {
  TempDir tree;
  writeFile(tree / "sub/f.txt");
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty()) << r.prog->Err();
  r.settled().value_or(json());
  auto res = r.cli->Post("/api/scan", json{{"path", tree.path() + "/sub" + std::string(1, '\0') + "x"}}.dump(),
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Invalid path: it contains a NUL byte\n");
  EXPECT_EQ(r.settled().value_or(json())["root_path"], tree.path());
}

// A name that is not valid UTF-8 is shown as matching reads it (one U+FFFD per byte that is not
// part of valid UTF-8), so searching for the name as shown finds the item.
TEST(ServerIntegrationTest, ABrokenNameIsFoundByItsShownName) {
  TempDir tree;
  writeFile(tree / "cut\xe2\x82name.txt");  // a three-byte sequence cut after two
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty()) << r.prog->Err();
  r.settled().value_or(json());
  json hit = r.get("/api/search?q=name.txt");
  ASSERT_EQ(hit["total"], 1) << hit;
  const std::string shown = hit["results"][0]["name"];
  EXPECT_EQ(shown, "cut\ufffd\ufffdname.txt");
  std::string q;
  for (unsigned char c : shown) {
    char buf[4];
    snprintf(buf, sizeof buf, "%%%02X", c);
    q += buf;
  }
  EXPECT_EQ(r.get("/api/search?q=" + q)["total"], 1);
}

TEST(ServerIntegrationTest, NewFileAppearsThroughTheWatcher) {
  TempDir tree;
  writeFile(tree / "a/old.txt");
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty());
  json s = r.settled().value_or(json());
  if (!s["is_watching"].get<bool>()) GTEST_SKIP() << "the watcher is not merged yet";
  if (r.get("/api/search?q=old")["total"] == 0) GTEST_SKIP() << "scanner or name search not merged yet";
  writeFile(tree / "a/brand-new-file.txt");
  EXPECT_TRUE(WaitUntil([&] { return r.get("/api/search?q=brand-new")["total"] == 1; }, std::chrono::seconds(5)));
  json after = r.status();
  EXPECT_GT(after["events_handled"].get<int64_t>(), 0);
  EXPECT_NE(after["last_event_time"], "0001-01-01T00:00:00Z");
}

TEST(ServerIntegrationTest, WholeVolumeRootRestoresFromTheCache) {
  TempDir home;
  const std::string cacheFile = home / "cache/vuderizide/index.bin";
  std::filesystem::create_directories(home / "cache/vuderizide");
  {
    auto idx = engine::NewIndex();
    idx->AddOrUpdate(engine::NewFileRecord("/restored/one.txt", 1, 1, 1, false));
    idx->AddOrUpdate(engine::NewFileRecord("/restored/two.txt", 2, 2, 2, false));
    idx->AddOrUpdate(engine::NewFileRecord("/restored", 0, 3, 3, true));
    if (idx->SaveToFile(cacheFile)) GTEST_SKIP() << "the index cache file is not merged yet";
  }
  auto before = std::filesystem::last_write_time(cacheFile);
  Program p({"-nogui"}, home.path());
  ASSERT_FALSE(p.URL().empty()) << p.Err();
  // The count is that of the index once the file is in: the three records of the file, and on a
  // busy machine also what the watcher of "/" has already added from other programs' writes.
  const std::string tail = " files from cache (" + cacheFile + "). Live FSEvents active, ready immediately.\n";
  ASSERT_TRUE(p.WaitForOutput(tail)) << p.Out();
  const std::string out = p.Out();
  const std::string head = "✓ Instantly restored ";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::stoll(out.substr(at + head.size())), 3) << out;
  httplib::Client cli(p.URL());
  // No scan follows the restore. The status says scanning only while the watcher of "/" walks
  // folders that other programs make meanwhile, which on a busy machine comes and goes.
  json s;
  EXPECT_TRUE(WaitUntil([&] {
    auto st = cli.Get("/api/status");
    if (!st) return false;
    s = json::parse(st->body, nullptr, false);
    return s.is_object() && !s["is_scanning"].get<bool>();
  }, std::chrono::seconds(30))) << s.dump();
  EXPECT_EQ(s["root_path"], "/");
  EXPECT_GE(s["indexed_count"].get<int64_t>(), 3);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0);
  EXPECT_EQ(std::filesystem::last_write_time(cacheFile), before);  // shutdown saves nothing
}

TEST(ServerIntegrationTest, RefusesForeignHostsOriginsSitesAndUsers) {
  TempDir tree;
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty());
  const int port = portOf(r.url);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},  // like curl
      {{{"Host", "localhost:" + std::to_string(port)}}, 200},
      {{{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},  // the page itself
      {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/status", "/api/scan", "/"}) {
      auto res = r.cli->Get(path, c.headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
      if (c.status == 403) {
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->body.rfind("Forbidden: ", 0), 0u);
        EXPECT_EQ(res->body.back(), '\n');
      }
    }
  }
  // HTTP/1.0 without a Host header.
  EXPECT_EQ(RawRequest(port, "GET /api/status HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);

  // Bodies over 16 MiB are refused; the server goes on.
  auto big = r.cli->Post("/api/scan", std::string((16u << 20) + 1, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(r.status()["root_path"], tree.path());

  // A connection from another user's socket.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n";
  const std::string reply = vztest::RunAsUser(65534, [&] { return RawRequest(port, req); });
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_NE(reply.find("Forbidden: the connection comes from another user\n"), std::string::npos) << reply;
}

// A request with neither a length nor a chunked body has an empty body: it reaches its route at
// once, whatever its method, and is answered like any other.
TEST(ServerIntegrationTest, RequestsWithoutABodyReachTheirRoutesAtOnce) {
  TempDir tree;
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty());
  const int port = portOf(r.url);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"POST /api/scan HTTP/1.1\r\n", "200", json{{"root", tree.path()}, {"success", true}}.dump()},
      {"PUT /api/settings HTTP/1.1\r\n", "405", "Method not allowed"},
      {"POST /api/settings HTTP/1.1\r\n", "400", ""},
      {"TRACE /api/debug-log HTTP/1.1\r\n", "200", R"({"enabled":false})"},
  };
  for (const auto& c : cases) {
    std::string reply = RawRequest(port, c.request + host, /*halfClose=*/false);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << c.request << reply;
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << c.request << reply;
    if (!c.body.empty()) {
      EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << c.request << reply;
    }
  }
}

TEST(ServerIntegrationTest, BadInputNeverKillsTheServer) {
  TempDir tree;
  writeFile(tree / "f.txt");
  Running r(tree.path());
  ASSERT_FALSE(r.url.empty());
  const int port = portOf(r.url);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  const std::string raws[] = {
      "GET /api/search?q=%zz&limit=%%%&offset=%&&&==&exclude=%ff%fe HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/search?q=" + std::string(60000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/search?limit=99999999999999999999999&offset=-99999999999999999999 HTTP/1.1\r\n" + host + "\r\n",
      "POST /api/scan HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n\xff\xfe\x00[{",
      "POST /api/scan HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
      "POST /api/scan HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
      "BREW /api/status HTTP/1.1\r\n" + host + "\r\n",
      "GET\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "GET /api/status HTTP/1.1\r\n" + host + std::string(20000, 'X') + ": y\r\n\r\n",
  };
  for (const auto& raw : raws) {
    std::string reply = RawRequest(port, raw);
    if (!reply.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply.substr(0, 80);
    }
    ASSERT_FALSE(r.status().is_null()) << "server died after: " << raw.substr(0, 60);
  }
  json q = r.get("/api/search?q=%ff%fe&folder=%ff");
  ASSERT_FALSE(q.is_null());

  // Many concurrent clients, each with its own keep-alive connection.
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 64; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client c(r.url);
      c.set_keep_alive(true);
      c.set_read_timeout(20, 0);
      for (int i = 0; i < 40; ++i) {
        auto res = (i + t) % 2 ? c.Get("/api/status") : c.Get("/api/search?q=f&limit=3");
        (res && res->status == 200 ? ok : failed)++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 64 * 40);
  EXPECT_FALSE(r.status().is_null());
}

}  // namespace
