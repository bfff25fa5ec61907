// Small file helpers for tests and benchmarks: write, append, read, touch, make folders. Each
// makes the missing parent folders itself, so a test can name any path below its temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vztest {

// The path the open descriptor fd names now (empty when it cannot be read), for hooks that
// watch what a program under test reads or writes.
inline std::string PathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Makes path and its missing parents; returns path.
inline std::string MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

inline void MakeParent(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent.string());
}

// Replaces the file's contents with text (an existing file keeps its mode).
inline void WriteFile(const std::string& path, std::string_view text) {
  MakeParent(path);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Replaces the file's contents with text and sets its mode (0755 for a script).
inline void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  WriteFile(path, text);
  ::chmod(path.c_str(), mode);
}

// Adds text at the end of the file (made when missing).
inline void AppendFile(const std::string& path, std::string_view text) {
  MakeParent(path);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The file's contents; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes an empty file when missing (an existing one keeps its contents). One open call when the
// folder exists, so that benchmarks can time what follows it.
inline void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    MakeParent(path);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace vztest
