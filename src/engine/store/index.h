// Index: the in-memory name index, one record per path below the indexed root.
//
// The scanner fills it in batches, the watcher and the file-operation routes patch it, the cache
// file saves and restores it, and Search answers name (and content) queries over an immutable
// view of the records (engine/store.h keeps them as a folder tree). Every method is safe to call
// from any thread: the store, the current view and the flags sit behind a reader-writer lock;
// mutators hold it exclusively for their whole work, IsDiskDirty shares it. Count never waits for
// it (see there). Views and
// the FileRecords handed out (search pages, Get) are immutable and read without the lock. Store
// operations never fail; SaveToFile and LoadFromFile return errors as values.
#pragma once

#include <atomic>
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
#include "engine/store/record.h"
#include "engine/store/store.h"

namespace engine {

class ContentIndexer;
class SortOrder;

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
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Stores rec under its Path, replacing any record there. A null record or an empty Path is
  // ignored entirely (flags untouched).
  void AddOrUpdate(RecordPtr rec);
  // Stores each non-null entry with a non-empty Path, in order (a later duplicate wins). An
  // empty list changes nothing; any other list marks the index changed.
  void BatchAdd(std::span<const RecordPtr> recs);
  // One record given by its fields, for BatchAddFields.
  struct Fields {
    std::string_view path;
    int64_t size = 0, created = 0, modified = 0;
    bool isDir = false;
  };
  // Stores what BatchAdd would store for NewFileRecord(path, size, created, modified, isDir) of
  // each entry (those with an empty path left out), without making the FileRecords: the bulk
  // path of a scan. An empty list changes nothing.
  void BatchAddFields(std::span<const Fields> recs);
  // BatchAddFields when the lock is free right now; false (nothing stored) when another thread
  // holds it, so that a walker can go on walking and try again later.
  bool TryBatchAddFields(std::span<const Fields> recs);
  // Removes the exact key path (marks the index changed even when absent).
  void Remove(std::string_view path);
  // Removes every key beginning with prefix + "/" (prefix itself not removed; "" acts as "/").
  void RemovePrefix(std::string_view prefix);
  // Re-keys oldPath to newPath and, when isDir, every key below oldPath to the same place below
  // newPath; sizes and times are kept, names and extensions derived again.
  void Rename(std::string_view oldPath, std::string_view newPath, bool isDir);
  // Empties the index (room for 10000 entries) and drops the snapshot.
  void Clear();
  // The record count after the last completed change; never waits for the lock, so a long
  // mutator (a cache restore, say) does not hold up a status reply.
  int64_t Count() const;
  // True when the index changed since the cache file was last written or read.
  bool IsDiskDirty() const;
  // The record stored under path, or null.
  RecordPtr Get(std::string_view path) const;
  // Makes the records below folder equal to recs: every stored key that begins folder + "/" and
  // is not the Path of one of recs is removed (its key appended to *removed when removed is not
  // null), and every record of recs is stored (recs all lie below folder; folder's own key is
  // untouched; "" acts as "/"). Marks the index changed only when something changed. One writer
  // pass.
  SubtreeChanges ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                std::vector<std::string>* removed = nullptr);

  // One folder's entries as a walk read them, for SyncFolders.
  struct FolderEntries {
    std::string folder;
    std::vector<ChildFields> children;  // names point into the walk's own text
  };
  // Makes the records directly in each folder equal to its entries, in order, under one hold
  // of the lock (RecordStore::SyncChildren): what a walk finds replaces what was stored there,
  // vanished entries going with everything below them. Keys removed are appended to *removed,
  // files stored to *stored, when given. Marks the index changed only when something changed.
  SubtreeChanges SyncFolders(std::span<const FolderEntries> folders, std::vector<std::string>* removed = nullptr,
                             std::vector<std::string>* stored = nullptr);

  // Name or content search; see search.cpp (and name_search.h for name mode). Never fails.
  SearchResult Search(std::string_view q, std::string_view folder,
                      const std::vector<std::string>& exclude, std::string_view sortBy, bool asc,
                      int64_t limit, int64_t offset, bool content) const;

  // Index cache file (the format and the file's handling in cache.h). SaveToFile writes every record to path through path + ".tmp";
  // LoadFromFile merges the file's records and returns the record count after the merge. The
  // load builds the file's records apart (a store build, below) and takes the lock only to put
  // them in: searches and changes go on while the file is read, and a change made meanwhile is
  // made again after the file's records are in.
  base::Error SaveToFile(const std::string& path);
  base::Result<int64_t> LoadFromFile(const std::string& path);

  // A store filled apart from the index (the records of a cache file) while the index goes on
  // serving searches and taking changes; see BeginStoreBuild.
  class StoreBuild {
   public:
    StoreBuild(const StoreBuild&) = delete;
    StoreBuild& operator=(const StoreBuild&) = delete;
    // Dropped unpublished, the build changes nothing.
    ~StoreBuild();
    // The store to fill; nothing else reads it until it is published.
    RecordStore& Store() { return *store_; }

   private:
    friend class Index;
    explicit StoreBuild(Index& index);
    Index& index_;
    std::unique_lock<std::mutex> buildLock_;
    std::unique_ptr<RecordStore> store_;
    // The records the index held when the build began; null when it held none.
    std::shared_ptr<const StoreView> before_;
    bool published_ = false;
  };
  // Starts a build: from now on every change to the index is noted as well as made. Builds of
  // one index run one at a time (a second call waits for the first build to end).
  std::unique_ptr<StoreBuild> BeginStoreBuild();
  // Makes the built store the index's, in one hold of the lock: the records the index held when
  // the build began and the built store lacks are added to it, then the changes noted since are
  // made to it in their order, so a change made during the build is not lost. The snapshot is
  // taken again; the index counts as saved unless a change was noted. When the index was
  // emptied (Clear) during the build, what was built is out of date and is dropped: the index
  // keeps what it holds. Returns the record count of the merge, before the noted changes (the
  // count after a Clear: the index's).
  int64_t PublishStoreBuild(std::unique_ptr<StoreBuild> build);

  // The content index; may be null (content search unavailable). Set once, never replaced.
  const std::shared_ptr<ContentIndexer>& Content() const { return content_; }

  // The view searches read: every record as it was after the last change. Taking it after a
  // change costs a small update (the view shares the store's chunks), not a copy of the records.
  std::shared_ptr<const StoreView> View() const;
  // Every record as a list of FileRecords (tests and tools: it costs a record per entry). The
  // list is kept until the records change, so that holders of its elements may drop the list.
  std::shared_ptr<const Snapshot> snapshot() const;

 private:
  // Marks the store changed: stale view, cache file out of date; publishes the new count.
  void markChangedLocked();
  // The view of the store as it is now: the cached one, or a new one when the store changed
  // since (the one it replaces goes to retired, to be let go after the lock). mu_ held
  // exclusively.
  const std::shared_ptr<const StoreView>& currentViewLocked(std::shared_ptr<const StoreView>& retired) const;
  // Publishes the store's count for Count; mu_ held exclusively.
  void publishCountLocked();
  // The work of BatchAddFields; mu_ held exclusively.
  void addFieldsLocked(std::span<const Fields> recs);
  // The changes made during a store build, to be made again to the built store.
  struct Journal;
  SearchResult searchContent(std::string_view q, std::string_view folder, const SortOrder& order,
                             int64_t limit, int64_t offset) const;

  mutable std::shared_mutex mu_;
  // The store's count, published by every mutator before it lets the lock go.
  std::atomic<int64_t> count_{0};
  // Held through a pointer so that Clear can swap in a new store and let the old one go after
  // the lock.
  std::unique_ptr<RecordStore> store_;
  mutable std::shared_ptr<const StoreView> cached_;
  mutable bool dirty_ = true;
  // The last list snapshot() made and the view it was made from; taken after mu_, never before.
  mutable std::mutex listMu_;
  mutable std::shared_ptr<const Snapshot> list_;
  mutable std::shared_ptr<const StoreView> listView_;
  bool diskDirty_ = false;
  // Raised by every change that sets diskDirty_; a save compares it before clearing the flag.
  uint64_t changes_ = 0;
  // Keeps two saves of this index apart; taken before mu_, never while holding it.
  std::mutex saveMu_;
  // Keeps two store builds apart; taken before mu_, never while holding it.
  std::mutex buildMu_;
  // Present while a store build runs: every mutator notes its change here (mu_ held).
  std::unique_ptr<Journal> journal_;
  const std::shared_ptr<ContentIndexer> content_;
};

// A new, empty index with its content indexer.
std::unique_ptr<Index> NewIndex();

}  // namespace engine
