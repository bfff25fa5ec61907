// TreeWalk: the one walker of folder trees. The scan, the watcher's repair walk, the event
// stream's watch set-up and the content indexer's walk go through it.
//
// WalkTree visits the folder root and the folders below it that the visitor asks for, each once,
// with the folder open: a folder is opened relative to its parent's descriptor (O_DIRECTORY |
// O_NOFOLLOW, so a folder replaced by a link meanwhile is never followed), listed with
// getdents64 (base::ReadFolderNames) and handed to the visitor with its entries sorted by name in
// byte order. The visitor reads entries' status relative to the folder's descriptor
// (ReadEntryStatus), decides what to record, and chooses which entries to enter (Enter). What a
// walk leaves out is the visitor's to decide, through WalkRules.
//
// Walkers: one (the calling thread) or several; each walks depth first, names in byte order, and
// hands a folder it is about to enter to a walker that has none, so several walkers share a tree
// without any folder being visited twice. With several walkers the visitor is called from
// several threads at once; WalkFolder::Worker() tells which walker calls, for per-walker state.
// The walkers are scoped threads, all joined before WalkTree returns.
//
// The walk ends early when the stop token is triggered or the visitor returns false. Folders up to
// kHeldLevels deep keep their descriptor while their subfolders are walked; deeper ones are
// closed first and their subfolders opened by path (through folder handles when the path is
// longer than PATH_MAX), so no tree is deep enough to exhaust the process's descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace engine {

// One visited folder as the visitor sees it: valid during the visit only.
class WalkFolder {
 public:
  // The folder's path: the root as given, else its parent's path, "/" (unless the parent's path
  // ends in one) and its name.
  const std::string& Path() const { return path_; }
  // 0 for the root.
  size_t Depth() const { return depth_; }
  // The walker that visits (0 to threads - 1).
  unsigned Worker() const { return worker_; }
  // The open folder; -1 when it could not be opened (Error says why; it has no entries then).
  int Fd() const { return fd_; }
  // The errno that kept the folder from being opened or ended its listing early (the entries
  // read before it are there); 0 when it was listed whole.
  int Error() const { return err_; }

  // Its entries ("." and ".." left out), sorted by name in byte order.
  size_t Count() const { return names_->items.size(); }
  std::string_view Name(size_t i) const { return names_->name(names_->items[i]); }
  // The name ended by a NUL, for the *at calls relative to Fd().
  const char* CName(size_t i) const { return names_->cname(names_->items[i]); }
  // The type the listing gives (DT_*; DT_UNKNOWN where the file system does not tell).
  uint8_t Type(size_t i) const { return names_->items[i].type; }
  // The path of entry i, in a buffer that the next call reuses.
  const std::string& ChildPath(size_t i);

  // Walks into entry i once this visit is over, as a folder: opened without following a link,
  // so an entry that is not a folder (or no longer is) is visited with the open's error.
  void Enter(size_t i) { enter_.push_back(static_cast<uint32_t>(i)); }
  // Counts entry i as a folder the walk entered, for TreeWalkResult::lastEntered, without
  // walking it (a folder the visitor leaves out but still reports as met).
  void MarkEntered(size_t i);
  // True once the walk has been asked to stop.
  bool StopRequested() const { return stop_->stop_requested(); }

 private:
  friend struct TreeWalker;
  WalkFolder(const std::string& path, size_t depth, unsigned worker, int fd, int err, const base::FolderNames& names,
             std::vector<uint32_t>& enter, std::string& child, std::string& lastEntered, const std::stop_token& stop)
      : path_(path),
        depth_(depth),
        worker_(worker),
        fd_(fd),
        err_(err),
        names_(&names),
        enter_(enter),
        child_(child),
        lastEntered_(lastEntered),
        stop_(&stop) {}

  const std::string& path_;
  size_t depth_;
  unsigned worker_;
  int fd_, err_;
  const base::FolderNames* names_;
  std::vector<uint32_t>& enter_;
  std::string& child_;
  std::string& lastEntered_;
  const std::stop_token* stop_;
};

struct TreeWalkOptions {
  // Walkers at most, the calling thread included; 1 walks on the calling thread alone.
  unsigned threads = 1;
  // The root may be a link to a folder (it is followed); below it no link is.
  bool followRootLink = false;
  std::stop_token stop;
  // When set, called with each folder that opened, before it is listed, by the walker that lists
  // it: for a caller that must act on a folder before its entries are read (a change watch set
  // first misses no entry made after the listing). False leaves the folder out: neither listed
  // nor visited, nothing below it walked.
  std::function<bool(int fd, const std::string& path, size_t depth)> beforeListing;
};

struct TreeWalkResult {
  // The walk ended early: the stop token was triggered or the visitor returned false.
  bool cancelled = false;
  // The folder that a depth-first walk with names in byte order enters last, among those
  // visited and those marked entered; the same however the walkers shared the tree. Empty when
  // the root was not visited.
  std::string lastEntered;
};

// Called once per visited folder; returns false to end the whole walk.
using FolderVisitor = std::function<bool(WalkFolder&)>;

// Walks the folder root and what the visitor enters below it. Every folder asked for is visited,
// also one that cannot be opened (Fd() -1, Error() the open's errno: gone, not a folder, not
// readable), so that the visitor learns what is no longer there.
TreeWalkResult WalkTree(const std::string& root, const TreeWalkOptions& options, const FolderVisitor& visit);
// The same walk from a root its caller opened already (the open's errno as err when rootFd is not
// valid): for a caller that must open the root at a chosen moment, under its own lock.
// options.followRootLink has no use here.
TreeWalkResult WalkTreeFrom(base::UniqueFd rootFd, int err, const std::string& root, const TreeWalkOptions& options,
                            const FolderVisitor& visit);

// The number of walkers a walk of a large tree is worth on this machine.
unsigned WalkersForLargeTree();

// True when a depth-first walk with names in byte order meets path a before path b: paths
// compare name by name, so "/" sorts before every byte a name can hold ("x/y" before "x.y",
// and a folder before what lies inside it).
bool WalkOrderLess(std::string_view a, std::string_view b);

}  // namespace engine
