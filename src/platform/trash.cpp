#include "platform/trash.h"

#include <gio/gio.h>

namespace platform {

base::Error MoveToTrash(const std::string& path) {
  // An empty path would name the working folder.
  if (path.empty()) return base::Error::New("trash: empty path");
  // GIO reads the path up to its first NUL, which would name another item.
  if (path.find('\0') != std::string::npos) return base::Error::New("trash " + path + ": invalid argument");
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  bool ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return {};
  base::Error e = base::Error::New("trash " + path + ": " + (err ? err->message : "failed"));
  if (err) g_error_free(err);
  return e;
}

std::string HomeTrashFolder() {
  // The folder GIO itself trashes into: its user data folder, read once per process like GIO does.
  const char* data = g_get_user_data_dir();
  return data && *data ? std::string(data) + "/Trash" : std::string();
}

}  // namespace platform
