// The synthetic file tree of the benchmarks: a realistic shape (a /usr-like part, two home folders
// with documents, projects holding node_modules and Python site-packages, caches with long
// hexadecimal names; 7% folders, depths 3 to 11, common names, mixed extensions and case), the
// same for a given size on every run and machine. TreeGen makes the list of entries; makeRecord
// turns an entry into the record a scan would make (sizes and times derived from its position);
// writeTree makes the tree on disk (empty files).
//
// search_bench keeps trees, path lists and plocate databases made from it between runs, stamped
// with a hash of every path: a change of the default tree makes them all again.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/store/record.h"

namespace benchdata {

inline uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}


inline const char* const kDirNames[] = {
    "src", "lib", "include", "docs", "test", "tests", "build", "assets", "images", "img", "icons", "share",
    "bin", "etc", "config", ".config", ".cache", "node_modules", "vendor", "dist", "out", "tmp", "data",
    "locale", "LC_MESSAGES", "man", "man1", "python3", "site-packages", "__pycache__", "dist-packages",
    "resources", "res", "drawable", "values", "fonts", "themes", "hicolor", "48x48", "scalable", "apps",
    "Documents", "Downloads", "Pictures", "Music", "Videos", "Desktop", "Projects", "Library", "Photos",
    "Application Support", "Caches", "Preferences", "Work", "Personal", "Invoices", "Archive", "Backup",
    "2019", "2020", "2021", "2022", "2023", "2024", "Q1", "Q2", "Q3", "Q4", "old", "misc", "notes",
    "internal", "common", "core", "utils", "util", "api", "server", "client", "web", "static", "templates",
    "components", "modules", "plugins", "extensions", "examples", "samples", "scripts", "tools", "cmake",
    "third_party", "external", "x86_64-linux-gnu", "org.gnome.Settings", "firefox", "profiles", "storage",
    "default", "cache2", "entries", "gnome-shell", "applications", "containers", "typescript", "@types",
    "lodash", "webpack", "babel-runtime", "helpers", "Screenshots", "Holidays", "models", "views",
    "controllers", "migrations", "fixtures", "logs", "js", "css", "html", "json",
};

inline const char* const kPackages[] = {
    "lodash", "react", "react-dom", "@babel", "core-js", "webpack", "eslint", "typescript", "rxjs", "chalk",
    "debug", "semver", "glob", "minimatch", "yargs", "commander", "axios", "express", "moment", "uuid",
    "numpy", "pandas", "requests", "urllib3", "setuptools", "pip", "six", "certifi", "idna", "charset_normalizer",
    "jinja2", "markupsafe", "pytz", "dateutil", "yaml", "attrs", "pluggy", "pytest", "matplotlib", "scipy",
};

inline const char* const kWords[] = {
    "main", "index", "util", "config", "readme", "setup", "test", "helper", "parser", "reader", "writer",
    "client", "server", "model", "view", "list", "table", "image", "photo", "screen", "shot", "report",
    "budget", "notes", "draft", "final", "letter", "resume", "invoice", "summary", "data", "export",
    "backup", "module", "string", "buffer", "stream", "thread", "window", "button", "layout", "theme",
    "font", "icon", "logo", "banner", "track", "song", "album", "movie", "clip", "scan", "contract",
    "manual", "guide", "spec", "plan", "meeting", "agenda", "slides", "chart", "graph", "sheet", "record",
};

// Words with letters beyond ASCII, lower case and capitalised.
inline const char* const kAccented[][2] = {
    {"übersicht", "Übersicht"}, {"résumé", "Résumé"}, {"café", "Café"}, {"größe", "Größe"},
    {"élève", "Élève"}, {"ñandú", "Ñandú"}, {"øresund", "Øresund"}, {"ελλάδα", "Ελλάδα"},
};

struct ExtWeight {
  const char* ext;
  int weight;
};
inline const ExtWeight kExts[] = {
    {".c", 40},   {".h", 50},    {".cpp", 25},  {".py", 40},  {".pyc", 30}, {".js", 60},   {".ts", 20},
    {".json", 25}, {".md", 15},  {".txt", 20},  {".html", 15}, {".css", 10}, {".png", 60},  {".jpg", 25},
    {".JPG", 10}, {".svg", 25},  {".pdf", 10},  {".docx", 6},  {".xlsx", 4}, {".mp3", 8},   {".mp4", 3},
    {".so", 15},  {".o", 15},    {".gz", 8},    {".zip", 4},   {".go", 10},  {".rs", 8},    {".java", 10},
    {".class", 10}, {".xml", 15}, {".yml", 6},  {".log", 8},   {".sh", 6},   {".mo", 12},   {".ttf", 4},
    {".plist", 6}, {".strings", 6}, {"", 25},
};

