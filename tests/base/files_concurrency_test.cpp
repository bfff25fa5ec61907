// Whole-file replacement: saves of one path from several threads at once each leave the file
// holding one save's bytes whole, never a mix or a part, and leave no temporary file behind.
// Runs under ThreadSanitizer.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomicTest, ConcurrentSavesOfOnePathEachLeaveAWholeFile) {
  vztest::TempDir dir;
  const std::string file = (fs::path(dir.path()) / "settings.json").string();
  constexpr int kWriters = 6, kSaves = 40;
  // Each writer's text is one letter repeated, long enough that two writers sharing a temporary
  // file would show as a mix of letters or a short file.
  constexpr size_t kLen = 200 << 10;
  std::atomic<bool> failed{false}, torn{false};
  std::atomic<int> writersDone{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string text(kLen, static_cast<char>('a' + w));
      for (int i = 0; i < kSaves; ++i) {
        if (base::WriteFileAtomic(file, text, 0600)) failed = true;
      }
      ++writersDone;
    });
  }
  std::jthread reader([&] {
    while (writersDone.load() < kWriters) {
      const std::string got = vztest::ReadFile(file);
      if (got.empty()) continue;  // not written yet
      if (got.size() != kLen || got.find_first_not_of(got[0]) != std::string::npos) torn = true;
    }
  });
  writers.clear();
  reader.join();
  EXPECT_FALSE(failed.load());
  EXPECT_FALSE(torn.load());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "settings.json");
}

}  // namespace
