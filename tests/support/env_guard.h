// Sets environment variables for the length of a test: EnvGuard saves one and puts it back (or
// removes it again) on destruction. Only while no other thread of the test program runs.
#pragma once

#include <stdlib.h>

#include <string>

namespace vztest {

// Saves an environment variable and puts it back on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace vztest
