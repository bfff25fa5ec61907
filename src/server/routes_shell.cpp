// Shell action routes: open, reveal, terminal, folder choice, web address, share.
#include <sys/stat.h>

#include "base/log.h"
#include "base/paths.h"
#include "platform/desktop.h"
#include "server/body_json.h"
#include "server/reply.h"
#include "server/routes_shell.h"

namespace server {

namespace {

// The folder a terminal opens in: the path when it is a folder, the folder holding it when it is
// something else; for a path that cannot be read, its parent when its last element has a dot
// (it looks like a file), else the path itself.
std::string terminalFolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? path : base::DirName(path);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  return last.find('.') != std::string_view::npos ? base::DirName(path) : path;
}

// open, reveal and open-url answer success whatever happens to the desktop action (the page has
// nothing to show for it); a start that failed is still written to the log, so it is not lost.
void logStartFailure(std::string_view action, const std::string& target, const base::Error& err) {
  if (err) base::LogLine("Warning: failed to " + std::string(action) + " " + target + ": " + err.message());
}

}  // namespace

void ShellRoutes::Open(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  std::string path = JsonBody::Parse(req.body).String("path");
  if (!path.empty()) logStartFailure("open", path, platform::OpenWithDefault(path));
  WriteJSON(res, nlohmann::json{{"success", true}});
}

void ShellRoutes::Reveal(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  std::string path = JsonBody::Parse(req.body).String("path");
  if (!path.empty()) logStartFailure("reveal", path, platform::RevealItem(path));
  WriteJSON(res, nlohmann::json{{"success", true}});
}

void ShellRoutes::OpenURL(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  std::string url = JsonBody::Parse(req.body).String("url");
  if (base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://"))
    logStartFailure("open", url, platform::OpenWithDefault(url));
  WriteJSON(res, nlohmann::json{{"success", true}});
}

void ShellRoutes::Terminal(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  const std::string path = JsonBody::Parse(req.body).Folder("path");
  if (path.empty()) {
    WriteJSON(res, nlohmann::json{{"success", false}, {"error", "path is required"}});
    return;
  }
  std::string folder = terminalFolder(path);
  if (auto err = platform::OpenTerminal(folder)) {
    WriteJSON(res, nlohmann::json{{"success", false}, {"error", err.message()}});
    return;
  }
  WriteJSON(res, nlohmann::json{{"success", true}, {"dir", folder}});
}

void ShellRoutes::SelectFolder(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  // "window" tells the page whether a picker could be shown at all (the program's window supplies
  // it), so an empty choice can be told apart from a program that has no window.
  const bool window = static_cast<bool>(desktop_.FolderPicker);
  std::string folder = window ? desktop_.FolderPicker() : std::string();
  if (folder.empty()) {
    WriteJSON(res, nlohmann::json{{"success", false}, {"selected", ""}, {"window", window}});
    return;
  }
  if (req.Query("set_root") == "true") startRoot_(folder, false);
  WriteJSON(res, nlohmann::json{{"success", true}, {"selected", folder}, {"window", window}});
}

void ShellRoutes::Share(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  if (req.method != "POST") {
    Refuse(res, 405, "Method not allowed");
    return;
  }
  JsonBody body = JsonBody::Parse(req.body);
  std::vector<std::string> list = body.Strings("paths");
  std::string path = body.String("path");
  if (list.empty() && !path.empty()) list.push_back(path);
  if (list.empty()) {
    Refuse(res, 400, "No file path provided");
    return;
  }
  // "window" tells the page whether a share picker is shown: without the program's window nothing is.
  const bool window = static_cast<bool>(desktop_.ShareFunc);
  if (window) desktop_.ShareFunc(list);
  WriteJSON(res, nlohmann::json{{"success", true}, {"paths", list}, {"window", window}});
}

}  // namespace server
