// Name-search benchmark of engine::Index at the size of a whole disk (1M and 2M records), beside
// the tools a user would pick instead, measured in the same run over the very same paths:
//   - plocate, with its database built by `updatedb -l no` over the same tree written to disk;
//   - `LC_ALL=C grep -F -i -c` over a file holding the same paths, one a line, its output read
//     through a pipe (GNU grep stops at its first match when its output is /dev/null).
// Besides the queries it measures the index's memory per record, the first search after a change,
// searches while a writer thread changes the index 1,000 times a second, the removal and renaming
// of whole folders, and the cache file's save and load. Every figure is printed beside its target.
//
// The index is used through its public interface only (NewIndex, BatchAdd, AddOrUpdate, Remove,
// RemovePrefix, Rename, Get, Count, Search, SaveToFile, LoadFromFile), with records made by
// engine::NewFileRecord.
//
// Usage: search_bench [records ...]          (default: 1000000 2000000; e.g. 200000 for a quick run)
// Environment:
//   VZ_BENCH_SIZES  the sizes when no argument gives them, e.g. VZ_BENCH_SIZES=200000 scripts/bench search_bench
//   VZ_BENCH_CACHE  folder holding the generated trees, path lists and plocate databases, reused
//                   between runs (default /var/tmp/vzb; a tmpfs such as /dev/shm/vzb also works)
//   VZ_BENCH_RUNS   timed runs per figure, the median is reported (default 5)
//   VZ_BENCH_PROFILE=N  only repeat the query of row N (from 1) for ten seconds, for a profiler
//                   ("busy": the first query while a writer changes the index 1,000 times a second;
//                   "change": the first query, each time after a change of one record):
//                   VZ_BENCH_PROFILE=1 perf record -g build/bench/search_bench 1000000
//   VZ_BENCH_ONLY=changes  skip the query table: memory, changes and searches during changes only
// Each size runs in a child process of its own, so that memory figures start from a clean heap.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/store/index.h"
#include "engine/store/record.h"
#include "platform/process.h"
#include "tree.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace benchdata;

// Part of the cached tree's stamp, beside a hash of every generated path.
constexpr int kTreeVersion = 1;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int runs() {
  const char* r = std::getenv("VZ_BENCH_RUNS");
  int n = r ? std::atoi(r) : 5;
  return n > 0 ? n : 5;
}

struct Timing {
  double median = 0, min = 0, max = 0;
};

// Wall time of n calls after one warm-up call (unless warm is false); median, fastest, slowest.
// before runs ahead of each call, outside the timed part.
Timing timeRuns(int n, const std::function<void()>& fn, const std::function<void()>& before = {},
                bool warm = true) {
  if (warm) {
    if (before) before();
    fn();
  }
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    if (before) before();
    auto t0 = Clock::now();
    fn();
    t.push_back(msSince(t0));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

// The same for several calls taking turns (one warm-up call each, then n rounds in which each is
// timed once), so that a program and its baselines meet the same load of the machine.
std::vector<Timing> timeInterleaved(int n, const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
  std::vector<std::vector<double>> t(fns.size());
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < fns.size(); ++k) {
      auto t0 = Clock::now();
      fns[k]();
      t[k].push_back(msSince(t0));
    }
  }
  std::vector<Timing> out;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    out.push_back({v[v.size() / 2], v.front(), v.back()});
  }
  return out;
}

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- the cache folder: tree on disk, path list for grep, plocate database ----

struct Cache {
  std::string tree, list, db;
  bool plocate = false;
};

