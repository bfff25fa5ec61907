#include "platform/processes.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/fd.h"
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
  base::UniqueFd proc = base::OpenFolder("/proc", /*followLast=*/true);
  if (!proc.valid()) return out;
  // A listing that fails part-way keeps the entries read before it.
  base::FolderNames listing;
  base::ReadFolderNames(proc.get(), listing);
  const pid_t self = getpid();
  for (const base::FolderNames::Item& it : listing.items) {
    std::string_view name = listing.name(it);
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(listing.cname(it), nullptr, 10));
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
  return out;
}

int KillProcessesRunningFrom(const std::string& folder, std::chrono::milliseconds waitBound) {
  int sent = 0;
  // The process descriptors of the signalled processes that have not ended yet.
  std::vector<base::UniqueFd> ending;
  for (pid_t pid : ProcessesRunningFrom(folder)) {
    // Through a process descriptor the signal reaches the process that was found, never one that
    // took its number after it ended, and the descriptor turns readable when that process ends.
    base::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (fd.valid()) {
      if (syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0) {
        ++sent;
        ending.push_back(std::move(fd));
      }
    } else if (errno != ESRCH && kill(pid, SIGKILL) == 0) {
      ++sent;
    }
  }
  // Wait until every signalled process has ended, at most waitBound.
  const auto deadline = std::chrono::steady_clock::now() + waitBound;
  std::vector<pollfd> polled;
  while (!ending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    polled.clear();
    for (const auto& fd : ending) polled.push_back({fd.get(), POLLIN, 0});
    int n = poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = ending.size(); i-- > 0;) {
      if (polled[i].revents != 0) ending.erase(ending.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  return sent;
}

}  // namespace platform
