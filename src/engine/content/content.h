// ContentIndexer: the full-text index over the text files of the folders the user chooses.
//
// It keeps each indexed file's text, its distinct tokens and a token-to-paths map, all in memory
// (nothing is saved). The server configures it and starts rebuilds (Reindex, always in a
// background task of its own; the newest run cancels older ones); the watcher updates single
// files (IndexFile, RemoveFile); content search scans the stored texts (SearchContent). Every
// method is safe from any thread; none reports an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// One content-search hit: the file's path as keyed in the content index and an excerpt around
// the first hit (may be empty).
struct ContentMatch {
  std::string Path;
  std::string Snippet;
};

struct ContentStats {
  bool enabled = false;
  std::vector<std::string> folders;  // never absent; empty when none
  int64_t docs = 0;
  int64_t terms = 0;
  bool indexing = false;
  std::string lastIndexTime;  // "2025-03-07 09:05:00" local time, empty before the first swap
};

class ContentIndexer {
 public:
  virtual ~ContentIndexer() = default;

  // Sets the switch, the folders ("~" expanded, cleaned; duplicates kept) and the size limit in
  // KB (1 or more; else 2048). Never rebuilds.
  virtual void Configure(bool enabled, const std::vector<std::string>& dirs, int64_t maxSizeKB) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetDebugLogging(bool on) = 0;
  virtual bool IsDebugLogging() const = 0;
  virtual ContentStats Stats() const = 0;
  // Rebuilds from disk; runs as long as the rebuild takes. Call from a background task. A newer
  // rebuild, Cancel or stop cancels it: it returns soon, leaving the index as it was. A stop
  // requested before the rebuild begins is seen too.
  virtual void Reindex(std::stop_token stop = {}) = 0;
  // Cancels the rebuild that runs now, if any.
  virtual void Cancel() {}
  // Re-reads one file (when it lies in a configured folder), or drops it when it no longer
  // qualifies.
  virtual void IndexFile(const std::string& path) = 0;
  // Drops exactly this path's entry.
  virtual void RemoveFile(const std::string& path) = 0;
  // Files whose text holds every query term, limited to scope; limit <= 0 means no bound.
  virtual std::vector<ContentMatch> SearchContent(std::string_view query, std::string_view scope,
                                                  int64_t limit) const = 0;
};

// A new content indexer: disabled, no folders, 2 MiB limit, debug switch on.
std::shared_ptr<ContentIndexer> NewContentIndexer();

// The pause a rebuild makes after each of its n files, to keep its load on the machine low:
// 25 ms for up to 100 files, 10 ms for up to 500, 1 ms beyond.
std::chrono::milliseconds RebuildPause(size_t n);

}  // namespace engine
