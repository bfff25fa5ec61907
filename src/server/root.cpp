#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "engine/content.h"
#include "server/server.h"

namespace server {

namespace {

constexpr auto kAutoSavePeriod = std::chrono::seconds(60);
// How long a scan waits for the watcher to set up its watches before it reads anyway.
constexpr auto kWatchSetUpWait = std::chrono::minutes(5);

// Console lines come from several background tasks; each is written whole and flushed at once,
// so that a reader of the program's output sees it even when standard output is a pipe.
void printLine(const char* fmt, ...) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Only an index of the whole volume is ever written to or read from the cache file.
bool isWholeVolume(const std::string& root) { return root.empty() || root == "/"; }

void startContentReindex(engine::Index& index) {
  const auto& content = index.Content();
  if (content && content->IsEnabled()) std::thread([content] { content->Reindex(); }).detach();
}

}  // namespace

void Server::StartRoot(const std::string& root) { StartRootEx(root, false); }

void Server::StartRootEx(const std::string& root, bool clear) {
  std::string cacheFile;
  {
    std::lock_guard lock(mu);
    CurrentRoot = root;
    cacheFile = CacheFile;
  }

  // The cache file and its temporary files are the program's own writes, not changes of the
  // indexed tree: were they counted, every save would make the next one due.
  Watcher.SetOwnFile(cacheFile);
  if (base::Error err = Watcher.Start(root))
    printLine("Warning: failed to start FSEvents on %s: %s\n", root.c_str(), err.message().c_str());

  struct stat st {};
  if (!clear && isWholeVolume(root) && !cacheFile.empty() && stat(cacheFile.c_str(), &st) == 0) {
    // Changes seen while the file is read are looked at again once its records are in.
    Watcher.BeginScan();
    auto loaded = Index.LoadFromFile(cacheFile);
    Watcher.EndScan();
    if (loaded.ok() && loaded.value > 0) {
      printLine("✓ Instantly restored %lld files from cache (%s). Live FSEvents active, ready immediately.\n",
                static_cast<long long>(loaded.value), cacheFile.c_str());
      return;
    }
  }

  // The scan task: always from an emptied index; the cache file is written only after a scan
  // of the whole volume that ran to its end.
  runTask([this, root, cacheFile] {
    // The scan reads a folder only once the watcher sees every change there, and each change
    // the watcher handles while the scan runs is looked at again after it: what is on disk
    // after the change wins over what the scan read before it.
    base::Error err = engine::ScanWhileWatching(Scanner, Watcher, root, true, kWatchSetUpWait);
    if (!err && isWholeVolume(root) && !cacheFile.empty()) {
      if (base::Error saveErr = Index.SaveToFile(cacheFile))
        printLine("Warning: failed to save index cache: %s\n", saveErr.message().c_str());
      else
        printLine("✓ Saved index cache to %s (%lld files)\n", cacheFile.c_str(),
                  static_cast<long long>(Index.Count()));
    }
    startContentReindex(Index);
  });
}

void Server::autoSaveTick() {
  std::string root, cacheFile;
  {
    std::lock_guard lock(mu);
    root = CurrentRoot;
    cacheFile = CacheFile;
  }
  if (!isWholeVolume(root) || cacheFile.empty() || !Index.IsDiskDirty() || Scanner.IsScanning()) return;
  if (base::Error err = Index.SaveToFile(cacheFile))
    printLine("Warning: periodic index cache save failed: %s\n", err.message().c_str());
  else
    printLine("✓ Auto-saved updated index cache (%lld files)\n", static_cast<long long>(Index.Count()));
}

void Server::startAutoSave() {
  std::call_once(autoSaveOnce_, [this] {
    autoSaveThread_ = std::jthread([this](std::stop_token stop) {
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
  });
}

}  // namespace server
