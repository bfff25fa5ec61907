#include "platform/processes.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "base/paths.h"

namespace platform {

namespace {

// The kernel's mark on the exe link of a program whose file is gone.
constexpr std::string_view kDeletedMark = " (deleted)";

bool inside(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The forms folder may take in an exe link: as written (made absolute and cleaned), and with the
// links of the folders above it resolved (the kernel reports executables by resolved paths). Its
// own last element is never resolved: when it is a link, deleting it leaves what it points to
// (and what runs from there) alone, so it must not name those processes.
std::vector<std::string> folderForms(const std::string& folder) {
  std::vector<std::string> forms;
  if (folder.empty() || folder.find('\0') != std::string::npos) return forms;
  std::string abs = folder;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return forms;
    abs = base::JoinPath(cwd, abs);
  }
  forms.push_back(base::CleanPath(abs));
  if (forms[0] == "/") return forms;
  char parent[PATH_MAX];
  if (realpath(base::DirName(forms[0]).c_str(), parent)) {
    std::string resolved = base::JoinPath(parent, base::BaseName(forms[0]));
    if (resolved != forms[0]) forms.push_back(std::move(resolved));
  }
  return forms;
}

}  // namespace

std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
  std::vector<pid_t> out;
  const std::vector<std::string> forms = folderForms(folder);
  if (forms.empty()) return out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const pid_t self = getpid();
  while (dirent* d = readdir(proc)) {
    std::string_view name = d->d_name;
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
    if (pid <= 0 || pid == self) continue;
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::string(name) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;  // kernel threads, other users, gone
    std::string_view exe(buf, static_cast<size_t>(n));
    if (exe.ends_with(kDeletedMark)) exe.remove_suffix(kDeletedMark.size());
    for (const auto& f : forms) {
      if (inside(exe, f)) {
        out.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return out;
}

int KillProcessesRunningFrom(const std::string& folder) {
  int sent = 0;
  for (pid_t pid : ProcessesRunningFrom(folder))
    if (kill(pid, SIGKILL) == 0) ++sent;
  return sent;
}

}  // namespace platform
