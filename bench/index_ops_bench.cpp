// Index store benchmark at whole-disk sizes: memory per record, subtree and single changes,
// the first search after a change, searches while changes arrive, and name searches beside
// plocate (a database built by plocate-build from the same paths; timed for a page of 100, -l
// 100, and for the count, -c) and LC_ALL=C grep -F -i -c over a file of them (output to a pipe),
// measured in the same run. Program times are Index::Search calls (page of 100 and the total).
//
// Run with: scripts/bench index_ops_bench            (1,000,000 and 2,000,000 records)
//       or: build/bench/index_ops_bench 1000000       (one size)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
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

// Wall-clock milliseconds on steady_clock, which never jumps back with system time changes.
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Median wall time of runs calls, after one warm-up call.
double medianMs(int runs, const std::function<void()>& fn) {
  // The warm-up run is not recorded, so first-call costs such as building a view stay out of the
  // median.
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(msSince(t0));
  }
  // Sorting and taking index size/2 gives the middle value for an odd count: index 2 of 5 and
  // index 10 of 21. For an even count it gives the upper of the two middle values.
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// /proc/self/statm gives sizes in pages, total first and resident second; 25,000 resident pages at
// 4096 bytes make 102,400,000 bytes.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- a tree of realistic shape: home folders, source trees, caches, /usr-like ----

const char* kDirs[] = {"src", "lib", "include", "docs", "test", "build", "assets", "images", "icons", "share",
                       "bin", "etc", ".config", ".cache", "node_modules", "vendor", "dist", "tmp", "data",
                       "locale", "LC_MESSAGES", "man", "python3", "site-packages", "__pycache__", "resources",
                       "Documents", "Downloads", "Pictures", "Music", "Projects", "Library", "Photos",
                       "Application Support", "Caches", "Work", "Invoices", "Archive", "2021", "2022", "2023",
                       "internal", "common", "core", "utils", "api", "server", "client", "web", "static",
                       "components", "modules", "plugins", "examples", "scripts", "tools", "third_party",
                       "Frameworks", "Headers", "js", "css", "models", "views", "fixtures", "logs", "@types",
                       "lodash", "webpack", "helpers", "Screenshots"};
// All entries are lower-case ASCII, which word(true) needs because it capitalises by shifting the
// first byte from 'a' to 'A'.
const char* kWords[] = {"main", "index", "util", "config", "readme", "setup", "test", "helper", "parser",
                        "reader", "writer", "client", "server", "model", "view", "list", "table", "image",
                        "photo", "report", "budget", "notes", "draft", "final", "letter", "invoice", "summary",
                        "data", "export", "backup", "module", "string", "buffer", "stream", "thread", "window",
                        "button", "layout", "theme", "font", "icon", "logo", "track", "song", "album", "scan",
                        "manual", "guide", "plan", "meeting", "slides", "chart", "sheet", "record"};
// Repeated entries (".h", ".js", ".png") double their share. "" gives names with no extension.
const char* kExts[] = {".c", ".h", ".h", ".cpp", ".py", ".pyc", ".js", ".js", ".ts", ".json", ".md", ".txt",
                       ".html", ".css", ".png", ".png", ".jpg", ".JPG", ".svg", ".pdf", ".docx", ".mp3",
                       ".so", ".o", ".gz", ".go", ".rs", ".java", ".xml", ".log", ".mo", ""};

