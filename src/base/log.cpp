#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace base {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// "YYYY/MM/DD HH:MM:SS " in the local time zone.
std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void LogLine(std::string_view line) {
  std::string out = timePrefix();
  out.append(line);
  out.push_back('\n');
  // One write per line under a lock: standard error is unbuffered and shared by every thread.
  std::lock_guard lock(logMutex());
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ConsoleLine(std::string_view line) {
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace base
