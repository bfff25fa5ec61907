#include "server/routes_delete.h"

#include "base/home.h"
#include "base/paths.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "server/body_json.h"
#include "server/file_ops.h"
#include "server/reply.h"
#include "server/running_apps.h"

namespace server {

namespace {

// True for the home folder, the Trash and every folder that holds either. The Trash cannot take
// them (they would end up inside themselves), and removing them for good would erase the user's
// files or everything in the Trash at one click.
bool neverRemovedForGood(const std::string& path) {
  return isFolderOrHolds(path, base::HomeDir()) || isFolderOrHolds(path, platform::HomeTrashFolder());
}

// The Trash first; when that fails, the item is removed for good (a running bundle is ended
// first, since its files may be busy), and "/bin/rm -rf" is the last resort. The home folder,
// the Trash and the folders holding them are only ever moved to the Trash.
bool removeItem(const std::string& path, bool killRunning) {
  const bool bundle = base::HasSuffix(path, ".app");
  if (killRunning && bundle) forceQuitApp(path);
  if (platform::MoveToTrash(path).ok()) return true;
  if (neverRemovedForGood(path)) return false;
  if (bundle) forceQuitApp(path);
  if (removeAll(path).ok()) return true;
  // "--": a path that begins with "-" is an operand, never an option.
  auto rm = platform::Run({"/bin/rm", "-rf", "--", path}, {.quiet = true});
  return rm.ok() && rm.value.exitCode == 0;
}

}  // namespace

void DeleteRoutes::CheckRunning(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  std::vector<std::string> running;
  for (const auto& path : JsonBody::Parse(req.body).Strings("paths"))
    if (isAppRunning(path)) running.push_back(path);
  WriteJSON(res, nlohmann::json{{"has_running", !running.empty()}, {"running", ListOrNull(running)}});
}

void DeleteRoutes::Delete(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  JsonBody body = JsonBody::Parse(req.body);
  std::vector<std::string> paths = body.Strings("paths");
  bool killRunning = body.Bool("kill_running");
  if (body.err()) {
    Refuse(res, 400, body.err().message());
    return;
  }
  std::vector<std::string> deleted, failed;
  for (const auto& path : paths) {
    // A path ending in "." or ".." names a folder only once resolved: the Trash would take that
    // folder while the index knows it by another name, and the permanent removal refuses it.
    if (emptyOrRootPath(path) || endsInDotElement(path) || !removeItem(path, killRunning)) {
      failed.push_back(path);
      continue;
    }
    index_.Remove(path);
    index_.RemovePrefix(path);
    if (std::string twin = dataVolumeTwin(path); !twin.empty()) {
      index_.Remove(twin);
      index_.RemovePrefix(twin);
    }
    deleted.push_back(path);
  }
  WriteJSON(res, nlohmann::json{{"deleted", ListOrNull(deleted)},
                                {"failed", ListOrNull(failed)},
                                {"success", failed.empty()}});
}

}  // namespace server
