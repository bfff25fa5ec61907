#include "platform/processes.h"

#include <string>

#include "base/text.h"
#include "platform/process.h"

namespace platform {

namespace {

// pgrep answers with status 0 and at least one process id when something matched.
bool pgrep(const char* mode, std::string_view text) {
  auto r = Run({"pgrep", mode, "--", QuoteRegex(text)}, {.captureOutput = true, .quiet = true});
  return r.ok() && r.value.exitCode == 0 && !base::TrimSpace(r.value.output).empty();
}

void pkill(const char* mode, std::string_view text) {
  (void)Run({"pkill", "-9", mode, "--", QuoteRegex(text)}, {.quiet = true});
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

bool CommandLineMatches(std::string_view text) { return pgrep("-f", text); }
bool ProcessNamed(std::string_view name) { return pgrep("-x", name); }
void KillCommandLine(std::string_view text) { pkill("-f", text); }
void KillProcessNamed(std::string_view name) { pkill("-x", name); }

}  // namespace platform
