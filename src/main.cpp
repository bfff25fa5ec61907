// vuderizide: the program entry. Reads the command line, prints the banner, creates the search
// engine and the API server over it, starts the server over the embedded page files, then runs
// the window (GTK main loop on this thread) or, headless, waits for SIGINT or SIGTERM and shuts
// down.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "base/text.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"
#include "gui/app.h"
#include "gui/services.h"
#include "server/assets.h"
#include "server/server.h"

namespace {

struct Options {
  std::string path;
  bool nogui = false;
  bool background = false;
};

// The usage text: switches in name order, each with its usage line.
void printUsage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -background\n"
               "    \tStart silently in background (menu bar only, ready for hotkey)\n"
               "  -nogui\n"
               "    \tRun in headless mode without desktop window\n"
               "  -path string\n"
               "    \tInitial path to index and watch (default: home directory)\n",
               program);
}

[[noreturn]] void failUsage(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  printUsage(program);
  std::exit(2);
}

// The letter of a C escape for control byte c, or 0.
char cEscape(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

// A value in double quotes, as command-line messages quote it: quotes and backslashes escaped,
// the C escapes \a \b \f \n \r \t \v, other control bytes and bytes that are not UTF-8 as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (r.cp == base::kReplacementChar && r.len == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (r.len > 1) {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char esc = cEscape(c)) {
      out += '\\';
      out += esc;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += static_cast<size_t>(r.len);
  }
  return out + "\"";
}

bool parseBool(std::string_view v, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, true;
  return false;
}

// Switches are "-name" or "--name", with "=value" or (for "path") the next argument as value.
// Reading stops at the first argument that is not a switch, and after "--".
Options parseCommandLine(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "vuderizide";
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the switches
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') failUsage(program, "bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "path") {
      if (!hasValue) {
        if (i + 1 >= argc) failUsage(program, "flag needs an argument: -path");
        value = argv[++i];
      }
      o.path = value;
    } else if (name == "nogui" || name == "background") {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        failUsage(program, "invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
      (name == "nogui" ? o.nogui : o.background) = v;
    } else if (name == "help" || name == "h") {
      printUsage(program);
      std::exit(0);
    } else {
      failUsage(program, "flag provided but not defined: -" + std::string(name));
    }
  }
  return o;
}

// Every client connection takes a descriptor; the usual soft limit of 1024 would stall the
// server at a thousand simultaneous clients, so the soft limit is raised to the hard one.
void raiseDescriptorLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string machineName() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

void printBanner(const std::string& root) {
  const std::string rule(50, '=');
  std::printf("%s\n", rule.c_str());
  std::printf("⚡ VudeRizide (Linux %s)\n", machineName().c_str());
  std::printf("Indexing Root: %s\n", root.c_str());
  std::printf("%s\n", rule.c_str());
}

// SIGINT and SIGTERM, which end headless mode, and the pipe their handler writes to.
struct StopSignals {
  sigset_t set;
  bool forwarding = false;  // the pipe and the handler are in place
};

int signalPipe[2] = {-1, -1};

// Runs on whichever thread takes the signal; write is async-signal-safe.
void forwardSignal(int sig) {
  const char c = static_cast<char>(sig);
  const int saved = errno;
  (void)!write(signalPipe[1], &c, 1);
  errno = saved;
}

// Blocking the stop signals here makes the threads started from now on inherit the mask;
// threads that linked libraries start before main (the web engine's) do not block them, so a
// handler takes the signal on whatever thread it lands and passes it to the main thread through
// a pipe instead of letting it end the process.
StopSignals catchStopSignals() {
  StopSignals s;
  sigemptyset(&s.set);
  sigaddset(&s.set, SIGINT);
  sigaddset(&s.set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s.set, nullptr);
  s.forwarding = pipe2(signalPipe, O_CLOEXEC) == 0;
  if (s.forwarding) {
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
  }
  return s;
}

// In window mode the signals keep their default action (the process ends): the main thread
// unblocks them, and the web view's helper processes it starts inherit that mask.
void restoreStopSignals(const StopSignals& s) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &s.set, nullptr);
  // A signal that a library thread took while the forwarding handler was still in place sits
  // in the pipe; act on it now rather than lose it.
  if (s.forwarding) {
    struct pollfd pending {signalPipe[0], POLLIN, 0};
    char sig = 0;
    if (poll(&pending, 1, 0) == 1 && read(signalPipe[0], &sig, 1) == 1) raise(sig);
  }
}

// Returns once a stop signal arrived. The first signal ends the wait; later ones only reach the
// pipe.
void waitForStopSignal(const StopSignals& s) {
  if (s.forwarding) {
    pthread_sigmask(SIG_UNBLOCK, &s.set, nullptr);
    char sig = 0;
    while (read(signalPipe[0], &sig, 1) != 1) {
    }
  } else {
    int sig = 0;
    while (sigwait(&s.set, &sig) != 0) {
    }
  }
}

