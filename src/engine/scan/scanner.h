// Scanner: fills the Index from the file system.
//
// Scan walks every file and folder below a root (links never followed; engine/tree_walk.h) and
// hands the records to the index a thousand at a time. Several walkers share the work: each
// walks depth first, names in byte order, and hands a folder it meets to a walker that has none;
// each walker stores its own batches in the index, so batches come folder by folder, and the
// folder entered last (Stats().currentPath) is the one a single depth-first walk enters last.
// For the whole volume ("/") a few system folders are left out; ".git" folders are not entered
// and "*.app" folders become one record. One scan runs at a time: a new Scan cancels the running
// one and waits for it to return before it empties the index. Stop cancels without waiting.
// Stats and IsScanning are safe from any thread at any time. A scan's walkers have finished, and
// every record they read is in the index, before Scan returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "engine/store/index.h"

namespace engine {

struct ScannerStats {
  int64_t scanned = 0;      // records produced by the latest scan
  int64_t bytes = 0;        // sum of the sizes of its non-folder records
  bool isScanning = false;
  std::string currentPath;  // the folder entered last
  std::string rootPath;     // the root as passed to the latest Scan
};

class Scanner {
 public:
  explicit Scanner(Index& index);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // One whole scan on the calling thread. Returns no error when the walk ended by itself,
  // "invalid root path: %w" when the cleaned root cannot be read, and the cancellation error
  // ("context canceled") when a newer scan, Stop or stop cancelled it. clear empties the index
  // first. A stop requested before the scan begins, even while it waits for its turn, is seen.
  base::Error Scan(const std::string& root, bool clear, std::stop_token stop = {});
  // Cancels the latest scan, if any, and returns at once.
  void Stop();
  ScannerStats Stats() const;
  bool IsScanning() const;

 private:
  struct Walk;

  // Waits for the turn Scan took when it began (turns are served in the order they were taken,
  // so a scan superseded while waiting never runs after its successor).
  void waitForTurn(uint64_t turn);
  void endTurn();
  void setCurrentPath(const std::string& path);

  Index& index_;
  std::atomic<int64_t> scanned_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> isScanning_{false};

  // Guards currentPath_, rootPath_, cancel_ and nextTurn_; held only for the access itself.
  mutable std::mutex mu_;
  std::string currentPath_;
  std::string rootPath_;
  std::optional<std::stop_source> cancel_;  // cancels the latest scan; empty until the first
  uint64_t nextTurn_ = 0;

  // The scan lock: one scan at a time, in turn order.
  std::mutex scanMu_;
  std::condition_variable scanCv_;
  uint64_t servingTurn_ = 0;
};

std::unique_ptr<Scanner> NewScanner(Index& index);

}  // namespace engine
