// Starts the real program in window mode under a private X server (Xvfb) and checks the desktop
// shell from outside, the way a user's desktop sees it: the window, its page, hide-on-close, the
// background start, the Alt+Space hot key, the folder chooser, the clipboard and the share
// action, the tray items and their focus, the page's dialogs, no menu of the web view and no
// tooltip over the page's own menu, a web process that ends; and,
// without a display, the fall-back to headless mode.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/process.h"
#include "support/program.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::WaitUntil;

constexpr std::chrono::seconds kLimit(20);

std::string buildDir() { return std::filesystem::path(vztest::ProgramPath()).parent_path().string(); }

// One Xvfb for the whole suite, on a display number it picks itself (-displayfd).
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

XServer* xserver = nullptr;

// A private session bus (dbus-daemon), through which the tray indicator publishes its item.
class SessionBus {
 public:
  SessionBus() {
    auto r = platform::Run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"},
                           {.captureOutput = true});
    if (!r.ok() || r.value.exitCode != 0) return;
    std::istringstream in(r.value.output);
    std::getline(in, address_);
    in >> pid_;
  }
  ~SessionBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

SessionBus* bus = nullptr;

// Runs a tool against the test display and returns its standard output ("" on failure).
std::string tool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "DISPLAY=" + xserver->display()});
  auto r = platform::Run(argv, {.captureOutput = true});
  if (!r.ok() || r.value.exitCode != 0) return "";
  return r.value.output;
}

// xdotool ends with an X error (and exit status 1, as when nothing matches) when a window goes
// away while it walks the window tree; such a search says nothing and is run again.
std::vector<std::string> visibleWindows(const std::string& title) {
  for (int attempt = 0;; ++attempt) {
    std::istringstream in(tool({"sh", "-c", "xdotool search --onlyvisible --name \"$1\" 2>&1; true", "sh",
                                "^" + title + "$"}));
    std::vector<std::string> ids;
    bool failed = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        ids.push_back(line);
      } else if (line.find("X Error") != std::string::npos) {
        failed = true;
      }
    }
    if (!failed || attempt == 20) return ids;
  }
}

// Waits for exactly one shown window with this title and returns its id ("" when none came).
std::string waitForWindow(const std::string& title) {
  std::string id;
  WaitUntil([&] {
    auto ids = visibleWindows(title);
    if (ids.size() == 1) id = ids[0];
    return !id.empty();
  }, kLimit);
  return id;
}

std::map<std::string, int> geometry(const std::string& id) {
  std::map<std::string, int> g;
  std::istringstream in(tool({"xdotool", "getwindowgeometry", "--shell", id}));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  return g;
}

// Xlib's default error handler ends the process. A window may go away between the search that
// found it and the message sent to it; such an error only makes closeWindow report failure.
bool xErrorSeen = false;
int recordXError(Display*, XErrorEvent*) {
  xErrorSeen = true;
  return 0;
}

// Asks the window to close the way a window manager's close button does: a WM_DELETE_WINDOW
// client message. Xlib is loaded at run time; the tests need nothing else of it. Returns false
// when the window is gone.
bool closeWindow(const std::string& id) {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
  auto atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(lib, "XInternAtom"));
  auto send = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(dlsym(lib, "XSendEvent"));
  auto sync = reinterpret_cast<int (*)(Display*, Bool)>(dlsym(lib, "XSync"));
  auto closeDisplay = reinterpret_cast<int (*)(Display*)>(dlsym(lib, "XCloseDisplay"));
  using ErrorHandler = int (*)(Display*, XErrorEvent*);
  auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(lib, "XSetErrorHandler"));
  ErrorHandler previous = setHandler(recordXError);
  xErrorSeen = false;
  Display* dpy = open(xserver->display().c_str());
  bool ok = false;
  if (dpy != nullptr) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id);
    ev.xclient.message_type = atom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    ok = send(dpy, ev.xclient.window, False, NoEventMask, &ev) != 0;
    sync(dpy, False);
    ok = ok && !xErrorSeen;
    closeDisplay(dpy);
  }
  setHandler(previous);
  dlclose(lib);
  return ok;
}

// The number of distinct colours in the window: a blank view has one, a drawn page many.
int colours(const std::string& id, const std::string& file) {
  if (tool({"import", "-window", id, file}).empty() && !std::filesystem::exists(file)) return 0;
  std::string n = tool({"identify", "-format", "%k", file});
  return n.empty() ? 0 : std::stoi(n);
}

// The program in window mode on the test display, with its own HOME and a folder of stand-in
// tools at the front of PATH.
struct App {
  TempDir home;
  TempDir root;
  std::string bin = home / "bin";
  std::unique_ptr<Program> prog;
  std::string url;