// Makes (or finds from an earlier run) the tree on disk, the path list and the plocate database.
Cache prepareCache(const std::string& base, const Tree& t) {
  Cache c;
  const std::string dir = base + "/" + std::to_string(t.entries.size());
  c.tree = t.root;
  c.list = dir + "/paths.txt";
  c.db = dir + "/plocate.db";
  const std::string stamp = dir + "/stamp";
  // The stamp names the exact tree: a change of the generator makes every cached tree again.
  uint64_t h = kTreeVersion;
  for (const Entry& e : t.entries) h = mix(h ^ std::hash<std::string>{}(e.path) ^ e.dir);
  const std::string want = "tree " + std::to_string(h) + "\n";
  c.plocate = platform::FindInPath("plocate") && platform::FindInPath("updatedb");
  {
    std::ifstream in(stamp);
    std::string have((std::istreambuf_iterator<char>(in)), {});
    if (have == want && fs::exists(c.list) && (!c.plocate || fs::exists(c.db))) {
      std::printf("tree, path list and plocate database reused from %s\n", dir.c_str());
      return c;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  auto t0 = Clock::now();
  if (!writeTree(t)) std::exit(1);
  const double treeMs = msSince(t0);
  {
    std::ofstream out(c.list);
    for (const Entry& e : t.entries) out << e.path << '\n';
  }
  double dbMs = 0;
  if (c.plocate) {
    t0 = Clock::now();
    auto r = platform::Run({"updatedb", "-l", "no", "-U", c.tree, "-o", c.db, "--prunepaths", "", "--prunefs", "",
                            "--prunenames", "", "--prune-bind-mounts", "no"});
    dbMs = msSince(t0);
    if (!r.ok() || r.value.exitCode != 0) {
      std::fprintf(stderr, "updatedb failed; plocate figures left out\n");
      c.plocate = false;
    }
  }
  std::ofstream(stamp) << want;
  std::printf("tree of %zu entries written to %s in %.1f s, plocate database built in %.1f s (kept for later runs)\n",
              t.entries.size(), c.tree.c_str(), treeMs / 1000, dbMs / 1000);
  return c;
}

// ---- report lines ----

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

struct Query {
  std::string label, q, folder, sortBy;
  bool asc;
  int64_t limit, offset;
  std::vector<std::string> plocate;  // arguments after `plocate -d DB`, or empty
  std::vector<std::string> grep;     // grep command line without the file, or empty
};

// The paths of positions [offset, offset + limit) of every generated entry in result order, by
// name or by size (ties by lower-cased name, then path bytes; descending reverses it all), for a
// check of the pages of blank queries. The generated names are ASCII.
std::vector<std::string_view> expectedPage(const Tree& t, std::string_view sortBy, bool asc, size_t offset, size_t limit) {
  struct Key {
    int64_t size;
    std::string nameLower;
    std::string_view path;
  };
  std::vector<Key> keys;
  keys.reserve(t.entries.size());
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const std::string& p = t.entries[i].path;
    std::string name = p.substr(p.rfind('/') + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys.push_back({sortBy == "size" ? sizeOf(t.entries[i], i) : 0, std::move(name), p});
  }
  auto ascLess = [](const Key& a, const Key& b) {
    return std::tie(a.size, a.nameLower, a.path) < std::tie(b.size, b.nameLower, b.path);
  };
  auto before = [&](const Key& a, const Key& b) { return asc ? ascLess(a, b) : ascLess(b, a); };
  const size_t end = std::min(keys.size(), offset + limit);
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(), before);
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), before);
  std::vector<std::string_view> page;
  for (size_t i = offset; i < end; ++i) page.push_back(keys[i].path);
  return page;
}

// A thread that changes the index 1,000 times a second on a fixed schedule, as a busy disk's
// watcher does: an update of one of 1,000 files, then the removal of another, in turn.
class ChangeWriter {
 public:
  ChangeWriter(engine::Index& idx, const std::string& root) : idx_(idx) {
    for (int i = 0; i < 1000; ++i) churn_.push_back(root + "/home/bob/Downloads/churn-" + std::to_string(i) + ".tmp");
    t0_ = Clock::now();
    thread_ = std::jthread([this] { run(); });
  }
  ~ChangeWriter() {
    stop_ = true;
    thread_.join();
  }
  // Changes a second since the constructor.
  double Rate() const { return double(applied_.load()) / (msSince(t0_) / 1000); }

