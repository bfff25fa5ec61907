// RecordStore: the name index's records laid out as a folder tree, and StoreView, an immutable
// view of it for searches.
//
// A key such as /home/a/notes.txt is kept as a folder ("/home/a") and a name ("notes.txt"): the
// record holds its folder's id and its own name, names and folder paths (each with its
// lower-cased copy) lie in an append-only text arena, and a key is its folder's path, "/" and
// its name. A search tests each folder's path once and each name once, removing a folder costs
// its subtree, renaming one costs its subfolders (its records keep their folder ids), and a
// record costs a few dozen bytes plus its name.
//
// Keys are exact byte strings. Keys that do not split that way (no leading "/", a trailing "/",
// "/" itself, a name or extension that the path does not give, texts too long for the arena's
// blocks) are kept whole, as FileRecords, in a small side set that searches test one by one.
//
// Threads: a RecordStore is not locked; its owner (Index) serialises writers and the taking of
// views. A StoreView is immutable and may be read by any number of threads, also while the store
// changes: record and folder tables are shared in chunks that a writer copies before its first
// change after a view was taken (unless no view is alive any more), and the arena only grows
// (bytes a view can see never change; when dead text reaches a quarter of the live text, the live
// texts move to a new arena and views keep the old one). Nothing here reports errors.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/id_set.h"
#include "engine/store/record.h"
#include "engine/store/store_layout.h"

namespace engine {

// Append-only bytes in blocks that never move; an offset stays valid for the arena's life.
class TextArena {
 public:
  static constexpr int kBlockBits = 20;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  static constexpr size_t kMaxBlocks = size_t{1} << 15;
  // The longest text one Append takes.
  static constexpr size_t kMaxText = kBlockSize;

  TextArena();
  ~TextArena();
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // Stores a, b and c one after the other in one run of bytes and returns its offset; their
  // sizes together must be at most kMaxText.
  uint64_t Append(std::string_view a, std::string_view b = {}, std::string_view c = {});
  const char* At(uint64_t off) const { return blocks_[off >> kBlockBits] + (off & (kBlockSize - 1)); }
  // Bytes taken so far, whole blocks.
  size_t Reserved() const { return nblocks_ * kBlockSize; }

 private:
  std::unique_ptr<char*[]> blocks_;
  size_t nblocks_ = 0;
  size_t used_ = kBlockSize;  // bytes used in the last block
};

// An immutable view of every record at one moment. Cheap to take (it shares the store's chunks)
// and safe to read from any thread.
class StoreView {
 public:
  StoreView() = default;
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;

  // Record slots (free slots included) and folder slots.
  uint32_t RecordSlots() const { return nrec_; }
  uint32_t FolderSlots() const { return nfold_; }
  int64_t Count() const { return count_; }
  const TextArena& Arena() const { return *arena_; }
  // Handles with this bit name a side record (its position in Side()).
  static constexpr uint32_t kSideBit = store::kSideBit;
  // The signature bit of the three bytes at p, for the chunk refs' MayHold and RunMayHold.
  static uint32_t TrigramBit(const char* p) { return store::trigramBit(p); }

  // What a search reads of one record slot. Cheap to make and copy; valid while the view lives.
  class RecordRef {
   public:
    RecordRef(const store::RecChunk& c, uint32_t slot, const TextArena& arena) : c_(&c), slot_(slot), arena_(&arena) {}
    // False for a free slot (nothing else may be read then).
    bool Live() const { return hot().folder != store::kNone; }
    uint32_t Folder() const { return hot().folder; }
    bool IsDir() const { return (hot().flags & store::kDir) != 0; }
    std::string_view NameLower() const { return store::nameLowerAt(hot(), arena_->At(hot().textOff())); }
    std::string_view Name() const { return store::nameAt(hot(), arena_->At(hot().textOff())); }
    int64_t Size() const { return c_->cold(slot_).size; }
    int64_t Created() const { return c_->cold(slot_).created; }
    int64_t Modified() const { return c_->cold(slot_).modified; }

   private:
    const store::Hot& hot() const { return c_->hot[slot_]; }
    const store::RecChunk* c_;
    uint32_t slot_;
    const TextArena* arena_;
  };
  // What a search reads of one folder slot.
  class FolderRef {
   public:
    FolderRef(const store::Folder& f, const TextArena& arena) : f_(&f), arena_(&arena) {}
    // False for a free slot (nothing else may be read then).
    bool Live() const { return f_->live != 0; }
    std::string_view Lower() const { return store::folderLowerAt(*f_, arena_->At(f_->off)); }
    std::string_view Path() const { return store::folderPathAt(*f_, arena_->At(f_->off)); }

