// Index: the in-memory name index, one FileRecord per path below the indexed root.
//
// The scanner fills it in batches, the watcher and the file-operation routes patch it, the cache
// file saves and restores it, and Search answers name (and content) queries over a snapshot list.
// Every method is safe to call from any thread: the map, the snapshot and the flags sit behind a
// reader-writer lock; mutators hold it exclusively for their whole work, Count and IsDiskDirty
// share it. Records are immutable, so results and snapshots are read without the lock. Store
// operations never fail; SaveToFile and LoadFromFile return errors as values.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/record.h"

namespace engine {

class ContentIndexer;

// The result of ReplaceSubtree: how many records were added, replaced by a record that differs
// in some field, and removed.
struct SubtreeChanges {
  int64_t added = 0;
  int64_t changed = 0;
  int64_t removed = 0;
};

using Snapshot = std::vector<RecordPtr>;

struct SearchResult {
  // The page; std::nullopt (never an empty list) when the page is empty.
  std::optional<std::vector<RecordPtr>> results;
  // Matches before paging.
  int64_t total = 0;
};

class Index {
 public:
  // Prefer NewIndex().
  explicit Index(std::shared_ptr<ContentIndexer> content);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Stores rec under its Path, replacing any record there. A null record or an empty Path is
  // ignored entirely (flags untouched).
  void AddOrUpdate(RecordPtr rec);
  // Stores each non-null entry with a non-empty Path, in order (a later duplicate wins). An
  // empty list changes nothing; any other list marks the index changed.
  void BatchAdd(std::span<const RecordPtr> recs);
  // Removes the exact key path (marks the index changed even when absent).
  void Remove(std::string_view path);
  // Removes every key beginning with prefix + "/" (prefix itself not removed; "" acts as "/").
  void RemovePrefix(std::string_view prefix);
  // Makes the records below folder equal to recs: every stored key that begins folder + "/" and is
  // not the Path of one of recs is removed (its key appended to *removed when removed is not null),
  // and every record of recs is stored (recs all lie below folder; folder's own key is untouched;
  // "" acts as "/"). Marks the index changed only when something changed. One writer pass.
  SubtreeChanges ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                std::vector<std::string>* removed = nullptr);
  // Re-keys oldPath to newPath and, when isDir, every key below oldPath to the same place below
  // newPath; sizes and times are kept, names and extensions derived again.
  void Rename(std::string_view oldPath, std::string_view newPath, bool isDir);
  // Empties the index (room for 10000 entries) and drops the snapshot.
  void Clear();
  int64_t Count() const;
  // True when the index changed since the cache file was last written or read.
  bool IsDiskDirty() const;
  // The record stored under path, or null.
  RecordPtr Get(std::string_view path) const;

  // Name or content search; see search.cpp. Never fails.
  SearchResult Search(std::string_view q, std::string_view folder,
                      const std::vector<std::string>& exclude, std::string_view sortBy, bool asc,
                      int64_t limit, int64_t offset, bool content) const;

  // Index cache file (cache.cpp). SaveToFile writes every record to path through path + ".tmp";
  // LoadFromFile merges the file's records and returns the record count after the merge.
  base::Error SaveToFile(const std::string& path);
  base::Result<int64_t> LoadFromFile(const std::string& path);

  // The content index; may be null (content search unavailable). Set once, never replaced.
  const std::shared_ptr<ContentIndexer>& Content() const { return content_; }

  // The current snapshot list (every record, in no particular order: it follows the records'
  // places in memory, which makes scanning it fast), rebuilt when stale.
  std::shared_ptr<const Snapshot> snapshot() const;

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const { return absl::Hash<std::string_view>{}(p); }
    size_t operator()(const RecordPtr& r) const { return (*this)(r->Path()); }
  };
  struct PathEq {
    using is_transparent = void;
    static std::string_view key(std::string_view p) { return p; }
    static std::string_view key(const RecordPtr& r) { return r->Path(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };
  using RecordSet = absl::flat_hash_set<RecordPtr, PathHash, PathEq>;

  // Stores rec (non-null, non-empty Path) with mu_ held exclusively.
  void putLocked(RecordPtr rec);
  // Marks the map changed: stale snapshot, cache file out of date.
  void markChangedLocked();
  // Builds the snapshot when stale; mu_ held exclusively. The replaced list, if any, goes to
  // *retired so the caller can let it go after unlocking.
  std::shared_ptr<const Snapshot> getSliceLocked(std::shared_ptr<const Snapshot>* retired = nullptr) const;
  SearchResult searchContent(std::string_view q, std::string_view folder, std::string_view sortBy,
                             bool asc, int64_t limit, int64_t offset) const;

  mutable std::shared_mutex mu_;
  RecordSet records_;
  mutable std::shared_ptr<const Snapshot> cached_;
  mutable bool dirty_ = false;
  bool diskDirty_ = false;
  // Raised by every change that sets diskDirty_; a save compares it before clearing the flag.
  uint64_t changes_ = 0;
  // Keeps two saves of this index apart; taken before mu_, never while holding it.
  std::mutex saveMu_;
  const std::shared_ptr<ContentIndexer> content_;
};

// A new, empty index with its content indexer.
std::unique_ptr<Index> NewIndex();

}  // namespace engine
