#include "server/routes_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "server/body_json.h"
#include "server/file_ops.h"
#include "server/reply.h"

namespace server {

namespace {

constexpr const char* kDefaultFolderName = "untitled folder";

bool hasSlashOrColon(std::string_view name) { return name.find_first_of("/:") != std::string_view::npos; }

// Any entry takes its name, a dangling link included.
bool exists(const std::string& path) {
  struct stat st {};
  return !hasNul(path) && lstat(path.c_str(), &st) == 0;
}

// After a failed stat of path: true (with st the link's own status) when path is a link whose
// target does not exist; errno is kept otherwise.
bool isDanglingLink(const std::string& path, struct stat& st) {
  const int saved = errno;
  if (saved == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  errno = saved;
  return false;
}

}  // namespace

void RenameRoutes::Rename(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }
  JsonBody body = JsonBody::Parse(req.body);
  std::string oldPath(base::TrimSpace(body.String("old_path")));
  std::string newName(base::TrimSpace(body.String("new_name")));
  if (body.err()) {
    Refuse(res, 400, body.err().message());
    return;
  }
  if (oldPath.empty() || oldPath == "/") {
    Refuse(res, 400, "Invalid source path");
    return;
  }
  if (newName.empty() || hasSlashOrColon(newName)) {
    Refuse(res, 400, "Invalid target filename (must not contain / or :)");
    return;
  }
  // The status follows links (a link to a folder is re-keyed as a folder); a link whose target
  // is gone is still an item, renamed as the link it is.
  struct stat st {};
  if (hasNul(oldPath) || (stat(oldPath.c_str(), &st) != 0 && !isDanglingLink(oldPath, st))) {
    int e = hasNul(oldPath) ? EINVAL : errno;
    Refuse(res, 404, "Source file not found: " + base::Error::FromErrno(e, "stat", oldPath).message());
    return;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  std::string newPath = base::JoinPath(base::DirName(oldPath), newName);
  auto reply = [&] {
    WriteJSON(res, nlohmann::json{{"new_name", newName}, {"new_path", newPath}, {"old_path", oldPath}, {"success", true}});
  };
  if (newPath == oldPath) {
    reply();
    return;
  }
  // The item is renamed within the folder that the new path names, through one descriptor of
  // that folder, and only when it is the item the old path leads to. Written with ".." after a
  // link ("here/link/../x.txt"), the old path leads into another folder than the one its text
  // names: that item is never moved out of its own folder.
  const std::string folder = base::DirName(oldPath);
  const std::string oldName(base::BaseName(oldPath));
  base::UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat named {}, inFolder {};
  if (!dir.valid() || lstat(oldPath.c_str(), &named) != 0 ||
      fstatat(dir.get(), oldName.c_str(), &inFolder, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != inFolder.st_dev ||
      named.st_ino != inFolder.st_ino) {
    Refuse(res, 400, "Invalid source path");
    return;
  }
  // A NUL would cut the new name short at the system: it names no item.
  struct stat taken {};
  if (!hasNul(newName) && fstatat(dir.get(), newName.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    Refuse(res, 409, "A file or folder named '" + newName + "' already exists in this location");
    return;
  }
  if (hasNul(newName) || renameNoReplaceAt(dir.get(), oldName.c_str(), dir.get(), newName.c_str()) != 0) {
    int e = hasNul(newName) ? EINVAL : errno;
    if (e == EEXIST) {
      Refuse(res, 409, "A file or folder named '" + newName + "' already exists in this location");
      return;
    }
    Refuse(res, 500, "Failed to rename: " + base::Error::FromErrno(e, "rename", oldPath + " " + newPath).message());
    return;
  }
  index_.Rename(oldPath, newPath, isDir);
  // The same item may also be indexed under its data-volume twin; only the index knows it.
  if (std::string oldTwin = dataVolumeTwin(oldPath); !oldTwin.empty()) {
    // Both paths lie in the same folder, so the new path has the matching twin.
    if (std::string newTwin = dataVolumeTwin(newPath); !newTwin.empty()) index_.Rename(oldTwin, newTwin, isDir);
  }
  reply();
}

void RenameRoutes::Mkdir(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }
  JsonBody body = JsonBody::Parse(req.body);
  const std::string target = body.Folder("target_dir");
  std::string name(base::TrimSpace(body.String("name")));
  if (body.err()) {
    Refuse(res, 400, body.err().message());
    return;
  }
  if (target.empty()) {
    Refuse(res, 400, "Target directory required");
    return;
  }
  if (name.empty()) name = kDefaultFolderName;
  if (hasSlashOrColon(name)) {
    Refuse(res, 400, "Folder name cannot contain '/' or ':'");
    return;
  }
  // The first candidate that cannot be read is the one tried; a reason other than absence then
  // surfaces as the creation failure instead of prolonging the search.
  std::string path = base::JoinPath(target, name);
  for (int n = 2; exists(path); ++n) path = base::JoinPath(target, name + " " + std::to_string(n));
  if (hasNul(path) || mkdir(path.c_str(), 0755) != 0) {
    int e = hasNul(path) ? EINVAL : errno;
    Refuse(res, 500, "Failed to create folder: " + base::Error::FromErrno(e, "mkdir", path).message());
    return;
  }
  WriteJSON(res, nlohmann::json{{"name", std::string(base::BaseName(path))}, {"path", path}, {"success", true}});
}

}  // namespace server
