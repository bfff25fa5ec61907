// A fresh folder below the system temporary folder for the length of a test or benchmark, removed
// with everything in it. Folders a test made unreadable are opened again before the removal.
// Used by tests and benchmarks alike, so it does not depend on GoogleTest: when no folder can be
// made, it prints why and ends the program.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace vztest {

class TempDir {
 public:
  // prefix names the folder (prefix-XXXXXX) so that a left-over one says which test made it;
  // parent is where it is made (another file system, a test's private world).
  explicit TempDir(std::string_view prefix = "vz-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    // The canonical path, so that paths the program reports (resolved) compare equal to ours.
    std::error_code ec;
    auto real = std::filesystem::canonical(tmpl, ec);
    path_ = ec ? tmpl : real.string();
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace vztest
