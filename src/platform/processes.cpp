#include "platform/processes.h"

#include <string>
#include <utility>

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
// can never succeed, and one of exactly 15 bytes would also match every longer name cut to it.
// Such names are looked for as the last element of the program path that begins the process's
// argument list.
constexpr size_t kKeptProcessName = 15;

std::pair<const char*, std::string> namePattern(std::string_view name) {
  if (name.size() < kKeptProcessName) return {"-x", QuoteRegex(name)};
  return {"-f", "^([^ ]*/)?" + QuoteRegex(name) + "( |$)"};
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
  auto [mode, pattern] = namePattern(name);
  return pgrep(mode, pattern);
}
void KillCommandLine(std::string_view text) { pkill("-f", QuoteRegex(text)); }
void KillProcessNamed(std::string_view name) {
  auto [mode, pattern] = namePattern(name);
  pkill(mode, pattern);
}

}  // namespace platform
