#include "server/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "server/reply.h"

namespace server {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// The path that path's chain of symbolic links ends at (path itself when it is no link); a link
// whose target is relative is read from the link's folder. Stops after 40 links. Only links of
// this process's user are followed: one that another user made would point the file's reads
// and writes at a file of their choosing. nullopt when the chain holds such a link.
std::optional<std::string> ownLinkTarget(std::string path) {
  for (int i = 0; i < 40; ++i) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (st.st_uid != geteuid()) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;
    target.resize(static_cast<size_t>(n));
    path = target[0] == '/' ? target : base::JoinPath(base::DirName(path), target);
  }
  return path;
}

}  // namespace

std::string privateTempFolder() { return base::JoinPath(tempDir(), "vuderizide-" + std::to_string(::geteuid())); }

namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback, else "".
std::string xdgDir(const char* var, const char* fallback) {
  std::string v = env(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return base::JoinPath(home, fallback);
}

// Says once per folder and reason that the program runs without its files: the settings file
// and the cache file share the folder, and a second line would say the same.
void warnNoPrivateFolder(const std::string& folder, const base::Error& why) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard lock(mu);
  if (!said.insert(folder + "\n" + why.message()).second) return;
  base::LogLine("Warning: no home folder, and no private folder in the temporary folder (" + why.message() +
                "): running without the settings file and the index cache file");
}

std::string programFile(const char* var, const char* fallback, const char* name) {
  std::string dir = xdgDir(var, fallback);
  if (!dir.empty()) return base::JoinPath(base::JoinPath(dir, "vuderizide"), name);
  // Without a home folder the files go to a folder of this user's own in the temporary folder,
  // which every user may write to: there, anyone could otherwise put a link or a file of theirs
  // at the names the program writes and reads (as root, over any file of the system).
  const std::string folder = privateTempFolder();
  if (base::Error err = base::MakePrivateFolder(folder)) {
    warnNoPrivateFolder(folder, err);
    return "";
  }
  return base::JoinPath(folder, name);
}

std::string quoted(const std::string& s) {
  std::string out = EncodeJSON(nlohmann::json(s));
  out.pop_back();  // the reply's trailing newline
  return out;
}

}  // namespace

std::string defaultCachePath() {
  return programFile("XDG_CACHE_HOME", ".cache", "index.bin");
}

std::string defaultSettingsPath() {
  return programFile("XDG_CONFIG_HOME", ".config", "settings.json");
}

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

AppSettings loadSettings(const std::string& path) {
  AppSettings s;
  const std::optional<std::string> file = path.empty() ? std::nullopt : ownLinkTarget(path);
  if (!file) return s;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return s;
  nlohmann::json j = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return s;
  // Each known key is taken when its value has the right type; others are passed over.
  auto flag = [&](const char* key, bool& field) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) field = it->get<bool>();
  };
  flag("hotkey_option_space", s.HotkeyOptionSpace);
  flag("launch_at_login", s.LaunchAtLogin);
  flag("content_indexing_enabled", s.ContentIndexingEnabled);
  flag("debug_logging", s.DebugLogging);
  if (auto it = j.find("content_indexed_dirs"); it != j.end() && it->is_array()) {
    std::vector<std::string> dirs;
    bool allStrings = true;
    for (const auto& e : *it) {
      if (!e.is_string()) {
        allStrings = false;
        break;
      }
      dirs.push_back(e.get<std::string>());
    }
    if (allStrings) s.ContentIndexedDirs = std::move(dirs);
  }
  if (auto it = j.find("content_max_file_size_kb"); it != j.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      // does not fit: left at 0
    } else {
      s.ContentMaxFileSizeKB = it->get<int64_t>();
    }
  }
  return s;
}

std::string encodeSettings(const AppSettings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"hotkey_option_space\": ";
  out += b(s.HotkeyOptionSpace);
  out += ",\n  \"launch_at_login\": ";
  out += b(s.LaunchAtLogin);
  out += ",\n  \"content_indexing_enabled\": ";
  out += b(s.ContentIndexingEnabled);
  out += ",\n  \"content_indexed_dirs\": ";
  if (!s.ContentIndexedDirs) {
    out += "null";
  } else if (s.ContentIndexedDirs->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < s.ContentIndexedDirs->size(); ++i) {
      out += "    ";
      out += quoted((*s.ContentIndexedDirs)[i]);
      if (i + 1 < s.ContentIndexedDirs->size()) out += ",";
      out += "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"content_max_file_size_kb\": ";
  out += std::to_string(s.ContentMaxFileSizeKB);
  out += ",\n  \"debug_logging\": ";
  out += b(s.DebugLogging);
  out += "\n}";
  return out;
}

namespace {

// A settings file that is there but holds no JSON object (damaged, or written by hand and
// mistyped) is moved to "PATH.bad" before a new file takes its place, so that what the user had
// can still be recovered. A file that cannot be read is left alone: it is not known to be damaged.
void keepDamagedFileAside(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  if (nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false).is_object()) return;
  const std::string aside = path + ".bad";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    base::LogLine("Warning: settings file " + path + " could not be read as settings and could not be kept aside: " +
                  base::Error::FromErrno(errno, "rename", path + " " + aside).message());
    return;
  }
  base::LogLine("Warning: settings file " + path + " could not be read as settings; kept aside as " + aside);
}

}  // namespace

base::Error saveSettings(const std::string& path, const AppSettings& s) {
  // A settings file kept elsewhere and linked here (with the user's other dotfiles) stays a
  // link: the file written is the one the links lead to, and it keeps its permission bits.
  // No settings file (no home folder and no private folder, said once at start): the change
  // holds for this run only, which is all there is to do.
  if (path.empty()) return {};
  const std::optional<std::string> target = ownLinkTarget(path);
  if (!target) return base::Error::New("settings file " + path + " leads through a link of another user");
  const std::string& file = *target;
  mode_t mode = 0644;
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto err = base::MakeDirs(base::DirName(file))) return err;
  base::RemoveStaleTempFiles(file);
  keepDamagedFileAside(file);
  // Written beside the old file and renamed over it: a failed save leaves the old file whole.
  return base::WriteFileAtomic(file, encodeSettings(s), mode);
}

}  // namespace server
