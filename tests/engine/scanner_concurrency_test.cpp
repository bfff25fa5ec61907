#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two trees shared by the tests: a large one that takes a while to walk and a small one.
class ScannerConcurrencyTest : public ::testing::Test {
 protected:
  static constexpr int kFolders = 50, kFilesPerFolder = 1000;
  static constexpr int64_t kLargeEntries = 1 + kFolders + kFolders * kFilesPerFolder;
  static constexpr int64_t kSmallEntries = 1 + 2500;

  static void SetUpTestSuite() {
    base_ = std::make_unique<vztest::TempDir>("vz-scan-conc");
    fs::create_directories(large());
    for (int d = 0; d < kFolders; ++d) {
      std::string dir = large() + "/dir" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) vztest::Touch(dir + "/file" + std::to_string(f) + ".txt");
    }
    fs::create_directories(small());
    for (int f = 0; f < kSmallEntries - 1; ++f) vztest::Touch(small() + "/f" + std::to_string(f));
  }
  static void TearDownTestSuite() { base_.reset(); }

  static std::string large() { return *base_ / "large"; }
  static std::string small() { return *base_ / "small"; }

  static std::unique_ptr<vztest::TempDir> base_;
};
std::unique_ptr<vztest::TempDir> ScannerConcurrencyTest::base_;

TEST_F(ScannerConcurrencyTest, NewScanCancelsTheRunningOneAndRunsAfterIt) {
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  base::Error first;
  std::thread t([&] { first = scanner->Scan(large(), true); });
  ASSERT_TRUE(vztest::WaitUntil([&] { return scanner->Stats().scanned > 0; }, 30s));

  base::Error second = scanner->Scan(small(), true);
  t.join();
  EXPECT_EQ(first.message(), "context canceled");
  ASSERT_TRUE(second.ok()) << second.message();
  // The second scan cleared the index after the first had handed over its last batch.
  EXPECT_EQ(idx->Count(), kSmallEntries);
  for (const RecordPtr& r : *idx->snapshot()) EXPECT_TRUE(r->Path().starts_with(small())) << r->Path();
  ScannerStats st = scanner->Stats();
  EXPECT_EQ(st.scanned, kSmallEntries);
  EXPECT_EQ(st.rootPath, small());
  EXPECT_FALSE(st.isScanning);
}

TEST_F(ScannerConcurrencyTest, StopCancelsAndKeepsWhatWasFound) {
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  scanner->Stop();  // nothing to stop yet: harmless

  base::Error err;
  std::thread t([&] { err = scanner->Scan(large(), true); });
  ASSERT_TRUE(vztest::WaitUntil([&] { return scanner->Stats().scanned > 0; }, 30s));
  scanner->Stop();
  t.join();
  EXPECT_EQ(err.message(), "context canceled");
  // Every record produced before the stop reached the index, the last partial batch included.
  ScannerStats st = scanner->Stats();
  EXPECT_EQ(idx->Count(), st.scanned);
  EXPECT_LT(st.scanned, kLargeEntries);
  EXPECT_FALSE(st.isScanning);

  scanner->Stop();  // after the scan ended: harmless, and the next scan is not affected
  ASSERT_TRUE(scanner->Scan(small(), true).ok());
  EXPECT_EQ(idx->Count(), kSmallEntries);
}

// The caller's stop token cancels a scan as Stop does: one requested before the scan begins is
// seen (the scan reads nothing), and one requested while it runs ends it.
TEST_F(ScannerConcurrencyTest, TheCallersStopCancelsTheScan) {
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  std::stop_source early;
  early.request_stop();
  EXPECT_EQ(scanner->Scan(large(), true, early.get_token()).message(), "context canceled");
  EXPECT_EQ(idx->Count(), 0);

  std::jthread t([&](std::stop_token stop) { EXPECT_EQ(scanner->Scan(large(), true, stop).message(), "context canceled"); });
  ASSERT_TRUE(vztest::WaitUntil([&] { return scanner->Stats().scanned > 0; }, 30s));
  t.request_stop();
  t.join();
  EXPECT_LT(idx->Count(), kLargeEntries);
  EXPECT_FALSE(scanner->IsScanning());
}

TEST_F(ScannerConcurrencyTest, StatsDuringAScanAndBatchesOfAThousand) {
  auto idx = NewIndex();
  auto scanner = NewScanner(*idx);
  std::atomic<bool> done{false};
  base::Error err;
  std::thread t([&] {
    err = scanner->Scan(large(), true);
    done = true;
  });

  int64_t lastScanned = 0;
  bool sawScanning = false;
  std::vector<int64_t> counts;
  while (!done) {
    ScannerStats st = scanner->Stats();
    int64_t count = idx->Count();
    EXPECT_GE(st.scanned, lastScanned);
    lastScanned = st.scanned;
    if (st.isScanning) {
      sawScanning = true;
      EXPECT_EQ(st.rootPath, large());
      EXPECT_TRUE(st.currentPath.empty() || st.currentPath.starts_with(large())) << st.currentPath;
    }
    counts.push_back(count);
  }
  t.join();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(sawScanning);
  EXPECT_FALSE(scanner->IsScanning());
  EXPECT_EQ(idx->Count(), kLargeEntries);
  EXPECT_EQ(scanner->Stats().scanned, kLargeEntries);
  // The index grows a thousand records at a time; only the last batch is smaller.
  for (int64_t c : counts) EXPECT_TRUE(c % 1000 == 0 || c == kLargeEntries) << c;

  // 2,500 entries arrive as 1000, 1000 and 500.
  ASSERT_TRUE(scanner->Scan(small(), true).ok());
  EXPECT_EQ(idx->Count(), kSmallEntries);
}

}  // namespace
}  // namespace engine
