// Name-search benchmark over a synthetic index of 1,000,000 records with realistic paths.
//
// Every figure is printed beside a baseline measured in the same run: `grep -F -i -c` (or the
// equivalent grep) over a file holding the same paths, a plain copy for the snapshot rebuild, and
// the bytes of path text alone for memory. Run with: scripts/bench search_bench
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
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
#include <unordered_set>
#include <vector>

#include "engine/index.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Timing {
  double median = 0, min = 0;
  double cpu = 0;  // CPU time per call, all threads (and waited-for children) together
};

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6 + tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Wall time of runs calls (median and fastest), after one warm-up call.
Timing timeRuns(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  const double c0 = cpuMs();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(msSince(t0));
  }
  const double cpu = (cpuMs() - c0) / runs;
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), cpu};
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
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
    "x86_64-linux-gnu", "org.gnome.Settings", "com.apple.Safari", "Mobile Documents", "firefox",
    "profiles", "storage", "default", "cache2", "entries", "gnome-shell", "applications", "containers",
    "typescript", "@types", "lodash", "webpack", "babel-runtime", "helpers", "Screenshots", "Holidays",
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

  // Folders (depth 2 to 11) and files below them (depth 4 to 12), n distinct entries in all.
  std::vector<std::pair<std::string, bool>> Generate(size_t n) {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(n);
    std::unordered_set<std::string_view> seen;  // views into out, which never reallocates
    auto add = [&](std::string path, bool dir) {
      if (out.size() >= n) return false;
      out.emplace_back(std::move(path), dir);
      if (seen.insert(out.back().first).second) return true;
      out.pop_back();
      return false;
    };
    // Folders by depth (number of path elements).
    std::vector<std::vector<std::string>> byDepth(12);
    for (const char* root : {"/usr/share", "/usr/lib", "/home/alice", "/opt/tools", "/var/lib", "/home/bob", "/srv/www"}) {
      byDepth[2].push_back(root);
      add(root, true);
    }
    // How often a folder (or a file's folder) sits at depth 3 to 11.
    const int depthWeight[12] = {0, 0, 0, 6, 10, 12, 12, 10, 8, 6, 4, 3};
    auto pickDepth = [&] {
      int r = static_cast<int>(rng_() % 71);
      for (int d = 3; d < 12; ++d) {
        if ((r -= depthWeight[d]) < 0) return d;
      }
      return 11;
    };
    const size_t nDirs = n / 12;
    while (out.size() < nDirs) {
      int d = pickDepth();
      while (byDepth[d - 1].empty()) --d;
      const std::string& parent = byDepth[d - 1][rng_() % byDepth[d - 1].size()];
      std::string name = kDirNames[rng_() % std::size(kDirNames)];
      if (rng_() % 4 == 0) name = word(rng_() % 3 == 0) + (rng_() % 2 ? "-" + std::to_string(rng_() % 100) : "");
      std::string path = parent + "/" + name;
      if (add(path, true)) byDepth[d].push_back(std::move(path));
    }
    while (out.size() < n) {
      int d = pickDepth();
      if (byDepth[d].empty()) continue;
      add(byDepth[d][rng_() % byDepth[d].size()] + "/" + fileName(), false);
    }
    return out;
  }

 private:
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

  std::mt19937 rng_;
  int totalWeight_ = 0;
};

// ---- grep baseline ----

struct GrepTiming {
  Timing t;
  std::string count;
};

GrepTiming timeGrep(const std::vector<std::string>& args) {
  GrepTiming g;
  g.t = timeRuns(3, [&] {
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
  std::printf("search_bench: %zu records, %u cores reported, load average %s\n", kRecords, cores, loadAverage().c_str());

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
  // Hand freed memory back first, so that the records cannot hide in pages already resident.
  malloc_trim(0);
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
  Timing rebuild = timeRuns(5, [&] {
    idx->AddOrUpdate(engine::NewFileRecord("/home/alice/changed.txt", 1, 2, 3, false));
    auto s = idx->snapshot();
  });
  auto current = idx->snapshot();
  Timing copy = timeRuns(5, [&] { engine::Snapshot copy(*current); });
  std::printf("\nsnapshot rebuild after a change (1M records)\n");
  std::printf("  rebuild (median / fastest of 5): %.1f / %.1f ms, cpu %.1f ms  (first build %.1f ms)\n", rebuild.median,
              rebuild.min, rebuild.cpu, firstSnapMs);
  std::printf("  baseline, copying an existing snapshot list on one thread: %.1f / %.1f ms, cpu %.1f ms\n", copy.median,
              copy.min, copy.cpu);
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

  const int64_t lastPage = std::max<int64_t>(0, idx->Search(term10, "", {}, "size", true, 1, 0, false).total - 200);
  std::vector<Query> queries = {
      {"substring ~1%, first 200 by name", term1, "", "name", 200, 0, {"grep", "-F", "-i", "-c", term1}},
      {"blank query, top 200 by name (heap)", "", "", "name", 200, 0, {"grep", "-c", ""}},
      {"blank query, third page by name (offset 400)", "", "", "name", 200, 400, {"grep", "-c", ""}},
      {"wildcard *.pdf, first 200 by name", "*.pdf", "", "name", 200, 0, {"grep", "-i", "-c", "/[^/]*\\.pdf$"}},
      {"scoped " + scopeDir + ", first 200 by name", "", scopeDir, "name", 200, 0, {"grep", "-c", "^" + scopeDir}},
      {"by size, ~10% matches ('" + term10 + "'), offset 400", term10, "", "size", 200, 400,
       {"grep", "-F", "-i", "-c", term10}},
      {"by size, same matches, last page (full sort)", term10, "", "size", 200, lastPage,
       {"grep", "-F", "-i", "-c", term10}},
  };
  std::printf("\nsearches: median / fastest of 9 runs; grep: median / fastest of 3 runs over the same %zu paths in a\n"
              "file (process start included); cpu = CPU time per run, all threads; x = grep median / search median\n", kRecords);
  for (const Query& q : queries) {
    engine::SearchResult r;
    Timing t = timeRuns(9, [&] { r = idx->Search(q.q, q.folder, {}, q.sortBy, true, q.limit, q.offset, false); });
    std::vector<std::string> args = q.grep;
    args.push_back(listFile);
    GrepTiming g = timeGrep(args);
    std::printf("  %-56s %6.1f / %5.1f ms cpu %6.1f ms %8lld matches | grep %6.1f / %6.1f ms cpu %6.1f ms %8s lines | x%.1f\n",
                q.label.c_str(), t.median, t.min, t.cpu, static_cast<long long>(r.total), g.t.median, g.t.min,
                g.t.cpu, g.count.c_str(), g.t.median / t.median);
  }

  // Workers are started per search rather than kept in a pool; this is what that costs.
  Timing spawn = timeRuns(200, [&] {
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < std::max(1u, cores); ++w) workers.emplace_back([] {});
  });
  std::printf("\nstarting and joining %u empty worker threads (per parallel search): median %.0f us, fastest %.0f us\n",
              std::max(1u, cores), spawn.median * 1000, spawn.min * 1000);

  std::filesystem::remove(listFile);
  return 0;
}