  // settings: the text of the settings file to start with, when not empty; files: names of
  // files made in the root before the program starts.
  explicit App(std::vector<std::string> extra = {}, const std::string& settings = "",
               const std::vector<std::string>& files = {}) {
    std::filesystem::create_directories(bin);
    for (const auto& f : files) std::ofstream(root / f) << f;
    if (!settings.empty()) {
      std::filesystem::create_directories(home / "config/vuderizide");
      std::ofstream(home / "config/vuderizide/settings.json") << settings;
    }
    // xdg-email stand-in: records its arguments, one per line.
    std::ofstream(bin + "/xdg-email") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                      << home.path() << "/shared.tmp\"\nmv \"" << home.path() << "/shared.tmp\" \""
                                      << home.path() << "/shared\"\n";
    chmod((bin + "/xdg-email").c_str(), 0755);
    std::vector<std::string> args = {"-path", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    prog = std::make_unique<Program>(
        args, home.path(),
        std::vector<std::string>{"env", "DISPLAY=" + xserver->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                 "NO_AT_BRIDGE=1", "PATH=" + bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    url = prog->URL(kLimit);
  }

  std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-X", method, url + path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    auto r = platform::Run(argv, {.captureOutput = true});
    return r.ok() ? r.value.output : "";
  }
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    return json::parse(request(method, path, body), nullptr, false);
  }
  bool running() { return !prog->Wait(std::chrono::milliseconds(0)).has_value(); }
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xserver = new XServer();
    bus = new SessionBus();
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
    delete xserver;
    xserver = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(xserver->display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
  }
};

TEST_F(WindowTest, WindowShowsPageCentredAndCloseOnlyHidesIt) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  EXPECT_EQ(app.prog->Out().find("Warning: no display"), std::string::npos);
  EXPECT_EQ(app.prog->Out().find("Running in headless mode"), std::string::npos);

  std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty()) << app.prog->Err();
  auto g = geometry(id);
  EXPECT_EQ(g["WIDTH"], 1100);
  EXPECT_EQ(g["HEIGHT"], 720);
  EXPECT_EQ(g["X"], (1280 - 1100) / 2);  // centred on the 1280 x 800 screen
  EXPECT_EQ(g["Y"], (800 - 720) / 2);
  EXPECT_NE(tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("minimum size: 800 by 500"), std::string::npos);

  // The page is drawn: the stand-in or real page shows text, a blank or failed view does not.
  const std::string shot = buildDir() + "/gui-window.png";
  EXPECT_TRUE(WaitUntil([&] { return colours(id, shot) > 8; }, kLimit)) << "the page was not drawn";

  ASSERT_TRUE(closeWindow(id));
  EXPECT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.api("GET", "/api/status").is_object());

  // Alt+Space brings the hidden window back, once switched on through the settings route.
  EXPECT_FALSE(app.api("GET", "/api/settings").value("hotkey_option_space", true));
  EXPECT_TRUE(app.api("POST", "/api/settings", R"({"hotkey_option_space":true})").value("success", false));
  EXPECT_TRUE(app.api("GET", "/api/settings").value("hotkey_option_space", false));
  tool({"xdotool", "key", "alt+space"});
  EXPECT_EQ(waitForWindow("VudeRizide"), id);
  // Pressed again it keeps the window shown (show only, never hide).
  tool({"xdotool", "key", "alt+space"});
  EXPECT_EQ(app.api("GET", "/api/settings").value("hotkey_option_space", false), true);
  EXPECT_EQ(visibleWindows("VudeRizide").size(), 1u);

  EXPECT_TRUE(app.api("POST", "/api/settings", R"({"hotkey_option_space":false})").value("success", false));
  EXPECT_FALSE(app.api("GET", "/api/settings").value("hotkey_option_space", true));
  EXPECT_TRUE(app.running());
}

TEST_F(WindowTest, BackgroundStartsHiddenAndTheHotKeyShowsTheWindow) {
  // The saved choice switches the hot key on at start-up, on the main thread before the loop.
  App app({"-background"}, R"({"hotkey_option_space":true})");
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  EXPECT_TRUE(app.api("GET", "/api/settings").value("hotkey_option_space", false));
  // Switching it on again runs through the main loop, so a window shown at start would be
  // mapped by the time the reply comes.
  EXPECT_TRUE(app.api("POST", "/api/settings", R"({"hotkey_option_space":true})").value("success", false));
  EXPECT_TRUE(visibleWindows("VudeRizide").empty());
  EXPECT_TRUE(app.running());
  tool({"xdotool", "key", "alt+space"});
  EXPECT_FALSE(waitForWindow("VudeRizide").empty());

  // A second program cannot have the key while the first holds it: its switch stays off, and
  // nothing is printed about it.
  App second({"-background"}, R"({"hotkey_option_space":true})");
  ASSERT_FALSE(second.url.empty()) << second.prog->Err();
  EXPECT_FALSE(second.api("GET", "/api/settings").value("hotkey_option_space", true));
  second.api("POST", "/api/settings", R"({"hotkey_option_space":true})");
  EXPECT_FALSE(second.api("GET", "/api/settings").value("hotkey_option_space", true));
  second.prog->Signal(SIGTERM);
  EXPECT_EQ(second.prog->Wait(kLimit), 128 + SIGTERM);  // window mode ends by the signal itself
  EXPECT_EQ(second.prog->Err().find("WARNING"), std::string::npos) << second.prog->Err();
}

