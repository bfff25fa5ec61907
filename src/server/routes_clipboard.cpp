/*
 * Handles the three clipboard endpoints: File records a path list and cut flag in the
 * mutex-guarded clipboard and pushes them to the desktop hook, State reports contents(), and Paste
 * copies or moves sources into a target folder. Paste takes sources from the body, falls back to
 * contents() when none are given, collects each item's result into pasted, failed and errors, and
 * takes moved sources out of the index.
 */
#include "server/routes_clipboard.h"

#include <sys/stat.h>

#include <tuple>

#include "server/body_json.h"
#include "server/file_ops.h"
#include "server/reply.h"

namespace server {

void ClipboardRoutes::File(const Request& req, Reply& res) {
  SetAPIHeaders(res);
  JsonBody body = JsonBody::Parse(req.body);
  std::vector<std::string> list = body.Strings("paths");
  std::string path = body.String("path");
  bool isCut = body.Bool("is_cut");
  // A lone "path" is used only when "paths" gave nothing; when both are empty an empty list is
  // stored, which clears the clipboard.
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
  const auto [paths, isCut] = contents();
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
  // Body errors are checked once, after every field has been read.
  if (body.err()) {
    Refuse(res, 400, body.err().message());
    return;
  }
  if (target.empty()) {
    Refuse(res, 400, "Target directory required");
    return;
  }
  struct stat targetStatus {};
  if (auto err = statFolder(target, targetStatus)) {
    Refuse(res, 400, "Target directory is invalid: " + err.message());
    return;
  }
  // With no sources in the body, the clipboard's own cut flag replaces the request's.
  if (sources.empty()) std::tie(sources, isCut) = contents();
  if (sources.empty()) {
    Refuse(res, 400, "Clipboard has no files to paste");
    return;
  }

  std::vector<std::string> pasted, failed;
  // One {"path", "error"} per failed source, in the order of failed.
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& listed : sources) {
    if (listed.empty()) continue;
    PasteOutcome item = pasteItem(listed, target, targetStatus, isCut);
    if (!item.pasted) {
      failed.push_back(item.path);
      errors.push_back({{"path", item.path}, {"error", std::move(item.reason)}});
      continue;
    }
    pasted.push_back(item.path);
    // A non-empty movedFrom marks a move: the old path leaves the index both as an entry and as a
    // prefix.
    if (!item.movedFrom.empty()) {
      index_.Remove(item.movedFrom);
      index_.RemovePrefix(item.movedFrom);
    }
  }

  // After a partial cut the clipboard keeps its items, so the paste can be retried.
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

std::pair<std::vector<std::string>, bool> ClipboardRoutes::contents() {
  std::pair<std::vector<std::string>, bool> items{{}, false};
  if (desktop_.PasteboardReadFunc) items = desktop_.PasteboardReadFunc();
  // An empty desktop answer, or no read hook, falls back to the program's own list and flag.
  if (items.first.empty()) {
    std::lock_guard lock(mu_);
    items = {paths_, isCut_};
  }
  return items;
}

}  // namespace server
