// Child processes: every tool the program starts goes through here.
//
// A tool is found by name in the folders of PATH (a name holding "/" is used as it is), started
// with posix_spawnp and an argument vector (never a shell), with the null device as standard
// input, inheriting the environment and the working folder unless one is given. StartDetached
// does not wait: one task of this module's own task group (base::TaskGroup), stopped and joined
// at program exit, reaps each such child once it ends, so that no zombie is left. Run waits for
// the child and can capture its standard output. All functions are safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct RunResult {
  int exitCode = -1;   // exit status, or 128 + signal number when killed by a signal
  std::string output;  // standard output, when captured
};

struct SpawnOptions {
  std::string workdir;         // empty: inherit
  bool captureOutput = false;  // Run only: collect standard output
  bool quiet = false;          // send standard output and error to the null device
};

// Starts argv and returns once it runs. The error reads like "exec: \"name\": ...".
base::Error StartDetached(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// Runs argv to its end.
base::Result<RunResult> Run(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// True when name is found as an executable in PATH (or is an executable path).
bool FindInPath(const std::string& name, std::string* resolved = nullptr);

}  // namespace platform