TEST_F(WindowTest, FolderChooserBlocksTheRequestUntilItCloses) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  ASSERT_FALSE(waitForWindow("VudeRizide").empty());

  // Closed without a choice: the request waits for the dialog, then answers "nothing chosen".
  auto pending = std::async(std::launch::async, [&] { return app.api("GET", "/api/select-folder"); });
  std::string dialog = waitForWindow("Select Folder to Index");
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(app.api("GET", "/api/status").is_object()) << "other requests go on meanwhile";
  ASSERT_TRUE(closeWindow(dialog));
  ASSERT_EQ(pending.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(pending.get(), json::parse(R"({"selected":"","success":false,"window":true})"));
  EXPECT_TRUE(WaitUntil([&] { return visibleWindows("Select Folder to Index").empty(); }, kLimit));

  // A folder typed into the location field and confirmed with Enter is the answer.
  std::filesystem::create_directories(app.root / "chosen dir");
  pending = std::async(std::launch::async, [&] { return app.api("GET", "/api/select-folder"); });
  dialog = waitForWindow("Select Folder to Index");
  ASSERT_FALSE(dialog.empty());
  tool({"xdotool", "windowfocus", "--sync", dialog});
  tool({"xdotool", "key", "--window", dialog, "ctrl+l"});
  tool({"xdotool", "type", "--delay", "5", app.root / "chosen dir"});
  std::future_status st = std::future_status::timeout;
  WaitUntil([&] {
    tool({"xdotool", "key", "Return"});
    st = pending.wait_for(std::chrono::milliseconds(300));
    return st == std::future_status::ready;
  }, kLimit);
  ASSERT_EQ(st, std::future_status::ready);
  EXPECT_EQ(pending.get(), (json{{"selected", app.root / "chosen dir"}, {"success", true}, {"window", true}}));
}

// Two folder requests at once each get a dialog and each waits for an answer; while the dialogs
// are open, the requests that need the main loop (hot key, clipboard) are still served.
TEST_F(WindowTest, TwoFolderChoosersAtOnceAndMainLoopWorkMeanwhile) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  ASSERT_FALSE(waitForWindow("VudeRizide").empty());
  auto first = std::async(std::launch::async, [&] { return app.api("GET", "/api/select-folder"); });
  auto second = std::async(std::launch::async, [&] { return app.api("GET", "/api/select-folder"); });
  ASSERT_TRUE(WaitUntil([&] { return visibleWindows("Select Folder to Index").size() == 2; }, kLimit));

  EXPECT_TRUE(app.api("POST", "/api/settings", R"({"hotkey_option_space":true})").value("success", false));
  EXPECT_TRUE(app.api("GET", "/api/settings").value("hotkey_option_space", false));
  EXPECT_TRUE(app.api("POST", "/api/clipboard/file", json{{"paths", {app.root.path()}}}.dump()).value("success", false));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Closing the dialogs answers both requests.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& d : visibleWindows("Select Folder to Index")) closeWindow(d);
    return visibleWindows("Select Folder to Index").empty();
  }, kLimit));
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), json::parse(R"({"selected":"","success":false,"window":true})"));
  EXPECT_EQ(second.get(), json::parse(R"({"selected":"","success":false,"window":true})"));
  EXPECT_TRUE(app.running());
}