 private:
  void run() {
    for (int64_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
      std::this_thread::sleep_until(t0_ + std::chrono::microseconds(1000 * i));
      const std::string& p = churn_[(i / 2 + (i % 2) * 500) % 1000];
      if (i % 2 == 0) {
        idx_.AddOrUpdate(engine::NewFileRecord(p, i, 1600000000, 1600000000 + i, false));
      } else {
        idx_.Remove(p);
      }
      applied_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  engine::Index& idx_;
  std::vector<std::string> churn_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> applied_{0};
  Clock::time_point t0_;
  std::jthread thread_;
};

void runSize(size_t n, const std::string& cacheBase) {
  const int R = runs();
  std::printf("\n==== %zu records (%u cores reported, load average %s, median of %d runs) ====\n", n,
              std::thread::hardware_concurrency(), loadAverage().c_str(), R);
  auto t0 = Clock::now();
  Tree tree = TreeGen(cacheBase + "/" + std::to_string(n) + "/t", n).Generate();
  size_t pathBytes = 0, dirs = 0;
  for (const Entry& e : tree.entries) pathBytes += e.path.size(), dirs += e.dir;
  std::printf("generated in memory in %.0f ms: mean path %.1f bytes, %.1f%% folders\n", msSince(t0),
              double(pathBytes) / n, 100.0 * dirs / n);
  t0 = Clock::now();
  Cache cache = prepareCache(cacheBase, tree);
  std::printf("cache ready in %.1f s\n", msSince(t0) / 1000);

  // ---- memory: build the index the way a scan does (batches of 1000), inputs released ----
  malloc_trim(0);
  auto idx = engine::NewIndex();
  malloc_trim(0);
  const int64_t rssEmpty = residentBytes();
  t0 = Clock::now();
  {
    std::vector<engine::RecordPtr> batch;
    batch.reserve(1000);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(makeRecord(tree.entries[i], i));
      if (batch.size() == 1000) {
        idx->BatchAdd(batch);
        batch.clear();
      }
    }
    idx->BatchAdd(batch);
  }
  const double buildMs = msSince(t0);
  malloc_trim(0);
  const int64_t rssBuilt = residentBytes();
  t0 = Clock::now();
  auto firstResult = idx->Search("img_4821", "", {}, "name", true, 100, 0, false);
  const double firstSearchMs = msSince(t0);
  malloc_trim(0);
  const int64_t rssSearched = residentBytes();
  std::printf("\nindex built in %.0f ms (%lld records); first search %.1f ms\n", buildMs,
              static_cast<long long>(idx->Count()), firstSearchMs);
  const double perRecord = double(rssSearched - rssEmpty) / n;
  std::printf("RSS per record (growth over an empty index, inputs released, malloc_trim):\n");
  std::printf("  after the build %.1f B, after the first search %.1f B  | target <= 150 B (moonshot <= 100): %s\n",
              double(rssBuilt - rssEmpty) / n, perRecord, verdict(perRecord <= 150));
  std::printf("  for scale: the path text alone is %.1f B per record\n", double(pathBytes) / n);

  // ---- queries ----
  const std::string scope = tree.root + "/home/alice/Documents";
  std::vector<Query> queries = {
      {"rare term 'img_4821', page of 100", "img_4821", "", "name", true, 100, 0, {"-i", "-c", "img_4821"},
       {"grep", "-F", "-i", "-c", "img_4821"}},
      {"no match 'qxzvjk'", "qxzvjk", "", "name", true, 100, 0, {"-i", "-c", "qxzvjk"},
       {"grep", "-F", "-i", "-c", "qxzvjk"}},
      {"common 2-letter term 'er'", "er", "", "name", true, 100, 0, {"-i", "-c", "er"}, {"grep", "-F", "-i", "-c", "er"}},
      {"wildcard '*.pdf'", "*.pdf", "", "name", true, 100, 0, {"-i", "-c", "*.pdf"}, {"grep", "-i", "-c", "\\.pdf$"}},
      {"folder scope .../home/alice/Documents", "", scope, "name", true, 100, 0, {"-c", scope + "/"},
       {"grep", "-F", "-c", scope + "/"}},
      {"blank query by name, first page", "", "", "name", true, 100, 0, {}, {}},
      {"blank query by name, offset 10,000", "", "", "name", true, 100, 10000, {}, {}},
      {"blank query by size (largest first)", "", "", "size", false, 100, 0, {}, {}},
      {"'er' by size (largest first)", "er", "", "size", false, 100, 0, {}, {}},
      // Wildcards beside plocate's first 100 matches and its full listing (its count is the
      // number of lines listed); plocate -b matches the pattern against the name, as the
      // program does for a pattern without "/".
      {"'*.pdf' vs plocate -l 100", "*.pdf", "", "name", true, 100, 0, {"-i", "-b", "-l", "100", "*.pdf"}, {}},
      {"'*.pdf' vs plocate full listing", "*.pdf", "", "name", true, 100, 0, {"-i", "-b", "*.pdf"}, {}},
      {"'*.so.*' vs plocate -l 100", "*.so.*", "", "name", true, 100, 0, {"-i", "-b", "-l", "100", "*.so.*"},
       {"grep", "-i", "-c", "\\.so\\.[^/]*$"}},
      {"'*.so.*' vs plocate full listing", "*.so.*", "", "name", true, 100, 0, {"-i", "-b", "*.so.*"}, {}},
      {"'*budget*.pdf' vs plocate -l 100", "*budget*.pdf", "", "name", true, 100, 0,
       {"-i", "-b", "-l", "100", "*budget*.pdf"}, {}},
      {"'img_48??.jpg' vs plocate -l 100", "img_48??.jpg", "", "name", true, 100, 0,
       {"-i", "-b", "-l", "100", "img_48??.jpg"}, {}},
  };
  if (const char* pq = std::getenv("VZ_BENCH_PROFILE")) {
    // For a profiler: repeat one query (its row number, from 1) for ten seconds, then stop;
    // "busy" repeats the first while a writer changes the index 1,000 times a second, "change"
    // repeats it after one AddOrUpdate each time.
    const bool busy = std::string_view(pq) == "busy", change = std::string_view(pq) == "change";
    const size_t i = busy || change ? 0 : static_cast<size_t>(std::max(1, std::atoi(pq))) - 1;
    if (i >= queries.size()) std::exit(2);
    const Query& q = queries[i];
    std::optional<ChangeWriter> writer;
    if (busy) writer.emplace(*idx, tree.root);
    int64_t calls = 0;
    const double cpu0 = processCpuMs();
    const auto start = Clock::now();
    for (; msSince(start) < 10000; ++calls) {
      if (change) {
        idx->AddOrUpdate(engine::NewFileRecord(tree.root + "/home/alice/Documents/changed.txt", calls, 1600000000,
                                               1600000000 + calls, false));
      }
      idx->Search(q.q, q.folder, {}, q.sortBy, q.asc, q.limit, q.offset, false);
    }
    // CPU time of every thread of the process (the writer's included): less sensitive to other
    // programs' load than wall time.
    std::printf("profile: '%s' repeated %lld times in 10 s: %.2f ms wall, %.2f ms cpu per call\n", q.label.c_str(),
                static_cast<long long>(calls), msSince(start) / calls, (processCpuMs() - cpu0) / calls);
    return;
  }
  // VZ_BENCH_ONLY=changes skips the query table, for quick runs of the change figures below.
  const char* only = std::getenv("VZ_BENCH_ONLY");
  if (!only || std::string_view(only) != "changes") {
    std::printf("\nqueries: program = Index::Search in this process; plocate and grep are processes (start-up\n"
                "included), every query and tool taking its turn in each round, the tools' counts beside the\n"
                "program's total; "
                "x = tool / program (above 1: program faster)\n");
    std::printf("  %-40s %9s %9s %9s | %9s %9s %6s | %9s %9s %6s\n", "query", "program", "fastest", "total", "plocate",
                "count", "x", "grep", "count", "x");
    // Every query and tool takes its turn in each round, so that all rows meet the same load of the
    // machine and their ratios hold even while the load changes.
    struct Row {
      engine::SearchResult r;
      std::string plocateOut, grepOut;
      int plocate = -1, grep = -1;  // positions of the tools' timings
    };
    std::vector<Row> rows(queries.size());
    std::vector<std::function<void()>> fns;
    std::vector<int> program(queries.size());
    // A tool's output: its count, or for a listing (no "-c") the number of lines it listed.
    auto tool = [](std::vector<std::string> argv, std::string* out) {
      const bool listing = std::find(argv.begin(), argv.end(), "-c") == argv.end();
      return [argv = std::move(argv), out, listing] {
        auto res = platform::Run(argv, {.captureOutput = true});
        *out = res.ok() ? res.value.output : "error: " + res.err.message();
        if (res.ok() && listing) *out = std::to_string(std::count(out->begin(), out->end(), '\n'));
        while (!out->empty() && out->back() == '\n') out->pop_back();
      };
    };
    for (size_t i = 0; i < queries.size(); ++i) {
      const Query& q = queries[i];
      Row& row = rows[i];
      program[i] = static_cast<int>(fns.size());
      fns.push_back([&q, &row, &idx] { row.r = idx->Search(q.q, q.folder, {}, q.sortBy, q.asc, q.limit, q.offset, false); });
      if (cache.plocate && !q.plocate.empty()) {
        std::vector<std::string> argv = {"plocate", "-d", cache.db};
        argv.insert(argv.end(), q.plocate.begin(), q.plocate.end());
        row.plocate = static_cast<int>(fns.size());
        fns.push_back(tool(std::move(argv), &row.plocateOut));
      }
      if (!q.grep.empty()) {
        std::vector<std::string> argv = q.grep;
        argv.push_back(cache.list);
        row.grep = static_cast<int>(fns.size());
        fns.push_back(tool(std::move(argv), &row.grepOut));
      }
    }
    const std::vector<Timing> t = timeInterleaved(R, fns);
    std::vector<double> med(queries.size()), plo(queries.size(), 0);
    for (size_t i = 0; i < queries.size(); ++i) {
      const Query& q = queries[i];
      const Row& row = rows[i];
      const engine::SearchResult& r = row.r;
      const Timing& pt = t[program[i]];
      med[i] = pt.median;
      std::printf("  %-40s %6.2f ms %6.2f ms %9lld |", q.label.c_str(), pt.median, pt.min, static_cast<long long>(r.total));
      if (row.plocate >= 0) {
        plo[i] = t[row.plocate].median;
        std::printf(" %6.2f ms %9s %6.1f |", plo[i], row.plocateOut.c_str(), plo[i] / pt.median);
      } else {
        std::printf(" %9s %9s %6s |", "-", "-", "-");
      }
      if (row.grep >= 0) {
        std::printf(" %6.2f ms %9s %6.1f\n", t[row.grep].median, row.grepOut.c_str(), t[row.grep].median / pt.median);
      } else {
        std::printf(" %9s %9s %6s\n", "-", "-", "-");
      }
      if (q.q.empty() && q.folder.empty()) {
        const auto want = expectedPage(tree, q.sortBy, q.asc, static_cast<size_t>(q.offset), static_cast<size_t>(q.limit));
        const size_t got = r.results ? r.results->size() : 0;
        size_t same = 0;
        for (size_t j = 0; j < std::min(got, want.size()); ++j) same += (*r.results)[j]->Path() == want[j];
        if (got != want.size() || same != got) {
          std::printf("  WRONG: %zu of the page's %zu records are the ones a full sort puts there\n", same, want.size());
        }
      }
      // The tools count the same matches, except that a scope also matches its own folder and
      // plocate -l lists no more than asked.
      const int64_t matches = r.total - (q.folder.empty() ? 0 : 1);
      int64_t listed = matches;
      if (auto l = std::find(q.plocate.begin(), q.plocate.end(), "-l"); l != q.plocate.end() && l + 1 != q.plocate.end()) {
        listed = std::min<int64_t>(matches, std::atoll((l + 1)->c_str()));
      }
      for (auto [out, want] : {std::pair{&row.plocateOut, listed}, std::pair{&row.grepOut, matches}}) {
        if (!out->empty() && *out != std::to_string(want)) {
          std::printf("  WRONG? the program counts %lld, a tool %s\n", static_cast<long long>(want), out->c_str());
        }
      }
    }
    std::printf("targets (at 2M):\n");
    if (cache.plocate) {
      for (size_t i : {0, 1, 3}) {
        std::printf("  %-40s program <= plocate: %.2f vs %.2f ms: %s\n", queries[i].label.c_str(), med[i], plo[i],
                    verdict(med[i] <= plo[i]));
      }
      for (size_t i = 9; i < queries.size(); ++i) {
        if (std::find(queries[i].plocate.begin(), queries[i].plocate.end(), "-l") == queries[i].plocate.end()) continue;
        std::printf("  %-40s program <= plocate: %.2f vs %.2f ms: %s\n", queries[i].label.c_str(), med[i], plo[i],
                    verdict(med[i] <= plo[i]));
      }
      std::printf("  %-40s program >= 5x faster than plocate: x%.1f: %s\n", queries[2].label.c_str(), plo[2] / med[2],
                  verdict(plo[2] >= 5 * med[2]));
    }
    std::printf("  %-40s moonshot <= 3 ms: %.2f ms: %s\n", queries[0].label.c_str(), med[0], verdict(med[0] <= 3));
    std::printf("  %-40s <= 2x the first page: x%.2f: %s\n", queries[6].label.c_str(), med[6] / med[5],
                verdict(med[6] <= 2 * med[5]));
  }

  // ---- first search after a change, and searches while a writer changes the index ----
  const std::string probe = "img_4821";
  auto search = [&] { return idx->Search(probe, "", {}, "name", true, 100, 0, false); };
  std::vector<double> afterMs;  // the searches alone, without the change before them
  int changeNo = 0;
  auto changeThenSearch = [&] {
    ++changeNo;
    idx->AddOrUpdate(engine::NewFileRecord(tree.root + "/home/alice/Documents/changed-" + std::to_string(changeNo % 3) + ".txt",
                                           changeNo, 1600000000, 1600000000 + changeNo, false));
    const auto t1 = Clock::now();
    search();
    afterMs.push_back(msSince(t1));
  };
  // Warm searches and searches right after a change take turns, so both meet the same load.
  std::vector<Timing> wa = timeInterleaved(std::max(5 * R, 25), {[&] { search(); }, changeThenSearch});
  const Timing warm = wa[0];
  std::sort(afterMs.begin(), afterMs.end());
  const Timing afterChange{afterMs[afterMs.size() / 2], afterMs.front(), afterMs.back()};
  std::printf("\nfirst search after a change (AddOrUpdate of one record) vs warm search, '%s' (median of %d, in turn):\n",
              probe.c_str(), std::max(5 * R, 25));
  std::printf("  after a change %.2f ms (slowest %.2f), warm %.2f ms: x%.2f | target <= 2x: %s\n", afterChange.median,
              afterChange.max, warm.median, afterChange.median / warm.median,
              verdict(afterChange.median <= 2 * warm.median));

  // Periods of back-to-back searches, 100 ms each, on a quiet index and while the writer runs,
  // in turn: both kinds meet the same warm caches and the same load of the machine, and a busy
  // period sees about a hundred changes.
  const int periods = std::max(5, R);
  std::vector<double> quietMs, busyMs;
  double rate = 0;
  auto searchFor = [&](std::vector<double>* out) {
    for (const auto start = Clock::now(); msSince(start) < 100;) {
      const auto t1 = Clock::now();
      search();
      out->push_back(msSince(t1));
    }
  };
  for (int b = 0; b < periods; ++b) {
    searchFor(&quietMs);
    ChangeWriter writer(*idx, tree.root);
    searchFor(&busyMs);
    rate += writer.Rate() / periods;
  }
  auto timingOf = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Timing{v[v.size() / 2], v.front(), v.back()};
  };
  const Timing quiet = timingOf(quietMs), busy = timingOf(busyMs);
  std::printf("searches for '%s' while a writer thread applies changes vs a quiet index (medians of %zu and %zu,\n"
              "periods of 100 ms in turn):\n",
              probe.c_str(), busyMs.size(), quietMs.size());
  std::printf("  busy %.2f ms (slowest %.2f, writer at %.0f changes/s), quiet %.2f ms: x%.2f | target <= 1.2x: %s\n",
              busy.median, busy.max, rate, quiet.median, busy.median / quiet.median,
              verdict(busy.median <= 1.2 * quiet.median));

