// The memory of the real program while a client pages through a large index: whatever the
// searches took for their own work goes back to the system soon after the last page.
//
// The program indexes a tree of empty files of its own (nothing else changes the index while
// the memory is read). VZ_PAGING_RECORDS sets the file count (default 200000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::WaitUntil;
using namespace std::chrono_literals;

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

// Writes a tree of about n empty files below root: 300 a folder, three levels deep, mixed
// extensions, so that the sort keys have many distinct values and some ties.
void writeTree(const std::string& root, size_t n) {
  static const char* kExt[] = {"txt", "pdf", "jpg", "cpp", "h", "md", "png", "json"};
  const size_t perFolder = 300;
  char path[512];
  for (size_t i = 0; i < n; ++i) {
    const size_t folder = i / perFolder;
    std::snprintf(path, sizeof path, "%s/a%02zu/b%02zu/c%04zu", root.c_str(), folder % 7, folder % 31, folder);
    if (i % perFolder == 0) {
      std::filesystem::create_directories(path);
      continue;
    }
    const size_t len = std::strlen(path);
    std::snprintf(path + len, sizeof path - len, "/file-%zu-%zu.%s", (i * 7919) % 100003, i, kExt[i % 8]);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
}

struct PagingCase {
  const char* label;
  std::string query;  // the query string without offset
};

TEST(SearchMemoryIntegrationTest, MemoryGoesBackAfterPagingThroughEveryRecord) {
  if (vztest::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const size_t n = recordCount();
  TempDir home("vz-paging"), tree("vz-paging");
  writeTree(tree.path(), n);
  if (HasFatalFailure()) return;

  const std::vector<PagingCase> cases = {
      {"blank query, default order", "/api/search?q=&limit=500"},
      {"folder scope, path order", "/api/search?q=&limit=500&sort=path&asc=true&folder=" + tree.path()},
  };
  for (const PagingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A program of its own for each case, so that each starts from the same memory.
    Program p({"-nogui", "-path", tree.path()}, home.path());
    const std::string url = p.URL(30s);
    ASSERT_FALSE(url.empty()) << p.Err();
    httplib::Client cli(url);
    cli.set_read_timeout(60, 0);
    auto get = [&](const std::string& target) {
      auto r = cli.Get(target.c_str());
      return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    };
    // The scan has ended and the watches are set.
    ASSERT_TRUE(WaitUntil([&] {
      json s = get("/api/status");
      return s.is_object() && !s["is_scanning"].get<bool>() && s["indexed_count"].get<int64_t>() >= static_cast<int64_t>(n);
    }, 120s)) << p.Out();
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