TEST_F(WindowTest, ClipboardAndShareReachTheDesktop) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  ASSERT_FALSE(waitForWindow("VudeRizide").empty());

  auto clip = [&](const std::string& target) {
    return tool({"xclip", "-o", "-selection", "clipboard", "-t", target});
  };
  // A copy without a usable path leaves the clipboard empty, also when another program holds it.
  tool({"sh", "-c", "printf other-program | xclip -i -selection clipboard >/dev/null 2>&1"});
  ASSERT_EQ(clip("text/plain"), "other-program");
  EXPECT_TRUE(app.api("POST", "/api/clipboard/file", json{{"paths", {"  "}}}.dump()).value("success", false));
  EXPECT_EQ(clip("text/plain"), "");

  // Copy (and cut: the desktop sees a copy; the server keeps the cut) two paths, trimmed.
  const std::string a = app.root / "a b.txt", b = app.root / "c";
  const std::string body = json{{"paths", {" " + a + " ", b}}, {"is_cut", true}}.dump();
  EXPECT_TRUE(app.api("POST", "/api/clipboard/file", body).value("success", false));
  const std::string ua = "file://" + app.root.path() + "/a%20b.txt", ub = "file://" + b;
  EXPECT_EQ(clip("text/uri-list"), ua + "\r\n" + ub + "\r\n");
  EXPECT_EQ(clip("x-special/gnome-copied-files"), "copy\n" + ua + "\n" + ub);
  EXPECT_EQ(clip("text/plain"), a + "\n" + b);
  // Terminals and text fields ask for the X text targets: the same paths as text.
  EXPECT_EQ(clip("UTF8_STRING"), a + "\n" + b);
  EXPECT_EQ(clip("STRING"), a + "\n" + b);

  // A name holding a line feed stays one name.
  const std::string lf = app.root / "two\nlines";
  EXPECT_TRUE(app.api("POST", "/api/clipboard/file", json{{"paths", {lf, a}}}.dump()).value("success", false));
  EXPECT_EQ(clip("text/uri-list"), "file://" + app.root.path() + "/two%0Alines\r\n" + ua + "\r\n");

  // Share: the mail composer is started with each file attached, trimmed and in order.
  const std::string shared = app.home / "shared";
  auto sharedText = [&](const json& paths) {
    std::filesystem::remove(shared);
    const json reply = app.api("POST", "/api/share", json{{"paths", paths}}.dump());
    EXPECT_TRUE(reply.value("success", false));
    EXPECT_TRUE(reply.value("window", false)) << "the window's share picker is there";
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(shared); }, kLimit));
    std::ifstream in(shared);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(sharedText({a, "  " + b + "\t"}), "--attach\n" + a + "\n--attach\n" + b + "\n");
  EXPECT_EQ(sharedText({lf}), "--attach\n" + lf + "\n");
}

// The tray indicator as a desktop's tray host sees it on the session bus: its title, its menu,
// the menu items and the middle click (secondary activation).
class Indicator {
 public:
  explicit Indicator(pid_t pid) {
    WaitUntil([&] {
      for (const auto& name : names())
        if (owner(name) == pid && call(name, kItem, "org.freedesktop.DBus.Properties.Get",
                                       {"org.kde.StatusNotifierItem", "Title"}) == "(<'VudeRizide'>,)\n") {
          name_ = name;
          return true;
        }
      return false;
    }, kLimit);
  }
  bool found() const { return !name_.empty(); }
  // A property of the item as gdbus prints it, e.g. "(<'text'>,)\n".
  std::string property(const std::string& name) {
    return call(name_, kItem, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name});
  }
  std::string layout() { return call(name_, kMenu, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label', 'shortcut']"}); }
  // Clicks the menu item with this label.
  bool click(const std::string& label) {
    const std::string l = layout(), key = "'label': <'" + label + "'>";
    const size_t at = l.find(key);
    if (at == std::string::npos) return false;
    const size_t open = l.rfind('(', at);
    const std::string id = l.substr(open + 1, l.find(',', open) - open - 1);
    return !call(name_, kMenu, "com.canonical.dbusmenu.Event", {id, "clicked", "<0>", "0"}).empty();
  }
  // Tray hosts send one of two calls for a middle click.
  bool middleClick() { return !call(name_, kItem, "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"}).empty(); }
  bool ayatanaMiddleClick() {
    return !call(name_, kItem, "org.kde.StatusNotifierItem.XAyatanaSecondaryActivate", {"0"}).empty();
  }

 private:
  static constexpr const char* kItem = "/org/ayatana/NotificationItem/vuderizide";
  static constexpr const char* kMenu = "/org/ayatana/NotificationItem/vuderizide/Menu";

  static std::string call(const std::string& dest, const std::string& path, const std::string& method,
                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "gdbus", "call", "--session",
                                     "-t", "5", "--dest", dest, "--object-path", path, "--method", method, "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::Run(argv, {.captureOutput = true});
    return r.ok() && r.value.exitCode == 0 ? r.value.output : "";
  }
  static std::vector<std::string> names() {
    std::string out = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames", {});
    std::vector<std::string> v;
    for (size_t at = out.find("':"); at != std::string::npos; at = out.find("':", at + 1))
      v.push_back(out.substr(at + 1, out.find('\'', at + 1) - at - 1));
    return v;
  }
  static pid_t owner(const std::string& name) {
    std::string out = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
    const size_t at = out.find("uint32 ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
  }

  std::string name_;
};

TEST_F(WindowTest, IndicatorMenuShowsTheWindowOpensSettingsAndQuits) {
  App app({"-background"});
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  Indicator tray(app.prog->pid());
  ASSERT_TRUE(tray.found()) << app.prog->Err();
  EXPECT_EQ(tray.property("IconAccessibleDesc"), "(<'VudeRizide'>,)\n") << "the icon's accessible name";
  const std::string layout = tray.layout();
  const size_t open = layout.find("'Open VudeRizide'"), settings = layout.find("'Settings...'"),
               quit = layout.find("'Quit VudeRizide'");
  ASSERT_TRUE(open != std::string::npos && settings != std::string::npos && quit != std::string::npos) << layout;
  EXPECT_TRUE(open < settings && settings < quit) << layout;
  EXPECT_NE(layout.find("{'label': <'Settings...'>, 'shortcut': <[['Control', 'comma']]>}"), std::string::npos) << layout;
  EXPECT_NE(layout.find("{'label': <'Quit VudeRizide'>, 'shortcut': <[['Control', 'q']]>}"), std::string::npos) << layout;

  // Started hidden: the middle click shows the window; on the window with the focus it hides
  // it, and shows it again.
  EXPECT_TRUE(visibleWindows("VudeRizide").empty());
  ASSERT_TRUE(tray.middleClick());
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  tool({"xdotool", "windowfocus", "--sync", id});
  ASSERT_TRUE(tray.middleClick());
  EXPECT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
  ASSERT_TRUE(tray.ayatanaMiddleClick());
  EXPECT_EQ(waitForWindow("VudeRizide"), id);

  for (const char* item : {"Open VudeRizide", "Settings..."}) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(closeWindow(id));
    ASSERT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
    ASSERT_TRUE(tray.click(item));
    EXPECT_EQ(waitForWindow("VudeRizide"), id);
  }

  // The process may end before it answers the click; the exit status tells.
  tray.click("Quit VudeRizide");
  EXPECT_EQ(app.prog->Wait(kLimit), 0);
}

