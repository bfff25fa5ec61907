#include "server/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "platform/process.h"

namespace server {

namespace {

constexpr const char* kUnitName = "vuderizide.service";
constexpr const char* kFallbackProgram = "/usr/local/bin/vuderizide";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One systemctl call for the user's service manager, awaited; its outcome does not matter to the
// caller, and its output is not the program's to show.
void systemctl(std::vector<std::string> args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  for (auto& a : args) argv.push_back(std::move(a));
  (void)platform::Run(argv, {.quiet = true});
}

}  // namespace

std::string defaultLaunchAgentPath() {
  const std::string home = env("HOME");
  if (home.empty()) return "";
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = base::JoinPath(home, ".config");
  return base::JoinPath(config, std::string("systemd/user/") + kUnitName);
}

bool IsLaunchAtLoginEnabled() {
  const std::string path = defaultLaunchAgentPath();
  if (path.empty()) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string launchProgramPath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return kFallbackProgram;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // may have been cut short: try again with more room
  }
  return programPathFromExeLink(buf);
}

std::string programPathFromExeLink(std::string_view link) {
  if (link.empty() || link[0] != '/') return kFallbackProgram;
  std::string path(link);
  // The kernel marks the link of an executable whose file was unlinked or replaced while it runs;
  // the unit must name the path the program is installed under, not the mark.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  if (path.ends_with(kDeleted) && path.size() > kDeleted.size() + 1 && stat(path.c_str(), &st) != 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string quoteUnitProgram(std::string_view program) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(program.size() + 8);
  out.push_back('"');
  for (unsigned char c : program) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '%') {
      out += "%%";
    } else if (c < 0x20 || c == 0x7f) {
      // A raw line feed would end the ExecStart line and turn the rest of the path into
      // directives of its own.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string launchAgentText(std::string_view program) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=VudeRizide file search\n";
  t += "After=graphical-session.target\n";
  t += "PartOf=graphical-session.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "ExecStart=" + quoteUnitProgram(program) + " -background\n";
  t += "Restart=always\n";
  t += "RestartSec=1\n";
  t += "StandardOutput=append:/tmp/vuderizide.log\n";
  t += "StandardError=append:/tmp/vuderizide.err\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=graphical-session.target\n";
  return t;
}

base::Error SetLaunchAtLogin(bool enabled) {
  const std::string path = defaultLaunchAgentPath();
  if (path.empty()) return base::Error::New("user home directory not found");

  // Disabling only drops the login hook: the running program is never stopped.
  systemctl({"disable", kUnitName});

  if (!enabled) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Error::FromErrno(errno, "remove", path);
    return {};
  }

  const std::string program = launchProgramPath();
  if (auto err = base::MakeDirs(base::DirName(path))) return err;
  if (auto err = base::WriteFileInPlace(path, launchAgentText(program), 0644)) return err;
  // Enabling without --now: the service starts at the next login, never a second copy now.
  systemctl({"daemon-reload"});
  systemctl({"enable", kUnitName});
  return {};
}

}  // namespace server
