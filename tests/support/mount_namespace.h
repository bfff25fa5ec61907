// Tests that mount file systems run in a private mount namespace of their own: the test starts
// a copy of its own program under `unshare -m --propagation private`, running only the named
// child tests, which mount and unmount there; nobody else sees those mounts, and they go with
// the copy, however it ends. The child tests run only in such a copy (InMountNamespaceChild()).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/wait.h"

namespace vztest {

inline constexpr const char* kMountNamespaceChildVar = "VZ_MOUNT_NAMESPACE_CHILD";
// The child's exit status when it cannot mount there (no right to, no tmpfs): the parent skips.
inline constexpr int kCannotMount = 77;

inline bool InMountNamespaceChild() { return std::getenv(kMountNamespaceChildVar) != nullptr; }

// Runs the tests that filter names in a copy of this program in a new, private mount
// namespace, its output going to this program's; returns its exit status, or -1 when it could
// not run or did not end within limit (it is then killed).
inline int RunInOwnMountNamespace(const std::string& filter, std::chrono::milliseconds limit = std::chrono::seconds(180)) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", self, "--gtest_filter=" + filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMountNamespaceChildVar) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vztest
