// Harness for tests and benchmarks of the real program: runs the vuderizide executable as a child
// process with its own HOME and XDG folders, collects its standard output and error, and finds
// its "Web Engine URL:" line; plus raw loopback connections for bytes no HTTP client would send.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace vztest {

// True in the sanitizer builds, where the program's allocator is the sanitizer's own (it keeps
// freed memory in quarantine) and the sanitizer runtime needs descriptors of its own: tests of
// the memory the program gives back or of running out of descriptors are skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The program beside the running test or benchmark executable (build/vuderizide).
inline std::string ProgramPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "vuderizide")) return (dir / "vuderizide").string();
  }
  return "vuderizide";
}

// A TCP connection to 127.0.0.1:port for bytes no HTTP client would send; -1 on failure.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of text (errors ignored: the server may close first).
inline void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes the connection, or until nothing comes for
// `quiet` seconds.
inline std::string ReadToEnd(int fd, int quiet = 3) {
  timeval limit{.tv_sec = quiet, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends request on a new connection and returns the reply bytes. halfClose: end the sending
// side after the request, so that the server sees the end of an incomplete request at once;
// otherwise the connection stays open as a client's would, and the reply must come within a few
// seconds.
inline std::string RawRequest(int port, const std::string& request, bool halfClose = true) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

// Runs fn in a child process as user uid (with that group id too; the test must be root) and
// returns what fn returned, or "child failed" when the child could not switch or ended badly.
inline std::string RunAsUser(uid_t uid, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "child failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    const std::string out = fn();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(4);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "child failed";
}

class Program {
 public:
  // Starts the program with args; home is the folder used for HOME, XDG_CACHE_HOME
  // (home/cache) and XDG_CONFIG_HOME (home/config). prefix is put before the program (for
  // example {"unshare", "-n"}).
  // program: another build of the program to run instead (benchmarks compare two).
  Program(const std::vector<std::string>& args, const std::string& home,
          const std::vector<std::string>& prefix = {}, const std::string& program = ProgramPath()) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache",
                                    "XDG_CONFIG_HOME=" + home + "/config", "TMPDIR=" + home,
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* tz = getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until standard output holds text; true when it does.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
  }

  // The address of the "Web Engine URL:" line, or "" when it does not come in time.
  std::string URL(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string key = "Web Engine URL: ";
    if (!WaitForOutput(key, limit)) return "";
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return out_.find('\n', out_.find(key)) != std::string::npos; });
    size_t at = out_.find(key) + key.size();
    return out_.substr(at, out_.find('\n', at) - at);
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status (or 128 + signal), or nullopt when the program still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (status_) return status_;
    int st = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // All output is in once the pipes reach their end.
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return status_;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

}  // namespace vztest