// The mean brightness of the window (0 to 1, -1 when no picture could be taken).
double brightness(const std::string& id, const std::string& file) {
  if (tool({"import", "-window", id, file}).empty() && !std::filesystem::exists(file)) return -1;
  std::string m = tool({"convert", file, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"});
  return m.empty() ? -1 : std::stod(m);
}

// The number of pixels that differ clearly between a saved picture and the window now.
long changedPixels(const std::string& id, const std::string& before, const std::string& file) {
  if (tool({"import", "-window", id, file}).empty() && !std::filesystem::exists(file)) return 0;
  // compare writes its count on standard error and ends with status 1 when the pictures differ.
  std::string n = tool({"sh", "-c", "compare -metric AE -fuzz 10% \"$1\" \"$2\" null: 2>&1; true", "sh", before, file});
  return n.empty() ? 0 : std::atol(n.c_str());
}

// The two scripts the shell runs in the page really reach it: "Settings..." opens the page's
// settings dialog (its backdrop darkens the window), and "Open VudeRizide" puts the keyboard
// back into the search field after it had moved elsewhere (typed text then shows up there).
TEST_F(WindowTest, IndicatorItemsRunThePageFocusAndSettingsScripts) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  Indicator tray(app.prog->pid());
  ASSERT_TRUE(tray.found());
  const std::string shot = buildDir() + "/gui-snippets.png";
  ASSERT_TRUE(WaitUntil([&] { return colours(id, shot) > 8; }, kLimit)) << "the page was not drawn";
  // A settled picture: two measurements in a row agree.
  double base = -1;
  ASSERT_TRUE(WaitUntil([&] {
    const double a = brightness(id, shot), b = brightness(id, shot);
    base = b;
    return a > 0 && std::abs(a - b) < 0.002;
  }, kLimit));

  ASSERT_TRUE(closeWindow(id));
  ASSERT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
  ASSERT_TRUE(tray.click("Settings..."));
  ASSERT_EQ(waitForWindow("VudeRizide"), id);
  EXPECT_TRUE(WaitUntil([&] { return brightness(id, shot) < base * 0.8; }, kLimit))
      << "the settings dialog did not open";

  // Escape closes the dialog; Tab takes the keyboard out of the search field.
  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "key", "--window", id, "Escape"});
  ASSERT_TRUE(WaitUntil([&] { return std::abs(brightness(id, shot) - base) < 0.01; }, kLimit));
  tool({"xdotool", "key", "Tab"});
  ASSERT_TRUE(closeWindow(id));
  ASSERT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
  ASSERT_TRUE(tray.click("Open VudeRizide"));
  ASSERT_EQ(waitForWindow("VudeRizide"), id);
  tool({"xdotool", "windowfocus", "--sync", id});
  const std::string before = buildDir() + "/gui-snippets-before.png";
  // A settled picture: the window shows the page as it now is, not a frame from before it hid.
  ASSERT_TRUE(WaitUntil([&] { return colours(id, before) > 8 && changedPixels(id, before, shot) < 200; }, kLimit));
  tool({"xdotool", "type", "--delay", "5", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"});
  // The field shows the text and the result list empties: thousands of pixels change, where a
  // blinking caret, a new timing figure or an overlay scroll bar that appears changes under 2000.
  long changed = 0;
  EXPECT_TRUE(WaitUntil([&] { return (changed = changedPixels(id, before, shot)) > 4000; }, kLimit))
      << "typed text did not reach the search field (" << changed << " pixels changed)";
}

// A plain window of another program, shown for as long as the object lives. Xlib is loaded at
// run time, as closeWindow does.
class OtherWindow {
 public:
  OtherWindow() {
    lib_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(lib_, "XOpenDisplay"));
    auto root = reinterpret_cast<Window (*)(Display*)>(dlsym(lib_, "XDefaultRootWindow"));
    auto create = reinterpret_cast<Window (*)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                                              unsigned long)>(dlsym(lib_, "XCreateSimpleWindow"));
    auto name = reinterpret_cast<int (*)(Display*, Window, const char*)>(dlsym(lib_, "XStoreName"));
    auto map = reinterpret_cast<int (*)(Display*, Window)>(dlsym(lib_, "XMapWindow"));
    auto sync = reinterpret_cast<int (*)(Display*, Bool)>(dlsym(lib_, "XSync"));
    dpy_ = open(xserver->display().c_str());
    if (dpy_ == nullptr) return;
    const Window w = create(dpy_, root(dpy_), 10, 10, 300, 200, 0, 0, 0xffffff);
    name(dpy_, w, "Another program");
    map(dpy_, w);
    sync(dpy_, False);
    id_ = std::to_string(w);
  }
  ~OtherWindow() {
    if (dpy_ != nullptr) reinterpret_cast<int (*)(Display*)>(dlsym(lib_, "XCloseDisplay"))(dpy_);
    if (lib_ != nullptr) dlclose(lib_);
  }
  const std::string& id() const { return id_; }

 private:
  void* lib_ = nullptr;
  Display* dpy_ = nullptr;
  std::string id_;
};