// The engine objects and the server. They live until the process ends and are never released
// (the server's own threads are ended by Server::Stop before main returns); held at file scope,
// they stay reachable, as leak checkers expect of objects that are never released.
struct Program {
  engine::Index* index = nullptr;
  engine::Scanner* scanner = nullptr;
  engine::Watcher* watcher = nullptr;
  server::Server* server = nullptr;
};
Program theProgram;

void buildEngine() {
  theProgram.index = engine::NewIndex().release();
  theProgram.scanner = engine::NewScanner(*theProgram.index).release();
  theProgram.watcher = engine::NewWatcher(*theProgram.index).release();
}

// The window side's hooks for the server, unless headless. Without a display the program goes on
// exactly as headless mode does, and headless becomes true.
server::DesktopHooks desktopHooks(bool& headless) {
  server::DesktopHooks desktop;
  if (headless) return desktop;
  if (!gui::Init()) {
    std::printf("Warning: no display available, running headless.\n");
    headless = true;
    return desktop;
  }
  desktop.FolderPicker = gui::ChooseFolder;
  desktop.PasteboardFunc = gui::CopyFilesToPasteboard;
  desktop.ShareFunc = gui::ShareFiles;
  desktop.HotkeyToggleFunc = gui::SetGlobalHotkeyEnabled;
  desktop.HotkeyStatusFunc = gui::IsGlobalHotkeyEnabled;
  return desktop;
}

// Builds the engine and the server over it and starts serving the embedded page files; returns
// the server's address, or the start-up error (a failure to make any of them included).
base::Result<std::string> startServer(const std::string& root, bool& headless) {
  try {
    buildEngine();
    server::DesktopHooks desktop = desktopHooks(headless);
    theProgram.server =
        server::NewServer(*theProgram.index, *theProgram.scanner, *theProgram.watcher, root, std::move(desktop))
            .release();
    return theProgram.server->Start(&server::EmbeddedAssets());
  } catch (const std::exception& e) {
    return {"", base::Error::New(e.what())};
  }
}

[[noreturn]] void runWindowed(const StopSignals& signals, const std::string& url, bool background) {
  restoreStopSignals(signals);
  gui::RunApp(url, background);
}

// The listener and the connections close, running handlers and the server's background tasks
// (a cancelled scan, the periodic save) finish; the index is not saved. A handler that does not
// end (a tool that never returns, a read that never ends) must not keep the process: after
// kStopLimit the program ends anyway, and this function does not return.
void shutDown() {
  constexpr auto kStopLimit = std::chrono::seconds(5);
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;
  base::TaskGroup stopper;
  stopper.Spawn([&](std::stop_token) {
    theProgram.watcher->Stop();
    theProgram.scanner->Stop();
    theProgram.server->Stop();
    {
      std::lock_guard lock(stopMu);
      stopped = true;
    }
    stopCv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(stopMu);
    finished = stopCv.wait_for(lock, kStopLimit, [&] { return stopped; });
  }
  std::printf("Exiting.\n");
  std::fflush(stdout);
  // exit leaves this function's objects as they are: the stopper and the handler it waits for
  // end with the process.
  if (!finished) std::exit(0);
}

// The allocator's default raises its mapping threshold to the size of any large block freed (up
// to 32 MiB), after which request bodies of a few MiB and every copy made of them land in the
// pools of whichever threads touched them, where they stay; a page's requests could grow the
// process by hundreds of MB that way. A fixed threshold keeps blocks of 1 MiB and more mapped of
// their own (and the pools' trim threshold at its small default), so their memory goes back as
// soon as they are freed.
void keepLargeBlocksMapped() {
  constexpr int kMapBlocksFrom = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeBlocksMapped();
  // Lines reach a pipe or log file as soon as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const Options opts = parseCommandLine(argc, argv);
  const std::string root = opts.path.empty() ? "/" : opts.path;
  printBanner(root);
  const StopSignals signals = catchStopSignals();
  raiseDescriptorLimit();

  bool headless = opts.nogui;
  const base::Result<std::string> started = startServer(root, headless);
  if (!started.ok()) {
    std::fprintf(stderr, "Error starting server: %s\n", started.err.message().c_str());
    if (theProgram.server) theProgram.server->Stop();
    std::fflush(stdout);
    return 1;
  }
  std::printf("Web Engine URL: %s\n", started.value.c_str());

  if (!headless) runWindowed(signals, started.value, opts.background);
  std::printf("Running in headless mode. Press Ctrl+C to exit.\n");
  waitForStopSignal(signals);
  shutDown();
  return 0;
}