struct Entry {
  std::string path;
  bool dir;
};

// The tree below root: a /usr-like part, two home folders with documents, projects holding
// node_modules and Python site-packages, caches with long hexadecimal names, and two folders of a
// known size for the folder removal and rename figures. Folders come before their contents.
struct Tree {
  std::string root;
  std::vector<Entry> entries;
  std::string removeDir;   // a folder with removeCount entries below it
  std::string renameDir;   // a folder with renameCount entries below it
  size_t removeCount = 0, renameCount = 0;
};

class TreeGen {
 public:
  // nonAscii: about one word in sixteen is one with letters beyond ASCII (a different tree).
  TreeGen(std::string root, size_t n, bool nonAscii = false) : rng_(12345 + n), n_(n), nonAscii_(nonAscii) {
    for (const auto& e : kExts) totalWeight_ += e.weight;
    t_.root = std::move(root);
    t_.entries.reserve(n);
  }

  Tree Generate() {
    add(t_.root, true);
    for (const char* d : {"/usr", "/usr/share", "/usr/lib", "/usr/include", "/usr/lib/python3",
                          "/usr/lib/python3/dist-packages", "/usr/share/icons", "/usr/share/locale",
                          "/usr/share/doc", "/opt", "/var", "/var/lib", "/home", "/home/alice", "/home/bob"}) {
      folder(t_.root + d, 2);
    }
    for (const char* home : {"/home/alice", "/home/bob"}) {
      for (const char* d : {"/Documents", "/Pictures", "/Downloads", "/Music", "/Projects", "/.cache", "/.config",
                            "/.local", "/.local/lib", "/.local/lib/python3.11", "/.local/lib/python3.11/site-packages"}) {
        folder(t_.root + home + d, 3);
      }
    }
    // The two folders of known size first, so that no random file lands in them.
    t_.removeCount = std::min<size_t>(10000, n_ / 20);
    t_.renameCount = std::min<size_t>(50000, n_ / 10);
    t_.removeDir = t_.root + "/home/bob/Projects/webapp/node_modules";
    t_.renameDir = t_.root + "/home/alice/Projects/monorepo";
    add(t_.root + "/home/bob/Projects/webapp", true);
    add(t_.removeDir, true);
    packages(t_.removeDir, t_.removeCount);
    add(t_.renameDir, true);
    packages(t_.renameDir, t_.renameCount);

    // Random folders, about 7% of all entries, then files below them.
    const size_t nDirs = n_ * 7 / 100;
    while (dirs_ < nDirs) {
      int d = pickDepth();
      while (byDepth_[d - 1].empty()) --d;
      const std::string& parent = byDepth_[d - 1][rng_() % byDepth_[d - 1].size()];
      std::string name;
      if (parent.ends_with("node_modules") || parent.ends_with("-packages")) {
        name = kPackages[rng_() % std::size(kPackages)];
        if (rng_() % 3 == 0) name += "-" + word(false);
      } else if (rng_() % 3 == 0) {
        name = word(rng_() % 3 == 0) + (rng_() % 2 ? "-" + std::to_string(rng_() % 100) : "");
        if (rng_() % 2) name += (rng_() % 2 ? " " : "_") + word(false);
      } else {
        name = kDirNames[rng_() % std::size(kDirNames)];
      }
      folder(parent + "/" + name, d);
    }
    while (t_.entries.size() < n_) {
      int d = pickDepth();
      if (byDepth_[d].empty()) continue;
      add(byDepth_[d][rng_() % byDepth_[d].size()] + "/" + fileName(), false);
    }
    return std::move(t_);
  }

 private:
  bool add(std::string path, bool dir) {
    if (t_.entries.size() >= n_) return false;
    t_.entries.push_back({std::move(path), dir});
    // Views into entries, which never reallocates (room for n_ was reserved).
    if (seen_.insert(t_.entries.back().path).second) {
      dirs_ += dir;
      return true;
    }
    t_.entries.pop_back();
    return false;
  }

  void folder(std::string path, int depth) {
    if (add(path, true) && depth < 12) byDepth_[depth].push_back(std::move(path));
  }

  // count entries below base, shaped like installed packages: a folder per package holding a
  // few folders and files of its own.
  void packages(const std::string& base, size_t count) {
    const size_t end = t_.entries.size() + count;
    for (int p = 0; t_.entries.size() < end; ++p) {
      std::string pkg = base + "/" + kPackages[p % std::size(kPackages)] + "-" + std::to_string(p);
      add(pkg, true);
      for (const char* f : {"/package.json", "/README.md", "/LICENSE"}) {
        if (t_.entries.size() < end) add(pkg + f, false);
      }
      for (const char* sub : {"/lib", "/dist"}) {
        if (t_.entries.size() >= end) break;
        add(pkg + sub, true);
        for (int i = 0; i < 8 && t_.entries.size() < end; ++i) add(pkg + sub + "/" + word(false) + std::to_string(i) + ".js", false);
      }
    }
  }

