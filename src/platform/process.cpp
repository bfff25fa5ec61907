#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/task_group.h"

extern char** environ;

namespace platform {

namespace {

base::Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts, int stdoutFd) {
  if (argv.empty() || argv[0].empty()) return {0, base::Error::New("exec: no command")};
  // The kernel reads each argument up to its first NUL: a request text holding one would reach
  // the tool cut short ("/\0x.app" as the pattern "/" of a kill). No path can hold a NUL.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      std::string op = "exec: \"";
      op.append(argv[0].c_str()).push_back('"');
      return {0, base::Error::FromErrno(EINVAL, op)};
    }
  }
  if (opts.workdir.find('\0') != std::string::npos) return {0, base::Error::FromErrno(EINVAL, "chdir")};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    posix_spawn_file_actions_addclose(&fa, stdoutFd);
  } else if (opts.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opts.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workdir.c_str());
  // Only the three standard descriptors go to the child. Sockets of the HTTP server are opened
  // without close-on-exec; a long-lived child (an editor started by xdg-open, a terminal) would
  // otherwise hold the listener and the request's connection open after the server let them go.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // blocked for its own signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string op = "exec: \"";
    op.append(argv[0]).push_back('"');
    return {0, base::Error::FromErrno(rc, op)};
  }
  return {pid, {}};
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool FindInPath(const std::string& name, std::string* resolved) {
  if (name.empty()) return false;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (!executable(name)) return false;
    if (resolved) *resolved = name;
    return true;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) {
      if (resolved) *resolved = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

// Reaps the children that StartDetached does not wait for, on one task of its own task group:
// the task sleeps in poll over a descriptor of each child (readable once the child has ended) and
// a wake-up descriptor, reaps each child that ended, and ends when the reaper is destroyed at
// program exit. The task starts with the first child.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }
  ~Reaper() { tasks_.Stop(); }

  void Add(pid_t pid) {
    base::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(fd)});
    if (!started_) started_ = tasks_.Spawn([this](std::stop_token stop) { run(stop); });
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    base::UniqueFd fd;  // invalid when the kernel offers no process descriptor: checked once a second
  };

  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() const {
    const uint64_t one = 1;
    if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof one);
  }

  void run(const std::stop_token& stop) {
    std::stop_callback onStop(stop, [this] { wake(); });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      bool unwatched = false;
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& c : children_) {
          fds.push_back({c.fd.get(), POLLIN, 0});
          unwatched = unwatched || !c.fd.valid();
        }
      }
      if (poll(fds.data(), fds.size(), unwatched || !wake_.valid() ? 1000 : -1) < 0 && errno != EINTR) return;
      uint64_t count;
      while (wake_.valid() && read(wake_.get(), &count, sizeof count) > 0) {
      }
      std::lock_guard lock(mu_);
      std::erase_if(children_, [](const Child& c) {
        const pid_t got = waitpid(c.pid, nullptr, WNOHANG);
        return got != 0 && !(got < 0 && errno == EINTR);
      });
    }
  }

  const base::UniqueFd wake_;
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  bool started_ = false;         // guarded by mu_
  // Declared last: destroyed (and so stopped) before what the task reads.
  base::TaskGroup tasks_;
};

}  // namespace

base::Error StartDetached(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = spawn(argv, opts, -1);
  if (!pid.ok()) return pid.err;
  Reaper::Get().Add(pid.value);
  return {};
}

base::Result<RunResult> Run(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  RunResult out;
  base::UniqueFd readEnd, writeEnd;
  if (opts.captureOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {out, base::Error::FromErrno(errno, "pipe")};
    readEnd = base::UniqueFd(fds[0]);
    writeEnd = base::UniqueFd(fds[1]);
  }
  auto pid = spawn(argv, opts, writeEnd.get());
  if (!pid.ok()) return {out, pid.err};
  if (writeEnd.valid()) {
    // The child holds its own copy; the read below ends when the child's is closed.
    writeEnd.reset();
    char buf[8192];
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  out.exitCode = waitFor(pid.value);
  return {out, {}};
}

}  // namespace platform
