// RootIndexer: the indexed root and the background work that keeps the index and its cache file
// in step with it.
//
// It owns the current root and the cache file's path, the one scan task, the periodic cache
// save and the content re-index. Start(root, clear) makes root the current root, has the watcher
// follow it, and either restores the index from the cache file (whole volume only) or starts a
// scan task. Only one scan task exists at a time: a new job cancels the previous task and waits
// for it before it goes on, so the last job started is the one whose scan runs to its end and
// saves; a task whose job is no longer the latest neither scans nor saves. The task waits for
// the watcher's watches before it reads (that wait is part of the scan: Scanning() is true from
// the job's start). Content re-indexes are coalesced: asked for while one runs, one more runs
// after it. Stop cancels the scan, the content re-index and the waits, and joins every task.
// Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/task_group.h"
#include "engine/store/index.h"
#include "engine/scan/scanner.h"
#include "engine/live/watcher.h"

namespace server {

class RootIndexer {
 public:
  RootIndexer(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root,
              std::string cacheFile);
  ~RootIndexer();
  RootIndexer(const RootIndexer&) = delete;
  RootIndexer& operator=(const RootIndexer&) = delete;

  std::string Root() const;
  std::string CacheFile() const;
  // Indexes root: restores or scans as described above. Returns once root is current, the
  // watcher follows it and the restore is done or the scan task started. Does nothing after Stop.
  void Start(const std::string& root, bool clear);
  // True while a scan job's task waits for the watches or scans.
  bool Scanning() const;
  // Starts the periodic cache save (once; later calls do nothing).
  void StartAutoSave();
  // Asks for a content re-index; one that is asked for while one runs starts after it.
  void ReindexContent();
  // Cancels the scan and every wait, and joins every task. Idempotent.
  void Stop();

 private:
  void scanTask(std::stop_token stop, std::string root, std::string cacheFile, uint64_t job);
  bool isLatest(uint64_t job) const;
  void autoSaveTick();

  engine::Index& index_;
  engine::Scanner& scanner_;
  engine::Watcher& watcher_;

  mutable std::mutex mu_;  // guards root_, cacheFile_, job_, stopped_
  std::string root_;
  std::string cacheFile_;
  uint64_t job_ = 0;
  bool stopped_ = false;

  std::mutex jobMu_;  // one job start at a time; guards autoSaveStarted_ and the scan's start
  bool autoSaveStarted_ = false;

  std::mutex contentMu_;  // guards contentWanted_ and contentStarted_
  std::condition_variable_any contentCv_;
  bool contentWanted_ = false;
  bool contentStarted_ = false;

  // The scan task (one at a time: a job stops the previous one's before it starts its own).
  base::TaskGroup scans_;
  // The periodic save and the content task.
  base::TaskGroup tasks_;
};

}  // namespace server