  // ---- folder removal, single removals, folder rename ----
  std::vector<size_t> removeIdx, singleIdx;
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = tree.entries[i].path;
    if (p.size() > tree.removeDir.size() && p.starts_with(tree.removeDir) && p[tree.removeDir.size()] == '/') {
      removeIdx.push_back(i);
    }
  }
  {
    // Files scattered over the whole tree, away from the two folders of known size.
    std::mt19937 rng(7);
    std::unordered_set<size_t> picked;
    const size_t want = std::min<size_t>(10000, n / 20);
    while (picked.size() < want) {
      size_t i = rng() % n;
      const std::string& p = tree.entries[i].path;
      if (tree.entries[i].dir || p.starts_with(tree.removeDir + "/") || p.starts_with(tree.renameDir + "/")) continue;
      picked.insert(i);
    }
    singleIdx.assign(picked.begin(), picked.end());
  }
  auto restore = [&](const std::vector<size_t>& which) {
    std::vector<engine::RecordPtr> recs;
    recs.reserve(which.size());
    for (size_t i : which) recs.push_back(makeRecord(tree.entries[i], i));
    idx->BatchAdd(recs);
  };
  const int64_t count0 = idx->Count();
  auto check = [&](const char* what, int64_t want) {
    if (idx->Count() != want) {
      std::printf("  WRONG: after %s the index holds %lld records, expected %lld\n", what,
                  static_cast<long long>(idx->Count()), static_cast<long long>(want));
    }
  };
  std::printf("\nchanges of many records, each followed by a search and, untimed, by its undoing; the cost in all\n"
              "is the change plus what the next search took beyond a warm one (%.2f ms), as a change may leave\n"
              "work to the next search:\n", warm.median);
  auto inAll = [&](double op, double next) { return op + std::max(0.0, next - warm.median); };

  std::vector<double> thenSearch;
  auto searchAfter = [&] {
    auto t1 = Clock::now();
    search();
    thenSearch.push_back(msSince(t1));
  };
  auto medianOf = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };

  bool removed = false;
  auto undoRemovePrefix = [&] {
    if (!removed) return;
    check("RemovePrefix", count0 - static_cast<int64_t>(removeIdx.size()));
    searchAfter();
    restore(removeIdx);
    search();
    removed = false;
  };
  Timing rp = timeRuns(
      R,
      [&] {
        idx->RemovePrefix(tree.removeDir);
        removed = true;
      },
      undoRemovePrefix);
  undoRemovePrefix();
  check("restoring the removed folder", count0);
  std::printf("  RemovePrefix of a %zu-entry folder: %.2f ms (slowest %.2f), next search %.2f ms, in all %.2f ms | target <= 50 ms: %s\n",
              removeIdx.size(), rp.median, rp.max, medianOf(thenSearch), inAll(rp.median, medianOf(thenSearch)),
              verdict(inAll(rp.median, medianOf(thenSearch)) <= 50));

  thenSearch.clear();
  auto undoSingles = [&] {
    if (!removed) return;
    check("single removals", count0 - static_cast<int64_t>(singleIdx.size()));
    searchAfter();
    restore(singleIdx);
    search();
    removed = false;
  };
  Timing singles = timeRuns(
      R,
      [&] {
        for (size_t i : singleIdx) idx->Remove(tree.entries[i].path);
        removed = true;
      },
      undoSingles);
  undoSingles();
  check("restoring the removed files", count0);
  std::printf("  %zu single Remove calls, scattered files: %.2f ms (slowest %.2f), next search %.2f ms, in all %.2f ms | target <= 100 ms: %s\n",
              singleIdx.size(), singles.median, singles.max, medianOf(thenSearch), inAll(singles.median, medianOf(thenSearch)),
              verdict(inAll(singles.median, medianOf(thenSearch)) <= 100));

  thenSearch.clear();
  const std::string renamed = tree.renameDir + "-renamed";
  bool away = false, renamedOnce = false;
  const std::string someChild = [&] {
    for (const Entry& e : tree.entries) {
      if (e.path.starts_with(tree.renameDir + "/") && !e.dir) return e.path.substr(tree.renameDir.size());
    }
    return std::string();
  }();
  Timing rn = timeRuns(
      R,
      [&] {
        if (away) {
          idx->Rename(renamed, tree.renameDir, true);
        } else {
          idx->Rename(tree.renameDir, renamed, true);
        }
        away = !away;
        renamedOnce = true;
      },
      [&] {
        if (!renamedOnce) return;
        searchAfter();
        if (!someChild.empty() && !idx->Get((away ? renamed : tree.renameDir) + someChild)) {
          std::printf("  WRONG: %s not found after the rename\n", someChild.c_str());
        }
      });
  searchAfter();
  if (away) idx->Rename(renamed, tree.renameDir, true);
  check("renames", count0);
  std::printf("  Rename of a %zu-entry folder: %.2f ms (slowest %.2f), next search %.2f ms, in all %.2f ms | target <= 100 ms: %s\n",
              tree.renameCount + 1, rn.median, rn.max, medianOf(thenSearch), inAll(rn.median, medianOf(thenSearch)),
              verdict(inAll(rn.median, medianOf(thenSearch)) <= 100));
  (void)firstResult;

  // ---- cache file: save, then a start-up's restore into an empty index ----
  const std::string file = cacheBase + "/" + std::to_string(n) + "/index.bin";
  t0 = Clock::now();
  if (base::Error err = idx->SaveToFile(file)) {
    std::printf("\nWRONG: cache save failed: %s\n", err.message().c_str());
    return;
  }
  const double saveMs = msSince(t0);
  idx.reset();
  malloc_trim(0);
  const int64_t rssBefore = residentBytes();
  auto fresh = engine::NewIndex();
  t0 = Clock::now();
  base::Result<int64_t> loaded = fresh->LoadFromFile(file);
  const double loadMs = msSince(t0);
  t0 = Clock::now();
  fresh->Search(probe, "", {}, "name", true, 100, 0, false);
  const double firstMs = msSince(t0);
  malloc_trim(0);
  const int64_t rssLoaded = residentBytes();
  std::filesystem::remove(file);
  if (!loaded.ok() || loaded.value != count0) {
    std::printf("\nWRONG: the cache load gave %lld records, expected %lld\n", loaded.ok() ? static_cast<long long>(loaded.value) : -1LL,
                static_cast<long long>(count0));
  }
  std::printf("\ncache file: save %.0f ms, load into an empty index %.0f ms, first search after the load %.2f ms;\n"
              "  RSS per record after the load %.1f B\n",
              saveMs, loadMs, firstMs, double(rssLoaded - rssBefore) / n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    long long v = std::atoll(argv[i]);
    if (v < 1000) {
      std::fprintf(stderr, "usage: search_bench [records ...]   (each at least 1000; default 1000000 2000000)\n");
      return 2;
    }
    sizes.push_back(static_cast<size_t>(v));
  }
  if (sizes.empty() && std::getenv("VZ_BENCH_SIZES")) {
    // A comma- or space-separated list, for runs through scripts/bench.
    std::string list = std::getenv("VZ_BENCH_SIZES");
    for (char& ch : list) ch = ch == ',' ? ' ' : ch;
    std::istringstream in(list);
    for (size_t v; in >> v;) sizes.push_back(std::max<size_t>(v, 1000));
  }
  if (sizes.empty()) sizes = {1000000, 2000000};
  const char* c = std::getenv("VZ_BENCH_CACHE");
  const std::string cacheBase = c && *c ? c : "/var/tmp/vzb";
  // Byte-wise matching for grep and plocate, as the index compares bytes.
  setenv("LC_ALL", "C", 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!platform::FindInPath("plocate")) std::printf("plocate not found: its figures are left out\n");
  int status = 0;
  for (size_t n : sizes) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      runSize(n, cacheBase);
      std::fflush(stdout);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}
