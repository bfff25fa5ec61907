// The watched folders of an inotify stream: which folder each watch descriptor stands for, and
// which watch each folder path has.
//
// Folders are kept as a tree of names (a node holds its parent, its own name and its children),
// so a path costs its last name, not the whole text, and the folders below a path are its
// subtree. A path has at most one watch at a time, yet a watch whose folder has left the path
// keeps going by it until it is set again or dropped, so a node counts the watches that go by
// it. The folders left without a watch (the watch limit reached) are marked on their nodes, each
// with the status stamp it had when last looked at, and kept in a dense list so that a rolling
// look at them can go through them a few at a time. A node lives while some watch goes by it, it
// is marked, or it has children. A full path is made on demand.
//
// Paths are split at '/'; an absolute path's first name is the empty one, and "/" is that name
// alone. Not thread-safe: the stream guards it with its own lock.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class WatchedFolders {
 public:
  // What a folder without a watch looked like: its modification time, which any entry made,
  // removed or renamed in it changes, and a digest of its entries' identities, sizes and
  // modification times, which a file written in place changes (0: not read).
  struct Stamp {
    int64_t sec = 0, nsec = 0;
    uint64_t entries = 0;
    bool operator==(const Stamp&) const = default;
    bool SameTime(const Stamp& o) const { return sec == o.sec && nsec == o.nsec; }
  };

  WatchedFolders();
  WatchedFolders(const WatchedFolders&) = delete;
  WatchedFolders& operator=(const WatchedFolders&) = delete;

  // Records the watch wd on path (not empty), replacing the path wd went by before; the path's
  // watch is wd from now on. True when wd was not known before.
  bool Set(int wd, std::string_view path);
  // Forgets wd; its path has no watch any more when wd was its watch. False when wd was not known.
  bool Drop(int wd);
  bool Has(int wd) const { return nodeOf(wd) != kNone; }
  // The path wd goes by, into out; false (out untouched) when wd is not known.
  bool PathOf(int wd, std::string& out) const;
  // True when path has a watch now.
  bool Watched(std::string_view path) const;
  // The watches of dir and of every folder below it.
  std::vector<int> Under(std::string_view dir) const;
  size_t size() const { return owners_.size() + others_.size(); }

  // The folders without a watch. Marks path (or gives it a new stamp).
  void SetUnwatched(std::string_view path, Stamp stamp);
  // Takes the mark off path; false when it had none.
  bool EraseUnwatched(std::string_view path);
  // The stamp of a marked path, to read or change; null when path has no mark. Valid until the
  // next change of the table.
  Stamp* FindUnwatched(std::string_view path);
  bool IsUnwatched(std::string_view path) const;
  // The marked folder at place i of the list (i below unwatched()): its path and stamp; false
  // when i is past the end. A mark taken off moves the last one into its place, so a walk
  // through the list by place sees every folder that stays marked, at worst one round late.
  bool UnwatchedAt(size_t i, std::string& path, Stamp& stamp) const;
  // The same without making the path: the folder that holds it, as a number that stands for that
  // folder while Generation() stays the same (see FolderPath), and its own name, valid until the
  // next change of the table. A marked "/" has no folder above it: kNoFolder.
  bool UnwatchedNameAt(size_t i, uint32_t& parent, std::string_view& name, Stamp& stamp) const;
  static constexpr uint32_t kNoFolder = UINT32_MAX;
  // The path of a folder number that UnwatchedNameAt gave.
  void FolderPath(uint32_t folder, std::string& out) const { pathOf(folder, out); }
  // Changes whenever a folder number may come to stand for another folder.
  uint64_t Generation() const { return freed_; }
  // The folder from became to: the marks at and below from go to the same places below to (an
  // empty to: they go).
  void MoveUnwatched(std::string_view from, std::string_view to);
  size_t unwatched() const { return marks_.size(); }

  // Folder nodes held (watched ones and the folders above them), for tests and figures.
  size_t nodes() const { return nodes_.size() - free_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t parent = kNone;
    uint32_t firstChild = kNone, next = kNone, prev = kNone;  // siblings; a free node: next
    uint32_t nameOff = 0;  // in names_
    int32_t wd = -1;       // the path's watch; -1: none now
    uint16_t nameLen = 0;
    uint16_t users : 15 = 0;     // watches that go by this path
    uint16_t unwatched : 1 = 0;  // a folder without a watch (its place in marks_ is markAt)
    uint32_t markAt = 0;
  };
  struct Mark {
    uint32_t node;
    Stamp stamp;
  };
  struct Key {
    uint32_t parent;
    std::string_view name;
  };
  // Child lookup: a set of node numbers hashed by (parent, name), read through the nodes.
  struct ChildHash {
    using is_transparent = void;
    const WatchedFolders* t;
    size_t operator()(const Key& k) const;
    size_t operator()(uint32_t n) const { return (*this)(t->keyOf(n)); }
  };
  struct ChildEq {
    using is_transparent = void;
    const WatchedFolders* t;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, const Key& b) const { return same(t->keyOf(a), b); }
    bool operator()(const Key& a, uint32_t b) const { return same(a, t->keyOf(b)); }
    static bool same(const Key& a, const Key& b) { return a.parent == b.parent && a.name == b.name; }
  };

  // The nodes whose own watch is a watch, found by that watch.
  struct OwnerHash {
    using is_transparent = void;
    const WatchedFolders* t;
    size_t operator()(int wd) const { return absl::HashOf(wd); }
    size_t operator()(uint32_t n) const { return (*this)(t->nodes_[n].wd); }
  };
  struct OwnerEq {
    using is_transparent = void;
    const WatchedFolders* t;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, int wd) const { return t->nodes_[a].wd == wd; }
    bool operator()(int wd, uint32_t b) const { return t->nodes_[b].wd == wd; }
  };

  Key keyOf(uint32_t n) const { return {nodes_[n].parent, nameOf(n)}; }
  std::string_view nameOf(uint32_t n) const { return {names_.data() + nodes_[n].nameOff, nodes_[n].nameLen}; }
  uint32_t find(std::string_view path) const;
  uint32_t findOrMake(std::string_view path);
  uint32_t child(uint32_t parent, std::string_view name) const;
  uint32_t makeChild(uint32_t parent, std::string_view name);
  void pathOf(uint32_t n, std::string& out) const;
  uint32_t nodeOf(int wd) const;
  // wd is no longer found: as n's own watch (n is left without one), or among the others.
  void unindex(int wd, uint32_t n);
  // wd becomes n's own watch; the one n had before, if any, goes among the others.
  void makeOwner(uint32_t n, int wd);
  // Frees n and then each parent left with no watch and no child.
  void prune(uint32_t n);
  void compactNames();
  void mark(uint32_t n, Stamp stamp);
  void unmark(uint32_t n);

  std::vector<Node> nodes_;
  size_t free_ = 0;        // nodes on the free list
  uint64_t freed_ = 0;     // nodes freed so far: a node number is reused only after one is
  uint32_t freeHead_ = kNone;
  std::string names_;      // every node's name, one after the other
  size_t deadNames_ = 0;   // bytes of names_ that freed nodes held
  absl::flat_hash_set<uint32_t, ChildHash, ChildEq> children_;
  // Each watch's node: a node's own watch is found through the node (most watches), a watch
  // whose folder has left its path (it goes by a node whose own watch is another) in others_.
  absl::flat_hash_set<uint32_t, OwnerHash, OwnerEq> owners_;
  absl::flat_hash_map<int, uint32_t> others_;
  std::vector<Mark> marks_;  // the folders without a watch, in no order
};

}  // namespace engine