std::string focusedWindow() {
  std::string out = tool({"xdotool", "getwindowfocus"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The tray's items bring the window forward with the keyboard in it, also after the user has
// typed into the program and then moved on to another program's window: the window is presented
// with the time of the click, not with that of the last key the program saw, which the X server
// would take as older than the other window's focus and refuse.
TEST_F(WindowTest, TrayItemsGiveTheWindowTheKeyboard) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  Indicator tray(app.prog->pid());
  ASSERT_TRUE(tray.found());
  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "key", "--window", id, "shift"});
  OtherWindow other;
  ASSERT_FALSE(other.id().empty());

  const std::pair<const char*, std::function<bool()>> ways[] = {
      {"Open VudeRizide", [&] { return tray.click("Open VudeRizide"); }},
      {"middle click", [&] { return tray.middleClick(); }},
      {"Settings...", [&] { return tray.click("Settings..."); }},
  };
  for (const auto& [name, activate] : ways) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(closeWindow(id));
    ASSERT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
    tool({"xdotool", "windowfocus", "--sync", other.id()});
    ASSERT_EQ(focusedWindow(), other.id());
    ASSERT_TRUE(activate());
    ASSERT_EQ(waitForWindow("VudeRizide"), id);
    EXPECT_TRUE(WaitUntil([&] { return focusedWindow() == id; }, kLimit)) << "focus stayed on " << focusedWindow();
  }
}

// The page's alert, confirm and prompt dialogs are the program's own windows titled
// "VudeRizide" (WebKit's would name the page's address). The new-folder prompt is opened by its
// key and cancelled with Escape.
TEST_F(WindowTest, PageDialogsAreTheProgramsOwn) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  const std::string shot = buildDir() + "/gui-dialog.png";
  ASSERT_TRUE(WaitUntil([&] { return colours(id, shot) > 8; }, kLimit)) << "the page was not drawn";
  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "key", "--window", id, "ctrl+shift+n"});
  std::string dialog;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& w : visibleWindows("VudeRizide"))
      if (w != id) dialog = w;
    return !dialog.empty();
  }, kLimit)) << "no dialog window titled VudeRizide";
  EXPECT_TRUE(visibleWindows("JavaScript.*").empty());
  tool({"xdotool", "windowfocus", "--sync", dialog});
  tool({"xdotool", "key", "--window", dialog, "Escape"});
  EXPECT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide") == std::vector<std::string>{id}; }, kLimit));
  EXPECT_TRUE(app.running());
}

