#include "server/root_indexer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/free_memory.h"
#include "base/log.h"
#include "engine/content/content.h"

namespace server {

namespace {

constexpr auto kAutoSavePeriod = std::chrono::seconds(60);
// How long a scan waits for the watcher to set up its watches before it reads anyway.
constexpr auto kWatchSetUpWait = std::chrono::minutes(5);

// Only an index of the whole volume is ever written to or read from the cache file.
bool isWholeVolume(const std::string& root) { return root.empty() || root == "/"; }

}  // namespace

RootIndexer::RootIndexer(engine::Index& index, engine::Scanner& scanner, engine::Watcher& watcher, std::string root,
                         std::string cacheFile)
    : index_(index), scanner_(scanner), watcher_(watcher), root_(std::move(root)), cacheFile_(std::move(cacheFile)) {}

RootIndexer::~RootIndexer() { Stop(); }

std::string RootIndexer::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

std::string RootIndexer::CacheFile() const {
  std::lock_guard lock(mu_);
  return cacheFile_;
}

bool RootIndexer::Scanning() const { return scans_.Running() > 0 || scanner_.IsScanning(); }

bool RootIndexer::isLatest(uint64_t job) const {
  std::lock_guard lock(mu_);
  return job == job_ && !stopped_;
}

void RootIndexer::Start(const std::string& root, bool clear) {
  // Jobs start one at a time, in the order in which they take this lock: the root set here and
  // the scan task started below belong to the same job.
  std::lock_guard jobLock(jobMu_);
  uint64_t job;
  std::string cacheFile;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    root_ = root;
    job = ++job_;
    cacheFile = cacheFile_;
  }
  // The previous job's scan ends (cancelled) before anything of this one happens: it could
  // otherwise empty the index after this job's restore, or scan after this job's scan. The
  // task's stop token reaches the watcher's wait, the scan and the content rebuild it runs.
  scans_.StopRunning();

  // The cache file and its temporary files are the program's own writes, not changes of the
  // indexed tree: were they counted, every save would make the next one due.
  watcher_.SetOwnFile(cacheFile);
  if (base::Error err = watcher_.Start(root))
    base::ConsoleLine("Warning: failed to start FSEvents on " + root + ": " + err.message());

  struct stat st {};
  if (!clear && isWholeVolume(root) && !cacheFile.empty() && stat(cacheFile.c_str(), &st) == 0) {
    // Changes seen while the file is read are looked at again once its records are in.
    watcher_.BeginScan();
    auto loaded = index_.LoadFromFile(cacheFile);
    watcher_.EndScan();
    if (loaded.ok() && loaded.value > 0) {
      base::ConsoleLine("✓ Instantly restored " + std::to_string(loaded.value) + " files from cache (" + cacheFile +
                        "). Live FSEvents active, ready immediately.");
      return;
    }
  }

  scans_.Spawn([this, root, cacheFile, job](std::stop_token stop) { scanTask(stop, root, cacheFile, job); });
}

void RootIndexer::scanTask(std::stop_token stop, std::string root, std::string cacheFile, uint64_t job) {
  // The scan reads a folder only once the watcher sees every change there, and each change the
  // watcher handles while the scan runs is looked at again after it: what is on disk after the
  // change wins over what the scan read before it.
  // The wait ends as soon as the watches are set up, the watcher has no stream, or this task is
  // asked to stop.
  watcher_.WaitReady(kWatchSetUpWait, stop);
  if (stop.stop_requested() || !isLatest(job)) return;

  // Always from an emptied index.
  watcher_.BeginScan();
  base::Error err = scanner_.Scan(root, true, stop);
  watcher_.EndScan();
  // The scan's threads freed their listings and batches; nothing else gives that memory back
  // while no page is served.
  base::GiveBackFreeMemory();
  // A newer job took over while this one scanned: what it read is that job's to replace.
  if (stop.stop_requested() || !isLatest(job)) return;

  // The cache file is written only after a scan of the whole volume that ran to its end.
  if (!err && isWholeVolume(root) && !cacheFile.empty()) {
    if (base::Error saveErr = index_.SaveToFile(cacheFile))
      base::ConsoleLine("Warning: failed to save index cache: " + saveErr.message());
    else
      base::ConsoleLine("✓ Saved index cache to " + cacheFile + " (" + std::to_string(index_.Count()) + " files)");
  }
  const auto& content = index_.Content();
  if (content && content->IsEnabled()) ReindexContent();
}

void RootIndexer::autoSaveTick() {
  std::string root, cacheFile;
  {
    std::lock_guard lock(mu_);
    root = root_;
    cacheFile = cacheFile_;
  }
  if (!isWholeVolume(root) || cacheFile.empty() || !index_.IsDiskDirty() || scanner_.IsScanning()) return;
  if (base::Error err = index_.SaveToFile(cacheFile))
    base::ConsoleLine("Warning: periodic index cache save failed: " + err.message());
  else
    base::ConsoleLine("✓ Auto-saved updated index cache (" + std::to_string(index_.Count()) + " files)");
}

void RootIndexer::StartAutoSave() {
  std::lock_guard jobLock(jobMu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (autoSaveStarted_) return;
  autoSaveStarted_ = tasks_.Spawn([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + kAutoSavePeriod;
    while (true) {
      {
        std::unique_lock lock(m);
        if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
      }
      autoSaveTick();
      // Ticks missed while a save ran collapse into one that comes at once.
      next += kAutoSavePeriod;
      next = std::max(next, std::chrono::steady_clock::now());
    }
  });
}

void RootIndexer::ReindexContent() {
  std::shared_ptr<engine::ContentIndexer> content = index_.Content();
  if (!content) return;
  std::lock_guard lock(contentMu_);
  {
    std::lock_guard rootLock(mu_);
    if (stopped_) return;
  }
  contentWanted_ = true;
  if (contentStarted_) {
    contentCv_.notify_all();
    return;
  }
  contentStarted_ = tasks_.Spawn([this, content](std::stop_token stop) {
    std::unique_lock lock(contentMu_);
    while (contentCv_.wait(lock, stop, [this] { return contentWanted_; }) && !stop.stop_requested()) {
      contentWanted_ = false;
      lock.unlock();
      content->Reindex(stop);
      lock.lock();
    }
  });
}

void RootIndexer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard jobLock(jobMu_);
    scans_.Stop();
  }
  // The periodic save's wait and the content task's wait end, and so does a running re-index:
  // the task's stop token reaches it.
  tasks_.Stop();
}

}  // namespace server