   private:
    const store::Folder* f_;
    const TextArena* arena_;
  };
  // A run of consecutive record slots kept together, with signatures of the names it holds:
  // one for the whole chunk and one per run of RunSlots slots. A signature test takes the
  // trigram bits (TrigramBit) of a text of three bytes or more and answers false when no
  // name there holds the text (true may be wrong: it only costs a look).
  class RecordChunkRef {
   public:
    static constexpr uint32_t kRunSlots = store::kPartRecs;
    RecordChunkRef(const store::RecChunk& c, uint32_t first, uint32_t slots, const TextArena& arena)
        : c_(&c), first_(first), slots_(slots), arena_(&arena) {}
    // The id of the chunk's first slot, and its number of slots.
    uint32_t First() const { return first_; }
    uint32_t Slots() const { return slots_; }
    RecordRef At(uint32_t i) const { return RecordRef(*c_, i, *arena_); }
    bool MayHold(const std::vector<uint32_t>& bits) const { return c_->mayHold(bits); }
    // The same for the run of slots [run * kRunSlots, (run + 1) * kRunSlots).
    bool RunMayHold(size_t run, const std::vector<uint32_t>& bits) const { return c_->partMayHold(run, bits); }

   private:
    const store::RecChunk* c_;
    uint32_t first_, slots_;
    const TextArena* arena_;
  };
  // A run of consecutive folder slots, with a signature of the last parts of their lower-cased
  // paths (a text without "/" lies in a folder's path only when it lies in one of its parts).
  class FolderChunkRef {
   public:
    FolderChunkRef(const store::FolderChunk& c, uint32_t first, uint32_t slots, const TextArena& arena)
        : c_(&c), first_(first), slots_(slots), arena_(&arena) {}
    uint32_t First() const { return first_; }
    uint32_t Slots() const { return slots_; }
    FolderRef At(uint32_t i) const { return FolderRef(c_->f[i], *arena_); }
    bool MayHold(const std::vector<uint32_t>& bits) const { return c_->mayHold(bits); }

   private:
    const store::FolderChunk* c_;
    uint32_t first_, slots_;
    const TextArena* arena_;
  };
  // Chunks of record and folder slots: RecordSlots() and FolderSlots() split into chunks of
  // ChunkSlots slots (the last one shorter).
  static constexpr uint32_t kChunkSlots = store::kChunk;
  size_t RecordChunks() const { return (nrec_ + kChunkSlots - 1) / kChunkSlots; }
  size_t FolderChunks() const { return (nfold_ + kChunkSlots - 1) / kChunkSlots; }
  // Calls fn(RecordChunkRef) for the record chunks [from, to), in order.
  template <typename Fn>
  void ForEachRecordChunk(size_t from, size_t to, Fn&& fn) const {
    for (size_t c = from; c < to; ++c) {
      const uint32_t first = static_cast<uint32_t>(c * kChunkSlots);
      fn(RecordChunkRef(*recs_.chunks[c], first, std::min<uint32_t>(kChunkSlots, nrec_ - first), *arena_));
    }
  }
  // Calls fn(FolderChunkRef) for the folder chunks [from, to), in order.
  template <typename Fn>
  void ForEachFolderChunk(size_t from, size_t to, Fn&& fn) const {
    for (size_t c = from; c < to; ++c) {
      const uint32_t first = static_cast<uint32_t>(c * kChunkSlots);
      fn(FolderChunkRef(*folders_.chunks[c], first, std::min<uint32_t>(kChunkSlots, nfold_ - first), *arena_));
    }
  }
  // One record or folder slot by its id.
  RecordRef RecordRefAt(uint32_t id) const {
    return RecordRef(*recs_.chunks[id >> store::kChunkBits], id & (store::kChunk - 1), *arena_);
  }
  FolderRef FolderRefAt(uint32_t id) const {
    return FolderRef(folders_.chunks[id >> store::kChunkBits]->f[id & (store::kChunk - 1)], *arena_);
  }
  // Records kept whole (keys that do not split into folder and name).
  const std::vector<RecordPtr>& Side() const { return *side_; }

  // The key of a record slot.
  std::string PathOf(uint32_t id) const;
  // The record of a handle (a slot, or kSideBit | a side position) as a FileRecord.
  RecordPtr Record(uint32_t handle) const;