  int pickDepth() {
    // How often a folder (or a file's folder) sits at depth 3 to 11 below the root.
    static const int weight[12] = {0, 0, 0, 2, 4, 7, 9, 11, 12, 11, 9, 8};
    int r = static_cast<int>(rng_() % 73);
    for (int d = 3; d < 12; ++d) {
      if ((r -= weight[d]) < 0) return d;
    }
    return 11;
  }

  std::string word(bool capital) {
    if (nonAscii_ && rng_() % 16 == 0) return kAccented[rng_() % std::size(kAccented)][capital];
    std::string w = kWords[rng_() % std::size(kWords)];
    if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  const char* ext() {
    int r = static_cast<int>(rng_() % totalWeight_);
    for (const auto& e : kExts) {
      if ((r -= e.weight) < 0) return e.ext;
    }
    return "";
  }

  std::string fileName() {
    switch (rng_() % 12) {
      case 10: {
        // Cache entries and content-addressed files: long hexadecimal names.
        std::string h;
        for (int i = 0; i < 40; ++i) h += "0123456789ABCDEF"[rng_() % 16];
        return h;
      }
      case 11:
        return "Screenshot " + std::to_string(2018 + rng_() % 7) + "-0" + std::to_string(1 + rng_() % 9) + "-1" +
               std::to_string(rng_() % 10) + " at " + std::to_string(10 + rng_() % 12) + "." +
               std::to_string(10 + rng_() % 50) + "." + std::to_string(10 + rng_() % 50) + ".png";
      case 0:
        return "IMG_" + std::to_string(1000 + rng_() % 9000) + (rng_() % 2 ? ".JPG" : ".jpg");
      case 1:
        return word(true) + word(true) + ext();  // CamelCase
      case 2:
        return word(true) + " " + std::to_string(2015 + rng_() % 10) + " " + word(false) + ext();
      case 3:
        return word(false) + "-" + std::to_string(rng_() % 1000) + ext();
      default:
        return word(false) + (rng_() % 2 ? "_" + word(false) : "") + ext();
    }
  }

  Tree t_;
  std::mt19937 rng_;
  size_t n_;
  bool nonAscii_;
  size_t dirs_ = 0;
  int totalWeight_ = 0;
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string> byDepth_[12];
};

// Files: sizes spread over six orders of magnitude; folders: 4096.
inline int64_t sizeOf(const Entry& e, size_t i) {
  const uint64_t h = mix(i);
  return e.dir ? 4096 : static_cast<int64_t>((h & 0xfffff) >> ((h >> 20) % 20)) * 97;
}

inline engine::RecordPtr makeRecord(const Entry& e, size_t i) {
  const uint64_t h = mix(i);
  const int64_t size = sizeOf(e, i);
  const int64_t mtime = 1500000000 + static_cast<int64_t>((h >> 24) % 250000000);
  return engine::NewFileRecord(e.path, size, mtime - static_cast<int64_t>((h >> 50) % 1000000), mtime, e.dir);
}

// Makes every entry below t.root on disk (the folders first; files empty); false after a failure.
inline bool writeTree(const Tree& t) {
  for (const Entry& e : t.entries) {
    if (e.dir) {
      if (::mkdir(e.path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "mkdir %s: %s\n", e.path.c_str(), std::strerror(errno));
        return false;
      }
    } else {
      int fd = ::open(e.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::fprintf(stderr, "create %s: %s\n", e.path.c_str(), std::strerror(errno));
        return false;
      }
      ::close(fd);
    }
  }
  return true;
}

// The records of a tree of n entries below root, in the order TreeGen made them (folders first,
// then files in random folders). *pathBytes, when given, gets the sum of their path lengths.
inline std::vector<engine::RecordPtr> TreeRecords(const std::string& root, size_t n, bool nonAscii = false,
                                                  uint64_t* pathBytes = nullptr) {
  Tree t = TreeGen(root, n, nonAscii).Generate();
  std::vector<engine::RecordPtr> recs;
  recs.reserve(t.entries.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    recs.push_back(makeRecord(t.entries[i], i));
    bytes += t.entries[i].path.size();
  }
  if (pathBytes) *pathBytes = bytes;
  return recs;
}

}  // namespace benchdata
