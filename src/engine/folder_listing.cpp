#include "engine/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace engine {

std::vector<FolderEntry> ListFolder(const std::string& dir) {
  std::vector<FolderEntry> out;
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return out;
  while (dirent* e = ::readdir(dp)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(dp), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(dp);
  return out;
}

}  // namespace engine