 private:
  friend class RecordStore;
  // Lowers the store's count of live views when the view goes: declared first, so that it goes
  // last, after everything else of the view.
  struct Alive {
    std::shared_ptr<std::atomic<int64_t>> count;
    Alive() = default;
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() {
      if (count) count->fetch_sub(1, std::memory_order_release);
    }
  };
  Alive alive_;
  store::ChunkTable<store::RecChunk>::Shared recs_;
  store::ChunkTable<store::FolderChunk>::Shared folders_;
  std::shared_ptr<const TextArena> arena_;
  std::shared_ptr<const std::vector<RecordPtr>> side_;
  uint32_t nrec_ = 0, nfold_ = 0;
  int64_t count_ = 0;
};

// The result of ReplaceSubtree: how many records were added, replaced by a record that differs
// in some field, and removed.
struct SubtreeChanges {
  int64_t added = 0;
  int64_t changed = 0;
  int64_t removed = 0;
};

// One entry of a folder as a walk read it, for RecordStore::SyncChildren: the fields of its
// record, or keep to leave the stored record (or its absence) as it is.
struct ChildFields {
  std::string_view name;
  int64_t size = 0, created = 0, modified = 0;
  bool isDir = false;
  bool keep = false;
};

class RecordStore {
 public:
  RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Stores rec (non-null, non-empty Path) under its Path, replacing any record there.
  void Put(const RecordPtr& rec);
  // Does what Put(NewFileRecord(path, size, created, modified, isDir)) does (path non-empty),
  // without making the FileRecord for the usual key: the bulk path of a cache file's load.
  void PutFields(std::string_view path, int64_t size, int64_t created, int64_t modified, bool isDir);
  // Removes the exact key; false when absent.
  bool Remove(std::string_view key);
  // Removes every key beginning with p (p ends in "/").
  void RemovePrefix(std::string_view p);
  void Rename(std::string_view oldPath, std::string_view newPath, bool isDir);
  SubtreeChanges ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                std::vector<std::string>* removed);
  // Makes the records directly in folder ("" or "/" for the root) equal to children, whose names
  // are distinct: a stored entry that is not among them goes with everything below it (every
  // key removed is appended to *removed when given), a child whose record differs from the
  // stored one (or is new) is stored (its key appended to *stored when given and it is not a
  // folder), and a stored file that has become a folder, or the reverse, loses what was below
  // it. Costs the folder's records and the children, not the records below them.
  SubtreeChanges SyncChildren(std::string_view folder, std::span<const ChildFields> children,
                              std::vector<std::string>* removed, std::vector<std::string>* stored);
  RecordPtr Get(std::string_view key) const;
  // True when a record is stored under key.
  bool Has(std::string_view key) const;
  int64_t Count() const { return count_; }
  // A view of the records as they are now.
  std::shared_ptr<const StoreView> View();
  // Makes room for n more records in the lookup tables (a cache file about to be read).
  void Reserve(size_t n);
  // Called after each writer operation: reclaims dead text when it has grown large.
  void Tidy() { maybeCompact(); }
  // The dead text (bytes) from which the arena is compacted, once it is also a quarter of the
  // live text; 8 MiB unless a test sets it lower to exercise compaction. Read by every store.
  static void SetCompactFromForTesting(size_t bytes);
  // How many compactions all stores made so far.
  static uint64_t CompactionsForTesting();