// The shown windows that bypass the window manager (override-redirect), such as menus and
// tooltips; the page's own menu is drawn inside the window and is not one of them. Xlib is
// loaded at run time, as closeWindow does.
int popupWindows() {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return -1;
  auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
  auto rootOf = reinterpret_cast<Window (*)(Display*)>(dlsym(lib, "XDefaultRootWindow"));
  auto query = reinterpret_cast<Status (*)(Display*, Window, Window*, Window*, Window**, unsigned*)>(dlsym(lib, "XQueryTree"));
  auto attributes = reinterpret_cast<Status (*)(Display*, Window, XWindowAttributes*)>(dlsym(lib, "XGetWindowAttributes"));
  auto release = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XFree"));
  auto closeDisplay = reinterpret_cast<int (*)(Display*)>(dlsym(lib, "XCloseDisplay"));
  using ErrorHandler = int (*)(Display*, XErrorEvent*);
  auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(lib, "XSetErrorHandler"));
  ErrorHandler previous = setHandler(recordXError);
  int count = -1;
  if (Display* dpy = open(xserver->display().c_str())) {
    Window rootReturn, parent, *children = nullptr;
    unsigned n = 0;
    if (query(dpy, rootOf(dpy), &rootReturn, &parent, &children, &n) != 0) {
      count = 0;
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (attributes(dpy, children[i], &a) != 0 && a.map_state == IsViewable && a.override_redirect) ++count;
      }
      if (children != nullptr) release(children);
    }
    closeDisplay(dpy);
  }
  setHandler(previous);
  dlclose(lib);
  return count;
}

// The page has its own context menu for rows and the window shows no other: a right-click outside
// a row opens nothing, and the tooltip of a name does not stay over the page's menu opened on it.
TEST_F(WindowTest, NoBrowserMenuAndNoTooltipOverThePageMenu) {
  App app({}, "", {"alpha.txt", "beta.txt"});
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  const std::string settled = buildDir() + "/gui-menu-settled.png", shot = buildDir() + "/gui-menu.png";
  ASSERT_TRUE(WaitUntil([&] { return colours(id, settled) > 8; }, kLimit)) << "the page was not drawn";
  // Waits until the next picture differs from the one in reference in hardly any pixel.
  auto settle = [&](const std::string& reference) {
    return WaitUntil([&] {
      if (changedPixels(id, reference, shot) < 200) return true;
      std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
      return false;
    }, kLimit);
  };
  ASSERT_TRUE(settle(settled));
  const int base = popupWindows();
  ASSERT_GE(base, 0);
  tool({"xdotool", "windowfocus", "--sync", id});
  // The name of the first row (the window is 1100 x 720; the rows start below the header, the
  // crumb bar and the table's header; the sidebar is 220 px wide), and an empty part of the table.
  auto moveTo = [&](const char* x, const char* y) { tool({"xdotool", "mousemove", "--window", id, x, y}); };
  // The page's menu is about 190 x 400 px.
  const long menuPixels = 20000;

  // A right-click on an empty part of the table (the left click first gives the table the
  // keyboard), then Ctrl+A: the rows are highlighted when the keys reach the page, which they do
  // only after the right-click was handled and when no menu of the web view holds the keyboard.
  moveTo("600", "550");
  tool({"xdotool", "click", "1"});
  tool({"xdotool", "click", "3"});
  tool({"xdotool", "key", "ctrl+a"});
  long changed = 0;
  EXPECT_TRUE(WaitUntil([&] { return popupWindows() != base || (changed = changedPixels(id, settled, shot)) > menuPixels; }, kLimit));
  EXPECT_EQ(popupWindows(), base) << "a menu of the web view is shown";
  EXPECT_GT(changed, menuPixels) << "Ctrl+A did not reach the page";
  tool({"xdotool", "key", "Escape"});
  tool({"xdotool", "click", "1"});
  ASSERT_TRUE(settle(settled));

  // A right-click on a name opens the page's menu at the pointer; the pointer then slips back
  // onto the name, and the name's tooltip is not shown over the menu.
  moveTo("300", "225");
  tool({"xdotool", "click", "3"});
  EXPECT_TRUE(WaitUntil([&] { return changedPixels(id, settled, shot) > menuPixels; }, kLimit)) << "the page's menu was not drawn";
  moveTo("297", "222");
  // GTK shows a tooltip half a second after the pointer rests. The sign that this has passed: two
  // files made one after the other, each shown in the status bar by a later status poll of the
  // page (one a second), so the second is shown at least a second after the pointer moved.
  const std::string reference = buildDir() + "/gui-menu-open.png";
  tool({"import", "-window", id, reference});
  auto statusBarChanged = [&] {
    return WaitUntil([&] {
      tool({"import", "-window", id, shot});
      const std::string n = tool({"sh", "-c", "compare -metric AE -fuzz 10% \"$1[1100x28+0+692]\" \"$2[1100x28+0+692]\" null: 2>&1; true",
                                  "sh", reference, shot});
      return !n.empty() && std::atol(n.c_str()) > 0;
    }, kLimit);
  };
  for (const char* file : {"gamma.txt", "delta.txt"}) {
    std::ofstream(app.root / file) << file;
    ASSERT_TRUE(statusBarChanged()) << "the status bar did not show " << file;
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(popupWindows(), base) << "a tooltip is shown over the page's menu";
}

// The processes below pid whose command name begins with prefix.
std::vector<pid_t> descendantsNamed(pid_t pid, const std::string& prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t p = std::stoi(n);
    parent[p] = ppid;
    comm[p] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [p, name] : comm) {
    if (name.rfind(prefix, 0) != 0) continue;
    for (pid_t up = parent[p]; up > 1; up = parent[up])
      if (up == pid) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

// A web process that ends (a crash) does not leave the window blank: the page is loaded again
// in a new one.
TEST_F(WindowTest, APageWhoseWebProcessEndsIsLoadedAgain) {
  App app;
  ASSERT_FALSE(app.url.empty()) << app.prog->Err();
  const std::string id = waitForWindow("VudeRizide");
  ASSERT_FALSE(id.empty());
  const std::string shot = buildDir() + "/gui-reload.png";
  ASSERT_TRUE(WaitUntil([&] { return colours(id, shot) > 8; }, kLimit)) << "the page was not drawn";
  const auto before = descendantsNamed(app.prog->pid(), "WebKitWebProces");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  std::vector<pid_t> now;
  EXPECT_TRUE(WaitUntil([&] {
    now = descendantsNamed(app.prog->pid(), "WebKitWebProces");
    return now.size() == 1 && now[0] != before[0];
  }, kLimit)) << "no new web process";
  EXPECT_TRUE(WaitUntil([&] { return colours(id, shot) > 8; }, kLimit)) << "the page was not drawn again";
  EXPECT_NE(app.prog->Err().find("reloading the page"), std::string::npos);
  EXPECT_TRUE(app.running());
}

// In window mode an interrupt or termination signal ends the program by its default action,
// whether it arrives while the program is still starting or once the window is up.
TEST_F(WindowTest, WindowModeEndsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    for (bool started : {false, true}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + (started ? " after start" : " during start"));
      TempDir home, root;
      Program prog({"-path", root.path()}, home.path(),
                   {"env", "DISPLAY=" + xserver->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                    "NO_AT_BRIDGE=1"});
      if (started) {
        ASSERT_FALSE(prog.URL(kLimit).empty()) << prog.Err();
        ASSERT_FALSE(waitForWindow("VudeRizide").empty());
      } else {
        ASSERT_TRUE(prog.WaitForOutput("Indexing Root: ", kLimit));
      }
      prog.Signal(sig);
      EXPECT_EQ(prog.Wait(kLimit), 128 + sig);
      EXPECT_TRUE(WaitUntil([&] { return visibleWindows("VudeRizide").empty(); }, kLimit));
    }
  }
}

