// The memory of the real program while a client pages through a large index: whatever the
// searches took for their own work goes back to the system soon after the last page.
//
// The program starts on the whole volume, so it restores its index from a cache file that this
// test writes (records below a folder that does not exist on disk): a large index without a
// large tree on disk. VZ_PAGING_RECORDS sets the record count (default 200000).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/index.h"
#include "support/program.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::WaitUntil;
using namespace std::chrono_literals;

// The folder of every record: no such folder exists, so no file-system event ever touches them.
const std::string kTop = "/vz-paging-records-not-on-disk";

int64_t rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

size_t recordCount() {
  const char* v = std::getenv("VZ_PAGING_RECORDS");
  return v && std::atoll(v) > 0 ? static_cast<size_t>(std::atoll(v)) : 200000;
}

// Writes a cache file of n records: 300 files a folder, three levels deep, mixed extensions,
// sizes and times, so that every sort key has many distinct values and some ties.
void writeCache(const std::string& file, size_t n) {
  auto idx = engine::NewIndex();
  static const char* kExt[] = {"txt", "pdf", "jpg", "cpp", "h", "md", "png", "json"};
  std::vector<std::string> paths;
  std::vector<engine::Index::Fields> batch;
  const size_t perFolder = 300;
  for (size_t start = 0; start < n; start += 100000) {
    const size_t end = std::min(n, start + 100000);
    paths.clear();
    batch.clear();
    for (size_t i = start; i < end; ++i) {
      const size_t folder = i / perFolder;
      char path[160];
      if (i % perFolder == 0) {
        std::snprintf(path, sizeof path, "%s/a%02zu/b%02zu/c%04zu", kTop.c_str(), folder % 7, folder % 31, folder);
        paths.emplace_back(path);
      } else {
        std::snprintf(path, sizeof path, "%s/a%02zu/b%02zu/c%04zu/file-%zu-%zu.%s", kTop.c_str(), folder % 7,
                      folder % 31, folder, (i * 7919) % 100003, i, kExt[i % 8]);
        paths.emplace_back(path);
      }
    }
    for (size_t i = start; i < end; ++i) {
      const bool dir = i % perFolder == 0;
      batch.push_back({.path = paths[i - start],
                       .size = dir ? 4096 : static_cast<int64_t>((i * 2654435761u) % 5000000),
                       .created = 1600000000 + static_cast<int64_t>(i % 86400),
                       .modified = 1650000000 + static_cast<int64_t>((i * 31) % 10000000),
                       .isDir = dir});
    }
    idx->BatchAddFields(batch);
  }
  ASSERT_FALSE(idx->SaveToFile(file));
}

struct PagingCase {
  const char* label;
  std::string query;  // the query string without offset
};

TEST(SearchMemoryIntegrationTest, MemoryGoesBackAfterPagingThroughEveryRecord) {
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const size_t n = recordCount();
  TempDir home("vz-paging");
  std::filesystem::create_directories(home / "cache/vuderizide");
  writeCache(home / "cache/vuderizide/index.bin", n);
  if (HasFatalFailure()) return;

  const std::vector<PagingCase> cases = {
      {"blank query, default order", "/api/search?q=&limit=500"},
      {"folder scope, path order", "/api/search?q=&limit=500&sort=path&asc=true&folder=" + kTop},
  };
  for (const PagingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // No -path: the whole volume, restored from the cache file. A program of its own for each
    // case, so that each starts from the same memory.
    Program p({"-nogui"}, home.path());
    const std::string url = p.URL(30s);
    ASSERT_FALSE(url.empty()) << p.Err();
    ASSERT_TRUE(p.WaitForOutput("Instantly restored", 60s)) << p.Out();
    httplib::Client cli(url);
    cli.set_read_timeout(60, 0);
    auto get = [&](const std::string& target) {
      auto r = cli.Get(target.c_str());
      return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    };
    // The first page builds what every later search shares (the view of the records); what is
    // resident after it is the baseline.
    json first = get(c.query + "&offset=0");
    ASSERT_TRUE(first.is_object());
    const int64_t total = first["total"].get<int64_t>();
    ASSERT_GE(total, static_cast<int64_t>(n));
    const int64_t before = rssKB(p.pid());
    int64_t peak = before;
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t offset = 500; offset < total; offset += 500) {
      json page = get(c.query + "&offset=" + std::to_string(offset));
      ASSERT_TRUE(page.is_object()) << "offset " << offset;
      ASSERT_FALSE(page["results"].is_null()) << "offset " << offset;
      if (offset % 20000 == 0) peak = std::max(peak, rssKB(p.pid()));
    }
    const double pagingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t atEnd = rssKB(p.pid());
    peak = std::max(peak, atEnd);
    int64_t after = atEnd;
    const bool back = WaitUntil([&] { return (after = rssKB(p.pid())) * 10 <= before * 13; }, 5s);
    std::printf("%s: %zu records, %lld pages in %.1f s; RSS before %lld kB, peak seen %lld kB, at the last page "
                "%lld kB, 5 s later %lld kB (x%.2f)\n",
                c.label, n, static_cast<long long>(total / 500), pagingSeconds, static_cast<long long>(before),
                static_cast<long long>(peak), static_cast<long long>(atEnd), static_cast<long long>(after),
                static_cast<double>(after) / static_cast<double>(before));
    EXPECT_TRUE(back) << "RSS " << before << " kB before the pages, " << after << " kB 5 s after the last";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0);
  }
}

}  // namespace
