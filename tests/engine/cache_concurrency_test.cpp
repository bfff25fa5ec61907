#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/cache.h"
#include "engine/index.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = fs::temp_directory_path() / "vz_cache_conc_XXXXXX";
    if (!::mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::unique_ptr<Index> indexOf(size_t n, std::string_view prefix = "/data/file-") {
  auto idx = NewIndex();
  std::vector<RecordPtr> recs;
  for (size_t i = 0; i < n; ++i) {
    recs.push_back(NewFileRecord(std::string(prefix) + std::to_string(i) + ".txt", 1, 2, 3, false));
  }
  idx->BatchAdd(recs);
  return idx;
}

// The temporary file is a FIFO, so the save blocks in its writes until the test reads: the
// test can change the index at a moment when the save has copied the records and is writing.
void saveThroughFifo(bool changeWhileWriting) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  ASSERT_EQ(::mkfifo((file + ".tmp." + std::to_string(::getpid())).c_str(), 0600), 0);
  auto idx = indexOf(20000);  // far more than the pipe and the write buffer hold

  base::Error saveErr;
  std::thread saver([&] { saveErr = idx->SaveToFile(file); });
  int fd = ::open((file + ".tmp." + std::to_string(::getpid())).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string stream;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);  // the save is writing now
  ASSERT_GT(n, 0);
  stream.append(buf, static_cast<size_t>(n));
  if (changeWhileWriting) idx->AddOrUpdate(NewFileRecord("/landed/during/save", 1, 1, 1, false));
  while ((n = ::read(fd, buf, sizeof buf)) > 0) stream.append(buf, static_cast<size_t>(n));
  ::close(fd);
  saver.join();

  ASSERT_TRUE(saveErr.ok()) << saveErr.message();
  EXPECT_EQ(idx->IsDiskDirty(), changeWhileWriting);
  // The stream holds the records as they were copied, without the late change.
  auto decoded = DecodeIndexStream(stream);
  ASSERT_TRUE(decoded.ok()) << decoded.err.message();
  EXPECT_EQ(decoded.value.size(), 20000u);
}

TEST(IndexCacheConcurrencyTest, ChangeDuringSaveKeepsDiskDirty) { saveThroughFifo(true); }

TEST(IndexCacheConcurrencyTest, SaveWithoutChangeClearsDiskDirty) { saveThroughFifo(false); }

TEST(IndexCacheConcurrencyTest, OverlappingSavesAndLoadsNeverSeeAPartialFile) {
  TempDir dir;
  const std::string file = dir / "index.bin";
  auto idx = indexOf(8000);  // a little over the write buffer
  ASSERT_TRUE(idx->SaveToFile(file).ok());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!idx->SaveToFile(file).ok()) ++failures;
      }
    });
  }
  std::thread mutator([&] {
    for (int i = 0; !done; ++i) idx->AddOrUpdate(NewFileRecord("/extra/" + std::to_string(i % 50), 1, 1, 1, false));
  });
  std::thread loader([&] {
    while (!done) {
      auto other = NewIndex();
      auto res = other->LoadFromFile(file);
      if (!res.ok() || res.value < 8000) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  mutator.join();
  loader.join();
  EXPECT_EQ(failures.load(), 0);

  auto back = NewIndex();
  auto res = back->LoadFromFile(file);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_GE(res.value, 8000);
}

}  // namespace
}  // namespace engine