// The seed fixes the tree, so a size produces the same paths every run. seen rejects repeated
// paths, and byDepth[d] holds the folders created at level d. The seven roots sit at level 2, so
// the levels count steps below them rather than path components. About 7% of n are folders and the
// rest are files.
std::vector<std::pair<std::string, bool>> generate(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(n);
  std::unordered_set<std::string> seen;
  auto add = [&](std::string p, bool dir) {
    if (!seen.insert(p).second) return false;
    out.emplace_back(std::move(p), dir);
    return true;
  };
  std::vector<std::vector<std::string>> byDepth(12);
  for (const char* root : {"/usr/share/doc", "/usr/lib/python3/dist-packages", "/home/alice/Projects/company",
                           "/opt/tools/sdk/current", "/var/lib/containers/storage", "/home/bob/Documents/Work",
                           "/srv/www/site/releases"}) {
    byDepth[2].push_back(root);
    add(root, true);
  }
  // The weights add up to 71, matching rng() % 71, so the loop always returns. For example, r = 5
  // subtracts 2 at level 3 and 4 at level 4, goes negative, and picks level 4.
  const int weight[12] = {0, 0, 0, 2, 4, 8, 11, 12, 12, 10, 7, 5};
  auto depth = [&] {
    int r = static_cast<int>(rng() % 71);
    for (int d = 3; d < 12; ++d) {
      if ((r -= weight[d]) < 0) return d;
    }
    return 11;
  };
  auto word = [&](bool cap) {
    std::string w = kWords[rng() % std::size(kWords)];
    if (cap) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  while (out.size() < n * 7 / 100) {
    int d = depth();
    while (byDepth[d - 1].empty()) --d;
    std::string name = kDirs[rng() % std::size(kDirs)];
    // One folder name in three is a word and a number, and a third of those are capitalised.
    if (rng() % 3 == 0) name = word(rng() % 3 == 0) + "-" + std::to_string(rng() % 1000);
    std::string p = byDepth[d - 1][rng() % byDepth[d - 1].size()] + "/" + name;
    // Only a new folder is recorded as a parent. A repeat is dropped, and the loop draws again
    // until 7% of n is reached.
    if (add(p, true)) byDepth[d].push_back(std::move(p));
  }
  while (out.size() < n) {
    const int d = depth();
    // Files hang on folders of the drawn level, so a level with no folders yet is redrawn.
    if (byDepth[d].empty()) continue;
    std::string name;
    switch (rng() % 10) {
      case 0:
        for (int i = 0; i < 40; ++i) name += "0123456789abcdef"[rng() % 16];
        break;
      case 1: name = "IMG_" + std::to_string(1000 + rng() % 9000) + ".JPG"; break;
      case 2: name = word(true) + word(true) + kExts[rng() % std::size(kExts)]; break;
      case 3: name = word(false) + "-" + std::to_string(rng() % 1000) + kExts[rng() % std::size(kExts)]; break;
      default: name = word(false) + "_" + word(false) + kExts[rng() % std::size(kExts)]; break;
    }
    // A duplicate file path is dropped and the loop draws again, so the result holds exactly n
    // distinct paths.
    add(byDepth[d][rng() % byDepth[d].size()] + "/" + name, false);
  }
  return out;
}

// count entries below root, in subfolders of 100 files each
void addFolder(std::vector<std::pair<std::string, bool>>& paths, const std::string& root, int count) {
  // Every index with i % 101 == 0 opens a new sub folder, and the next 100 indices are files in
  // it. For count 10000, i runs 0..9998, giving 99 sub folders and 9,900 files, plus the root:
  // 10,000 entries.
  paths.emplace_back(root, true);
  for (int i = 0; i < count - 1; ++i) {
    if (i % 101 == 0) {
      paths.emplace_back(root + "/sub" + std::to_string(i / 101), true);
    } else {
      paths.emplace_back(root + "/sub" + std::to_string(i / 101) + "/file" + std::to_string(i) + ".dat", false);
    }
  }
}

// Size and both time values are derived from i, so a path re-added with the same i gets the same
// record. Folders get size 4096; file i = 3 gets size 23,757.
engine::RecordPtr recordFor(const std::string& p, bool dir, size_t i) {
  return engine::NewFileRecord(p, dir ? 4096 : static_cast<int64_t>((i * 7919) % 5000000),
                               1500000000 + static_cast<int64_t>(i % 100000),
                               1600000000 + static_cast<int64_t>((i * 31) % 100000), dir);
}

// Trailing newlines are trimmed so that plocate -c prints as a bare number in the table. A failed
// run shows its error text in place of the output.
std::string runTool(const std::vector<std::string>& args) {
  auto r = platform::Run(args, {.captureOutput = true});
  std::string out = r.ok() ? r.value.output : "error: " + r.err.message();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Generates n − 60,000 paths, then adds 10,000 and 50,000 entries for the two big folders used by
// the subtree tests, so the index holds n records in all.
void runSize(size_t n) {
  std::printf("\n==== %zu records ====\n", n);
  auto paths = generate(n - 60000, static_cast<uint32_t>(n));
  addFolder(paths, "/home/alice/big10k", 10000);
  addFolder(paths, "/home/alice/big50k", 50000);
  size_t bytes = 0;
  for (const auto& [p, d] : paths) bytes += p.size();
  std::printf("paths: %zu, mean path %.1f bytes\n", paths.size(), double(bytes) / double(paths.size()));

  // The process id in the name keeps concurrent runs from sharing list, database or cache files.
  const std::string tmp = std::filesystem::temp_directory_path() / ("index_ops_bench." + std::to_string(getpid()));
  const std::string listFile = tmp + ".txt", dbFile = tmp + ".db";
  {
    std::ofstream out(listFile);
    for (const auto& [p, d] : paths) out << p << '\n';
  }
  runTool({"/usr/sbin/plocate-build", "-l", "no", "-p", listFile, dbFile});

  // ---- memory: built the way a scan builds it, in batches of 1000 ----
  malloc_trim(0);
  // Trimming before this reading keeps memory freed while generating paths out of the per-record
  // growth.
  const int64_t rss0 = residentBytes();
  auto idx = engine::NewIndex();
  auto t0 = Clock::now();
  {
    std::vector<engine::RecordPtr> batch;
    for (size_t i = 0; i < paths.size(); ++i) {
      batch.push_back(recordFor(paths[i].first, paths[i].second, i));
      if (batch.size() == 1000) {
        idx->BatchAdd(batch);
        batch.clear();
      }
    }
    idx->BatchAdd(batch);
  }
  const double buildMs = msSince(t0);
  // With INDEX_BENCH_PROFILE set, the run returns right after the build and the profiling loop,
  // skipping every other measurement below.
  if (const char* q = std::getenv("INDEX_BENCH_PROFILE")) {
    // A loop of one query, for a profiler.
    auto p0 = Clock::now();
    const char* off = std::getenv("INDEX_BENCH_OFFSET");
    const int64_t offset = off ? std::stoll(off) : 0;
    for (int i = 0; i < 200; ++i) idx->Search(q, "", {}, "name", true, 100, offset, false);
    std::printf("profile: %.2f ms per search of [%s]\n", msSince(p0) / 200, q);
    return;
  }
  idx->Search("x", "", {}, "name", true, 1, 0, false);  // the view, and the workers, exist
  malloc_trim(0);
  // The growth is divided by the index's own count; 150 MB over 1,000,000 records prints 150 bytes
  // per record.
  const int64_t rss1 = residentBytes();
  std::printf("build %.0f ms; RSS growth %.1f bytes/record (target <= 150); path text alone %.1f bytes/record\n", buildMs,
              double(rss1 - rss0) / double(idx->Count()), double(bytes) / double(paths.size()));

  // ---- searches beside plocate and grep ----
  struct Q {
    const char* label;
    std::string q;
    const char* sort;
    int64_t offset;
  };
  const Q queries[] = {
      {"rare term, page of 100", "budget_summary", "name", 0},
      {"no match", "zqxjv", "name", 0},
      {"common 2-letter term", "in", "name", 0},
      {"wildcard *.pdf", "*.pdf", "name", 0},
      {"blank, by name, first page", "", "name", 0},
      {"blank, by name, offset 10,000", "", "name", 10000},
      {"common term, by size, offset 10,000", "in", "size", 10000},
  };
  std::printf("%-38s %10s %10s %10s %10s %10s %10s\n", "query", "program", "total", "plocate", "plocate -c", "count",
              "grep -c");
  for (const Q& q : queries) {
    engine::SearchResult r;
    const double ms = medianMs(5, [&] { r = idx->Search(q.q, "", {}, q.sort, true, 100, q.offset, false); });
    std::string plocateMs = "-", plocateCountMs = "-", plocateCount = "-", grepMs = "-";
    // plocate and grep only take part for a non-empty query at offset 0; blank and offset rows
    // print "-".
    if (!q.q.empty() && q.offset == 0) {
      std::string out;
      const double pm = medianMs(5, [&] { out = runTool({"plocate", "-d", dbFile, "-i", "-l", "100", q.q}); });
      std::string count;
      const double pc = medianMs(5, [&] { count = runTool({"plocate", "-d", dbFile, "-i", "-c", q.q}); });
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", pm);
      plocateMs = buf;
      std::snprintf(buf, sizeof buf, "%.1f", pc);
      plocateCountMs = buf;
      plocateCount = count;
      // grep -F would match "*" literally, so wildcard queries get no grep figure.
      if (q.q.find('*') == std::string::npos) {
        std::string g;
        // LC_ALL=C makes grep compare bytes. With one path per line, -c counts matching paths.
        const double gm = medianMs(3, [&] { g = runTool({"env", "LC_ALL=C", "grep", "-F", "-i", "-c", q.q, listFile}); });
        std::snprintf(buf, sizeof buf, "%.1f", gm);
        grepMs = buf;
      }
    }
    std::printf("%-38s %8.1fms %10lld %8sms %8sms %10s %8sms\n", q.label, ms, static_cast<long long>(r.total),
                plocateMs.c_str(), plocateCountMs.c_str(), plocateCount.c_str(), grepMs.c_str());
  }

  // ---- the first search after a change ----
  const double warm = medianMs(9, [&] { idx->Search("budget_summary", "", {}, "name", true, 100, 0, false); });
  int k = 0;
  // k cycles through three paths, so after the first three calls each change updates an existing
  // record. Every timed call pays for the change plus the search that follows it.
  const double first = medianMs(9, [&] {
    idx->AddOrUpdate(engine::NewFileRecord("/home/alice/changed" + std::to_string(k++ % 3) + ".txt", 1, 2, 3, false));
    idx->Search("budget_summary", "", {}, "name", true, 100, 0, false);
  });
  std::printf("rare term: warm %.2f ms, first after a change %.2f ms (ratio %.2f, target <= 2)\n", warm, first, first / warm);

  // ---- searches while 1,000 changes a second arrive ----
  {
    std::atomic<bool> stop{false};
    // sleep_until on a schedule that advances by 1 ms per change keeps the rate at 1,000 a second,
    // even when one change runs long.
    std::thread writer([&] {
      auto next = Clock::now();
      for (size_t i = 0; !stop; ++i) {
        const std::string p = "/home/bob/churn/f" + std::to_string(i % 5000) + ".txt";
        if (i % 2 == 0) {
          idx->AddOrUpdate(engine::NewFileRecord(p, 1, 2, 3, false));
        } else {
          idx->Remove(p);
        }
        next += std::chrono::microseconds(1000);
        std::this_thread::sleep_until(next);
      }
    });
    const double busy = medianMs(21, [&] { idx->Search("budget_summary", "", {}, "name", true, 100, 0, false); });
    stop = true;
    writer.join();
    std::printf("rare term with 1,000 changes/s arriving: %.2f ms vs quiet %.2f ms (%+.0f%%, target within 20%%)\n", busy,
                warm, 100.0 * (busy - warm) / warm);
  }

  // ---- subtree and single changes ----
  {
    idx->Search("x", "", {}, "name", true, 1, 0, false);
    t0 = Clock::now();
    idx->RemovePrefix("/home/alice/big10k");
    std::printf("RemovePrefix of a 10,000-entry folder: %.2f ms (target <= 50)\n", msSince(t0));

    idx->Search("x", "", {}, "name", true, 1, 0, false);
    t0 = Clock::now();
    idx->Rename("/home/alice/big50k", "/home/bob/moved50k", true);
    std::printf("Rename of a 50,000-entry folder: %.2f ms (target <= 100)\n", msSince(t0));
    // With an empty query and the new folder as the second argument, total counts what is found
    // below the moved folder.
    const int64_t moved = idx->Search("", "/home/bob/moved50k", {}, "name", true, 1, 0, false).total;
    std::printf("  entries below the new name: %lld\n", static_cast<long long>(moved));

    std::vector<std::string> files;
    std::mt19937 rng(7);
    // Steps of 1 to 150 with a fixed seed pick the same spread of plain files every run. Folders
    // and the two big folders are skipped, with at most 10,000 picked.
    for (size_t i = 0; i < paths.size() && files.size() < 10000; i += 1 + rng() % 150) {
      if (!paths[i].second && !paths[i].first.starts_with("/home/alice/big")) files.push_back(paths[i].first);
    }
    idx->Search("x", "", {}, "name", true, 1, 0, false);
    t0 = Clock::now();
    for (const std::string& f : files) idx->Remove(f);
    std::printf("%zu single removes: %.2f ms in all (target <= 100)\n", files.size(), msSince(t0));
    t0 = Clock::now();
    size_t i = 0;
    for (const std::string& f : files) {
      // i restarts at 0, so re-added files get sizes and times that differ from their first add.
      idx->AddOrUpdate(recordFor(f, false, i++));
      idx->View();  // what a search after each change takes first
    }
    std::printf("%zu single adds, each followed by a new search view: %.2f ms in all\n", files.size(), msSince(t0));
  }

  // ---- cache file ----
  {
    const std::string cache = tmp + ".cache";
    t0 = Clock::now();
    if (auto err = idx->SaveToFile(cache)) std::printf("save failed: %s\n", err.message().c_str());
    const double saveMs = msSince(t0);
    // A new, empty index takes the load, so the timed search after it measures a freshly restored
    // index.
    auto fresh = engine::NewIndex();
    t0 = Clock::now();
    auto res = fresh->LoadFromFile(cache);
    const double loadMs = msSince(t0);
    t0 = Clock::now();
    fresh->Search("budget_summary", "", {}, "name", true, 100, 0, false);
    std::printf("cache file: save %.0f ms, load %.0f ms (%lld records), first search after the load %.2f ms\n", saveMs,
                loadMs, static_cast<long long>(res.value), msSince(t0));
    std::filesystem::remove(cache);
  }
  std::filesystem::remove(listFile);
  std::filesystem::remove(dbFile);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as it is printed, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("index_ops_bench: %u cores reported\n", std::thread::hardware_concurrency());
  // Each argument is one record count, run in order; with none given, 1,000,000 and then 2,000,000
  // are run.
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) runSize(static_cast<size_t>(std::stoull(argv[i])));
  } else {
    runSize(1000000);
    runSize(2000000);
  }
  return 0;
}