// Without a display, window mode goes on as headless mode; and headless mode (also with a
// display at hand) ends cleanly on SIGTERM and SIGINT. The program links the web engine, whose
// libraries start threads before main that do not block the signals; repeated runs make sure a
// signal landing on one of them still ends the program through its orderly path.
TEST_F(WindowTest, HeadlessRunsEndCleanlyOnSignalsAndNoDisplayFallsBack) {
  struct Case {
    bool display;
    std::vector<std::string> args;
    int sig;
    bool warning;
  };
  const std::vector<Case> cases = {
      {false, {}, SIGTERM, true},
      {false, {}, SIGINT, true},
      {true, {"-nogui"}, SIGTERM, false},
      {false, {"-nogui"}, SIGINT, false},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE("display " + std::to_string(c.display) + " signal " + std::to_string(c.sig));
      TempDir home, root;
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-path", root.path()});
      std::vector<std::string> prefix;
      if (c.display) prefix = {"env", "DISPLAY=" + xserver->display()};
      Program prog(args, home.path(), prefix);  // the harness itself passes no DISPLAY
      ASSERT_FALSE(prog.URL(kLimit).empty()) << prog.Err();
      ASSERT_TRUE(prog.WaitForOutput("Running in headless mode. Press Ctrl+C to exit.\n", kLimit));
      const std::string out = prog.Out();
      const size_t warning = out.find("Warning: no display available, running headless.\n");
      if (c.warning) {
        ASSERT_NE(warning, std::string::npos) << out;
        EXPECT_LT(warning, out.find("Web Engine URL: "));
      } else {
        EXPECT_EQ(warning, std::string::npos) << out;
      }
      prog.Signal(c.sig);
      EXPECT_EQ(prog.Wait(kLimit), 0);
      EXPECT_NE(prog.Out().find("Exiting.\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(visibleWindows("VudeRizide").empty());
}

}  // namespace
