#include "platform/processes.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/process.h"

namespace platform {

namespace {

// pgrep answers with status 0 and at least one process id when something matched.
bool pgrep(const char* mode, const std::string& pattern) {
  auto r = Run({"pgrep", mode, "--", pattern}, {.captureOutput = true, .quiet = true});
  return r.ok() && r.value.exitCode == 0 && !base::TrimSpace(r.value.output).empty();
}

void pkill(const char* mode, const std::string& pattern) {
  (void)Run({"pkill", "-9", mode, "--", pattern}, {.quiet = true});
}

// The kernel keeps only the first 15 bytes of a process name: an exact match of a longer name
// can never succeed, and one of exactly 15 bytes also matches every longer name cut to it. For
// such names pgrep finds the processes by the kept bytes, and each is then checked by the last
// element of its program path (its first argument, or the executable it runs).
constexpr size_t kKeptProcessName = 15;

bool programNamed(pid_t pid, std::string_view name) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  if (base::BaseName(first) == name) return true;
  char exe[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe);
  return n > 0 && base::BaseName(std::string_view(exe, static_cast<size_t>(n))) == name;
}

std::vector<pid_t> processesWithLongName(std::string_view name) {
  std::vector<pid_t> out;
  auto r = Run({"pgrep", "-x", "--", QuoteRegex(name.substr(0, kKeptProcessName))},
               {.captureOutput = true, .quiet = true});
  if (!r.ok() || r.value.exitCode != 0) return out;
  std::istringstream ids(r.value.output);
  for (pid_t pid; ids >> pid;)
    if (programNamed(pid, name)) out.push_back(pid);
  return out;
}

}  // namespace

std::string QuoteRegex(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '.': case '[': case ']': case '\\': case '(': case ')': case '*': case '+':
      case '?': case '{': case '}': case '|': case '^': case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

bool CommandLineMatches(std::string_view text) { return pgrep("-f", QuoteRegex(text)); }
bool ProcessNamed(std::string_view name) {
  if (name.size() < kKeptProcessName) return pgrep("-x", QuoteRegex(name));
  return !processesWithLongName(name).empty();
}
void KillCommandLine(std::string_view text) { pkill("-f", QuoteRegex(text)); }
void KillProcessNamed(std::string_view name) {
  if (name.size() < kKeptProcessName) return pkill("-x", QuoteRegex(name));
  for (pid_t pid : processesWithLongName(name)) kill(pid, SIGKILL);
}

}  // namespace platform
