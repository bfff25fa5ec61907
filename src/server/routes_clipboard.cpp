// The server's file clipboard and paste.
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/text.h"
#include "server/body_json.h"
#include "server/file_ops.h"
#include "server/reply.h"
#include "server/routes_clipboard.h"

namespace server {

namespace {

// True when the entry at path exists and its folder is the one folder describes (same device and
// inode, so another spelling of the same folder counts).
bool inFolder(const std::string& path, const struct stat& folder) {
  struct stat entry {}, parent {};
  std::string clean = base::CleanPath(path);
  return lstat(clean.c_str(), &entry) == 0 && stat(base::DirName(clean).c_str(), &parent) == 0 &&
         parent.st_dev == folder.st_dev && parent.st_ino == folder.st_ino;
}

// Why an item was not pasted, for the person who asked: the system's own words when the failure
// has an error number (the paths are already in the reply), else the whole message.
std::string reasonOf(const base::Error& err) {
  if (err.code() == 0) return err.message();
  char buf[256];
  return strerror_r(err.code(), buf, sizeof buf);
}

}  // namespace

void ClipboardRoutes::File(const Request& req, Reply& res) {
  SetAPIHeaders(res);
  JsonBody body = JsonBody::Parse(req.body);
  std::vector<std::string> list = body.Strings("paths");
  std::string path = body.String("path");
  bool isCut = body.Bool("is_cut");
  if (list.empty() && !path.empty()) list.push_back(path);
  {
    std::lock_guard lock(mu_);
    paths_ = list;
    isCut_ = isCut;
  }
  if (!list.empty() && desktop_.PasteboardFunc) desktop_.PasteboardFunc(list, isCut);
  WriteJSON(res, nlohmann::json{{"count", list.size()}, {"is_cut", isCut}, {"success", true}});
}

void ClipboardRoutes::State(const Request&, Reply& res) {
  SetAPIHeaders(res);
  std::vector<std::string> paths;
  bool isCut = false;
  if (desktop_.PasteboardReadFunc) std::tie(paths, isCut) = desktop_.PasteboardReadFunc();
  if (paths.empty()) {
    std::lock_guard lock(mu_);
    paths = paths_;
    isCut = isCut_;
  }
  WriteJSON(res, nlohmann::json{{"count", paths.size()},
                                {"has_files", !paths.empty()},
                                {"is_cut", isCut},
                                {"paths", nlohmann::json::array_t(paths.begin(), paths.end())}});
}

void ClipboardRoutes::Paste(const Request& req, Reply& res) {
  SetAPIHeaders(res);
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }
  JsonBody body = JsonBody::Parse(req.body);
  const std::string target = body.Folder("target_dir");
  std::vector<std::string> sources = body.Strings("paths");
  bool isCut = body.Bool("is_cut");
  if (body.err()) {
    Refuse(res, 400, body.err().message());
    return;
  }
  if (target.empty()) {
    Refuse(res, 400, "Target directory required");
    return;
  }
  struct stat st {};
  if (auto err = statFolder(target, st)) {
    Refuse(res, 400, "Target directory is invalid: " + err.message());
    return;
  }
  if (sources.empty() && desktop_.PasteboardReadFunc) std::tie(sources, isCut) = desktop_.PasteboardReadFunc();
  if (sources.empty()) {
    std::lock_guard lock(mu_);
    sources = paths_;
    isCut = isCut_;
  }
  if (sources.empty()) {
    Refuse(res, 400, "Clipboard has no files to paste");
    return;
  }

  std::vector<std::string> pasted, failed;
  // One {"path", "error"} per failed source, in the order of failed.
  nlohmann::json errors = nlohmann::json::array();
  auto fail = [&](const std::string& source, std::string reason) {
    failed.push_back(source);
    errors.push_back({{"path", source}, {"error", std::move(reason)}});
  };
  for (const auto& listed : sources) {
    if (listed.empty()) continue;
    // "link/" names the folder a link points to, and the system would move or copy that folder;
    // the item on the clipboard is the link itself.
    std::string source = listed;
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    // The system would read such a path up to its NUL and move or copy another item.
    if (hasNul(source)) {
      fail(source, "the path holds a NUL byte");
      continue;
    }
    // A cut item pasted into the folder that holds it is already where it is asked to go.
    if (isCut && inFolder(source, st)) {
      pasted.push_back(source);
      continue;
    }

    // Any entry takes a name, a dangling link included: it is never written through or replaced.
    std::string destination = base::JoinPath(target, base::BaseName(source));
    struct stat dst {};
    if (lstat(destination.c_str(), &dst) == 0) destination = getUniquePastePath(target, base::BaseName(source));

    // A folder pasted into itself or below itself would be met again by its own copy's walk.
    struct stat src {};
    if (lstat(source.c_str(), &src) == 0 && S_ISDIR(src.st_mode) && isSameOrBelow(target, source)) {
      fail(source, "a folder cannot be pasted into itself");
      continue;
    }

    // A copy that fails part-way is taken away again: a failed item leaves nothing behind.
    if (!isCut) {
      if (auto err = copyRecursive(source, destination)) fail(source, reasonOf(err));
      else pasted.push_back(destination);
      continue;
    }
    if (renameNoReplace(source, destination) != 0) {
      // Something was made at the destination meanwhile: it is never replaced.
      if (errno == EEXIST) {
        fail(source, reasonOf(base::Error::FromErrno(EEXIST, "rename", destination)));
        continue;
      }
      // Another volume (or any other refusal): copy, and remove the source only when the copy is
      // whole. Entries the copy had to skip (pipes, sockets, devices) would be lost with the
      // source, so such a move keeps its source, takes its copy away and counts as failed.
      if (auto err = copyRecursive(source, destination, /*whole=*/true)) {
        fail(source, reasonOf(err));
        continue;
      }
      // A source that cannot be removed leaves the item in two places: the move failed, and the
      // copy stays so that nothing is lost. What could not be removed stays in the index; the
      // watcher takes out what did go.
      if (auto err = removeAll(source)) {
        fail(source, "copied, but the original could not be removed: " + reasonOf(err));
        continue;
      }
    }
    pasted.push_back(destination);
    index_.Remove(source);
    index_.RemovePrefix(source);
  }

  if (isCut && failed.empty()) {
    std::lock_guard lock(mu_);
    paths_.clear();
    isCut_ = false;
  }
  // "errors" is there only when something failed, so a clean paste answers as it always has.
  nlohmann::json reply{{"failed", ListOrNull(failed)},
                       {"is_cut", isCut},
                       {"pasted", ListOrNull(pasted)},
                       {"success", failed.empty()}};
  if (!failed.empty()) reply["errors"] = std::move(errors);
  WriteJSON(res, reply);
}

}  // namespace server
