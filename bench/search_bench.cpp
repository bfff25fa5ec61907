// Name-search benchmark over a synthetic index of 1,000,000 records with realistic paths.
//
// Every figure is printed beside a baseline measured in the same run: `grep -F -i -c` (or the
// equivalent grep) over a file holding the same paths, a plain copy for the snapshot rebuild, and
// the bytes of path text alone for memory. Run with: scripts/bench search_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/index.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median wall time of runs calls, after one warm-up call.
double medianMs(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(msSince(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- synthetic paths ----

const char* kDirNames[] = {
    "src", "lib", "include", "docs", "test", "tests", "build", "assets", "images", "img", "icons", "share",
    "bin", "etc", "config", ".config", ".cache", "node_modules", "vendor", "dist", "out", "tmp", "data",
    "locale", "LC_MESSAGES", "man", "man1", "python3", "site-packages", "__pycache__", "dist-packages",
    "resources", "res", "drawable", "values", "fonts", "themes", "hicolor", "48x48", "scalable", "apps",
    "Documents", "Downloads", "Pictures", "Music", "Videos", "Desktop", "Projects", "Library", "Photos",
    "Application Support", "Caches", "Preferences", "Work", "Personal", "Invoices", "Archive", "Backup",
    "2019", "2020", "2021", "2022", "2023", "2024", "Q1", "Q2", "Q3", "Q4", "old", "misc", "notes",
    "internal", "common", "core", "utils", "util", "api", "server", "client", "web", "static", "templates",
    "components", "modules", "plugins", "extensions", "examples", "samples", "scripts", "tools", "cmake",
    "third_party", "External", "Frameworks", "Headers", "Versions", "Current", "Contents", "MacOS",
    "js", "css", "html", "json", "models", "views", "controllers", "migrations", "fixtures", "logs",
};

const char* kWords[] = {
    "main", "index", "util", "config", "readme", "setup", "test", "helper", "parser", "reader", "writer",
    "client", "server", "model", "view", "list", "table", "image", "photo", "screen", "shot", "report",
    "budget", "notes", "draft", "final", "letter", "resume", "invoice", "summary", "data", "export",
    "backup", "module", "string", "buffer", "stream", "thread", "window", "button", "layout", "theme",
    "font", "icon", "logo", "banner", "track", "song", "album", "movie", "clip", "scan", "contract",
    "manual", "guide", "spec", "plan", "meeting", "agenda", "slides", "chart", "graph", "sheet", "record",
};

struct ExtWeight {
  const char* ext;
  int weight;
};
const ExtWeight kExts[] = {
    {".c", 40},   {".h", 50},    {".cpp", 25},  {".py", 40},  {".pyc", 30}, {".js", 60},   {".ts", 20},
    {".json", 25}, {".md", 15},  {".txt", 20},  {".html", 15}, {".css", 10}, {".png", 60},  {".jpg", 25},
    {".JPG", 10}, {".svg", 25},  {".pdf", 10},  {".docx", 6},  {".xlsx", 4}, {".mp3", 8},   {".mp4", 3},
    {".so", 15},  {".o", 15},    {".gz", 8},    {".zip", 4},   {".go", 10},  {".rs", 8},    {".java", 10},
    {".class", 10}, {".xml", 15}, {".yml", 6},  {".log", 8},   {".sh", 6},   {".mo", 12},   {".ttf", 4},
    {".plist", 6}, {".strings", 6}, {"", 25},
};

class PathGen {
 public:
  explicit PathGen(uint32_t seed) : rng_(seed) {
    for (const auto& e : kExts) totalWeight_ += e.weight;
  }

  // Folders (depth 2 to 11) and files below them (depth 4 to 12), n entries in all.
  std::vector<std::pair<std::string, bool>> Generate(size_t n) {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(n);
    struct Dir {
      std::string path;
      int depth;
    };
    std::vector<Dir> dirs = {{"/usr/share", 2}, {"/usr/lib", 2}, {"/home/alice", 2}, {"/opt/tools", 2},
                             {"/var/lib", 2},   {"/home/bob", 2}, {"/srv/www", 2},    {"/home/alice/.local", 3}};
    for (const Dir& d : dirs) out.emplace_back(d.path, true);
    const size_t nDirs = n / 14;
    while (dirs.size() < nDirs) {
      // Favour recent folders so the tree grows deep as well as wide.
      size_t parent = dirs.size() - 1 - std::min(dirs.size() - 1, static_cast<size_t>(geometric() * 40));
      if (rng_() % 3 == 0) parent = rng_() % dirs.size();
      const Dir& p = dirs[parent];
      if (p.depth >= 11) continue;
      std::string name = kDirNames[rng_() % std::size(kDirNames)];
      if (rng_() % 4 == 0) name = word(rng_() % 3 == 0) + (rng_() % 2 ? "-" + std::to_string(rng_() % 100) : "");
      dirs.push_back({p.path + "/" + name, p.depth + 1});
      out.emplace_back(dirs.back().path, true);
    }
    std::vector<size_t> fileDirs;
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (dirs[i].depth >= 3) fileDirs.push_back(i);
    }
    while (out.size() < n) {
      const Dir& d = dirs[fileDirs[rng_() % fileDirs.size()]];
      out.emplace_back(d.path + "/" + fileName(), false);
    }
    return out;
  }

 private:
  double geometric() { return std::generate_canonical<double, 32>(rng_) * std::generate_canonical<double, 32>(rng_); }

  std::string word(bool capital) {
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
    switch (rng_() % 10) {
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

  std::mt19937 rng_;
  int totalWeight_ = 0;
};

// ---- grep baseline ----

struct GrepTiming {
  double ms = 0;
  std::string count;
};

GrepTiming timeGrep(const std::vector<std::string>& args) {
  GrepTiming g;
  g.ms = medianMs(3, [&] {
    auto r = platform::Run(args, {.captureOutput = true});
    g.count = r.ok() ? r.value.output : "error: " + r.err.message();
  });
  while (!g.count.empty() && g.count.back() == '\n') g.count.pop_back();
  return g;
}

struct Query {
  std::string label, q, folder, sortBy;
  int64_t limit, offset;
  std::vector<std::string> grep;  // equivalent grep command line (without the file)
};

}  // namespace

int main() {
  const size_t kRecords = 1000000;
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("search_bench: %zu records, %u cores reported\n", kRecords, cores);

  auto t0 = Clock::now();
  std::vector<std::pair<std::string, bool>> paths = PathGen(12345).Generate(kRecords);
  size_t pathBytes = 0, upper = 0, depthSum = 0;
  for (const auto& [p, dir] : paths) {
    pathBytes += p.size();
    upper += std::any_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    depthSum += static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
  }
  std::printf("generated in %.0f ms: mean path %.1f bytes, mean depth %.1f, %.0f%% of paths hold upper case\n",
              msSince(t0), double(pathBytes) / kRecords, double(depthSum) / kRecords, 100.0 * upper / kRecords);

  // The same paths in a file, one a line, for grep.
  std::string listFile = (std::filesystem::temp_directory_path() / ("search_bench_paths." + std::to_string(getpid()))).string();
  {
    std::ofstream out(listFile);
    for (const auto& [p, dir] : paths) out << p << '\n';
  }

  // ---- memory: build the index the way a scan does (batches of 1000) ----
  const int64_t rssBefore = residentBytes();
  t0 = Clock::now();
  auto idx = engine::NewIndex();
  {
    std::vector<engine::RecordPtr> batch;
    batch.reserve(1000);
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto& [p, dir] = paths[i];
      batch.push_back(engine::NewFileRecord(p, dir ? 4096 : static_cast<int64_t>((i * 7919) % 5000000),
                                            1500000000 + static_cast<int64_t>(i % 100000),
                                            1600000000 + static_cast<int64_t>((i * 31) % 100000), dir));
      if (batch.size() == 1000) {
        idx->BatchAdd(batch);
        batch.clear();
      }
    }
    idx->BatchAdd(batch);
  }
  const double buildMs = msSince(t0);
  const int64_t rssIndex = residentBytes();
  t0 = Clock::now();
  auto snap = idx->snapshot();
  const double firstSnapMs = msSince(t0);
  const int64_t rssSnap = residentBytes();
  std::printf("\nmemory (RSS from /proc/self/statm; target <= 250 bytes/record)\n");
  std::printf("  index built in %.0f ms (%lld records)\n", buildMs, static_cast<long long>(idx->Count()));
  std::printf("  records + map:            %6.1f bytes/record\n", double(rssIndex - rssBefore) / kRecords);
  std::printf("  records + map + snapshot: %6.1f bytes/record\n", double(rssSnap - rssBefore) / kRecords);
  std::printf("  baseline, path text alone: %5.1f bytes/record\n", double(pathBytes) / kRecords);

  // ---- snapshot rebuild after one change ----
  snap.reset();
  double rebuildMs = medianMs(5, [&] {
    idx->AddOrUpdate(engine::NewFileRecord("/home/alice/changed.txt", 1, 2, 3, false));
    auto s = idx->snapshot();
  });
  auto current = idx->snapshot();
  double copyMs = medianMs(5, [&] { engine::Snapshot copy(*current); });
  std::printf("\nsnapshot rebuild after a change (1M records)\n");
  std::printf("  rebuild: %7.2f ms  (first build %.2f ms)\n", rebuildMs, firstSnapMs);
  std::printf("  baseline, copying an existing snapshot list: %.2f ms\n", copyMs);
  current.reset();

  // ---- choose terms: one near 1% of records, one near 10% ----
  auto pickTerm = [&](double fraction, std::initializer_list<const char*> candidates) {
    std::string best;
    double bestDiff = 1e9;
    for (const char* c : candidates) {
      double f = double(idx->Search(c, "", {}, "name", true, 1, 0, false).total) / kRecords;
      if (std::abs(f - fraction) < bestDiff) bestDiff = std::abs(f - fraction), best = c;
    }
    return best;
  };
  const std::string term1 = pickTerm(0.01, {"invoice", "budget", "contract", "agenda", "meeting", "slides", "resume", "banner"});
  const std::string term10 = pickTerm(0.10, {"image", "test", "src", "lib", "report", "icon", "data", "main"});
  const std::string scopeDir = [&] {
    // The busiest second-level folder below /home/alice, so the scope is sizeable.
    for (const char* s : {"/home/alice/Projects", "/home/alice/Documents", "/home/alice/src", "/home/alice/lib"}) {
      if (idx->Search("", s, {}, "name", true, 1, 0, false).total > 5000) return std::string(s);
    }
    return std::string("/home/alice");
  }();

  std::vector<Query> queries = {
      {"substring ~1%, first 200 by name", term1, "", "name", 200, 0, {"grep", "-F", "-i", "-c", term1}},
      {"blank query, top 200 by name (heap)", "", "", "name", 200, 0, {"grep", "-c", ""}},
      {"wildcard *.pdf, first 200 by name", "*.pdf", "", "name", 200, 0, {"grep", "-i", "-c", "/[^/]*\\.pdf$"}},
      {"scoped " + scopeDir + ", first 200 by name", "", scopeDir, "name", 200, 0, {"grep", "-c", "^" + scopeDir}},
      {"full sort by size, ~10% matches ('" + term10 + "', offset 400)", term10, "", "size", 200, 400,
       {"grep", "-F", "-i", "-c", term10}},
  };
  std::printf("\nsearches (median of 9 runs; grep: median of 3 runs over the same %zu paths in a file)\n", kRecords);
  for (const Query& q : queries) {
    engine::SearchResult r;
    double ms = medianMs(9, [&] { r = idx->Search(q.q, q.folder, {}, q.sortBy, true, q.limit, q.offset, false); });
    std::vector<std::string> args = q.grep;
    args.push_back(listFile);
    GrepTiming g = timeGrep(args);
    std::printf("  %-58s %8.2f ms  %7lld matches | grep %8.2f ms  %s lines  (x%.1f)\n", q.label.c_str(), ms,
                static_cast<long long>(r.total), g.ms, g.count.c_str(), g.ms / ms);
  }

  std::filesystem::remove(listFile);
  return 0;
}