 private:
  struct Link {
    uint32_t prev = store::kNone, next = store::kNone;
  };
  struct FolderLinks {
    uint32_t firstChild = store::kNone, prevSib = store::kNone, nextSib = store::kNone;
    uint32_t firstRec = store::kNone;
    uint32_t nrec = 0;
    uint64_t hash = 0;  // PathHash of the folder's path
  };
  // Lookup keys: a folder by its path (with its PathHash), a record by its folder and name.
  struct FolderKey {
    std::string_view path;
    uint64_t hash;
  };
  struct RecKey {
    uint32_t folder;
    std::string_view name;
  };
  struct FolderHash {
    using is_transparent = void;
    const RecordStore* s;
    size_t operator()(uint32_t id) const { return s->flinks_[id].hash; }
    size_t operator()(FolderKey k) const { return k.hash; }
  };
  struct FolderEq {
    using is_transparent = void;
    const RecordStore* s;
    std::string_view key(uint32_t id) const { return s->folderPath(id); }
    std::string_view key(FolderKey k) const { return k.path; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };
  // The record table's keys: a record by its folder and name.
  struct RecTraits {
    const RecordStore* s;
    static uint64_t Hash(RecKey k) { return absl::HashOf(k.folder, k.name); }
    uint64_t HashOf(uint32_t id) const { return Hash(s->recKey(id)); }
    bool Equal(uint32_t id, RecKey k) const {
      const RecKey x = s->recKey(id);
      return x.folder == k.folder && x.name == k.name;
    }
  };
  struct SideHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const { return absl::Hash<std::string_view>{}(p); }
    size_t operator()(const RecordPtr& r) const { return (*this)(r->Path()); }
  };
  struct SideEq {
    using is_transparent = void;
    static std::string_view key(std::string_view p) { return p; }
    static std::string_view key(const RecordPtr& r) { return r->Path(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };

  // Read access (writer side).
  const store::Hot& hot(uint32_t id) const { return recChunks_[id >> store::kChunkBits].hot[id & (store::kChunk - 1)]; }
  store::Cold cold(uint32_t id) const { return recChunks_[id >> store::kChunkBits].cold(id & (store::kChunk - 1)); }
  const store::Folder& folder(uint32_t id) const { return folderChunks_[id >> store::kChunkBits].f[id & (store::kChunk - 1)]; }
  // Write access: copies the chunk first when a view may share it.
  store::RecChunk& recChunkW(uint32_t id);
  store::Folder& folderW(uint32_t id);
  std::string_view folderPath(uint32_t id) const;
  std::string_view folderLower(uint32_t id) const;
  std::string_view name(uint32_t id) const;
  RecKey recKey(uint32_t id) const { return {hot(id).folder, name(id)}; }
  std::string pathOf(uint32_t id) const;
  RecordPtr recordOf(uint32_t id) const;

  // The folder of path (creating it and its missing ancestors); kNone when the path cannot be
  // a folder here. lowerHint is the lower-cased path when the caller has it, else empty.
  uint32_t folderFor(std::string_view path, std::string_view lowerHint);
  uint32_t findFolder(std::string_view path) const;
  uint32_t newFolder(std::string_view path, std::string_view lower, uint32_t parent, uint64_t hash);
  // Frees a folder with no records and no children, then its ancestors that become so.
  void pruneFolder(uint32_t id);
  void unlinkChild(uint32_t id);
  void linkChild(uint32_t parent, uint32_t id);
  void setFolderText(uint32_t id, std::string_view path, std::string_view lower);

  uint32_t findRecord(std::string_view key) const;
  void removeRecord(uint32_t id);  // the folder is not pruned
  bool putSlot(const FileRecord& rec);
  // Stores a record of folder dir (lower-cased dirLowerHint, or empty when not at hand) with
  // name nm; false when dir cannot be a folder here.
  bool putSplit(std::string_view dir, std::string_view dirLowerHint, std::string_view nm,
                std::string_view nameLower, bool isDir, const store::Cold& c);
  // Removes the side record of key, if there is one.
  void dropSide(std::string_view key);
  // Every folder of the subtree of root (root first, parents before children).
  std::vector<uint32_t> subtree(uint32_t root) const;
  // Removes every key below p (p ends in "/"); the removed records go to *taken when given.
  void takeBelow(std::string_view p, std::vector<RecordPtr>* taken);
  bool tryMoveFolder(std::string_view op, std::string_view np);
  // Text bytes of a record or folder, as kept in the arena.
  // A record's text starts prefixBytes(h) before its textOff().
  static size_t prefixBytes(const store::Hot& h) { return (h.flags & store::kOwnNameLen) ? 2 : 0; }
  size_t textBytes(const store::Hot& h) const {
    const char* p = arena_->At(h.textOff());
    return prefixBytes(h) + h.lowerLen + ((h.flags & store::kLowerSame) ? 0 : store::nameLength(h, p));
  }
  static size_t textBytes(const store::Folder& f) { return f.lowerLen + ((f.live & store::kFolderSameText) ? 0 : f.pathLen); }
  // Copies the live texts into a new arena once the dead ones (of removed records, renamed and
  // removed folders) reach a quarter of them; views keep the old arena as long as they live.
  void maybeCompact();

  store::ChunkTable<store::RecChunk> recChunks_;
  store::ChunkTable<store::FolderChunk> folderChunks_;
  // Raised by every view taken: a chunk made private in an older generation may be shared with
  // a view and is copied before it changes, unless no view is alive any more.
  uint64_t generation_ = 1;
  // Views of this store not yet destroyed. A view lowers it (release) when it goes, after its
  // last read; a writer that reads 0 (acquire) changes chunks in place.
  std::shared_ptr<std::atomic<int64_t>> views_ = std::make_shared<std::atomic<int64_t>>(0);
  bool viewsAlive() const { return views_->load(std::memory_order_acquire) != 0; }
  std::shared_ptr<TextArena> arena_;
  store::BlockVector<Link> links_;
  store::BlockVector<FolderLinks> flinks_;
  std::vector<uint32_t> freeRecs_, freeFolders_;
  uint32_t nrec_ = 0, nfold_ = 0;
  absl::flat_hash_set<uint32_t, FolderHash, FolderEq> folderIndex_;
  IdSet<RecTraits> recIndex_;
  absl::flat_hash_set<RecordPtr, SideHash, SideEq> side_;
  std::shared_ptr<const std::vector<RecordPtr>> sideList_;
  int64_t count_ = 0;
  uint32_t root_ = store::kNone;
  size_t textLive_ = 0, textDead_ = 0;
  uint32_t lastFolder_ = store::kNone;
  std::string lowerScratch_;
  // folderFor's list of the ends of path's "/"-prefixes and their hashes.
  std::vector<std::pair<size_t, uint64_t>> prefixes_;
};

}  // namespace engine
