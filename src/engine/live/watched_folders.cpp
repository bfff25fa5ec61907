/*
 * Keeps inotify watch descriptors and marked-unwatched folders in one tree of path names, so that
 * a path is rebuilt from parent links rather than stored whole. Nodes sit in a vector whose freed
 * slots are reused through a free list, and their names share one string; children_ finds a child
 * by parent and name, owners_ finds a node by the descriptor it holds, and others_ keeps further
 * descriptors that share a node. Set and Drop count each node's users and SetUnwatched marks nodes
 * in marks_. prune frees a node, then its parents in turn, once no user, mark or child keeps it.
 */
#include "engine/live/watched_folders.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <utility>

namespace engine {

namespace {

// Calls f with each name of path in turn (see the header for the split); stops early when f
// returns false. Returns false when it stopped early or path is empty.
template <typename F>
bool forEachName(std::string_view path, F&& f) {
  if (path.empty()) return false;
  size_t i = 0;
  // An absolute path starts with the empty name for its top: "/a/b" gives "", "a", "b", and "/"
  // gives "" alone.
  if (path[0] == '/') {
    if (!f(std::string_view())) return false;
    i = 1;
    if (i == path.size()) return true;
  }
  for (;;) {
    const size_t j = path.find('/', i);
    if (!f(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

// Hashes the parent index with the name's characters, not its offset in names_, so a looked-up key
// and a stored node with the same parent and name land in one bucket.
size_t WatchedFolders::ChildHash::operator()(const Key& k) const {
  return absl::HashOf(k.parent, k.name);
}

// The functors carry this, so the sets hold only node indexes and read parent, name or wd from
// nodes_ as they hash and compare.
WatchedFolders::WatchedFolders()
    : children_(0, ChildHash{this}, ChildEq{this}), owners_(0, OwnerHash{this}, OwnerEq{this}) {}

uint32_t WatchedFolders::child(uint32_t parent, std::string_view name) const {
  auto it = children_.find(Key{parent, name});
  return it == children_.end() ? kNone : *it;
}

// Each name is looked up under the node found for the one before, starting from kNone. With only
// "/a" known, "/a/b" stops at "b" and gives kNone.
uint32_t WatchedFolders::find(std::string_view path) const {
  uint32_t at = kNone;
  const bool whole = forEachName(path, [&](std::string_view name) {
    at = child(at, name);
    return at != kNone;
  });
  return whole ? at : kNone;
}

// A reused slot is reset first. Parent and name must be in place before the insert, as children_
// hashes from them; the node goes to the head of its parent's child list.
uint32_t WatchedFolders::makeChild(uint32_t parent, std::string_view name) {
  uint32_t n;
  if (freeHead_ != kNone) {
    n = freeHead_;
    freeHead_ = nodes_[n].next;
    --free_;
    nodes_[n] = Node{};
  } else {
    n = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& node = nodes_[n];
  node.parent = parent;
  node.nameOff = static_cast<uint32_t>(names_.size());
  node.nameLen = static_cast<uint16_t>(name.size());
  names_.append(name);
  if (parent != kNone) {
    Node& p = nodes_[parent];
    node.next = p.firstChild;
    if (p.firstChild != kNone) nodes_[p.firstChild].prev = n;
    p.firstChild = n;
  }
  children_.insert(n);
  return n;
}

// Creates any missing names on the way, so kNone comes back only for an empty path.
uint32_t WatchedFolders::findOrMake(std::string_view path) {
  uint32_t at = kNone;
  forEachName(path, [&](std::string_view name) {
    const uint32_t c = child(at, name);
    at = c != kNone ? c : makeChild(at, name);
    return true;
  });
  return at;
}

// A node holds one descriptor in its wd field; other descriptors at the same node are found
// through others_.
uint32_t WatchedFolders::nodeOf(int wd) const {
  if (auto it = owners_.find(wd); it != owners_.end()) return *it;
  if (auto it = others_.find(wd); it != others_.end()) return it->second;
  return kNone;
}

void WatchedFolders::unindex(int wd, uint32_t n) {
  if (nodes_[n].wd == wd) {
    owners_.erase(n);  // before the key it is found by changes
    nodes_[n].wd = -1;
  } else {
    others_.erase(wd);
  }
}

// owners_ hashes by the node's wd, so the old holder is erased before wd changes and moves to
// others_, where nodeOf still finds it.
void WatchedFolders::makeOwner(uint32_t n, int wd) {
  if (nodes_[n].wd >= 0) {
    owners_.erase(n);
    others_[nodes_[n].wd] = n;
  }
  nodes_[n].wd = wd;
  owners_.insert(n);
}

// Returns true only when wd was unknown. On the same path again, users stays unchanged and a wd
// found through others_ becomes the owner.
bool WatchedFolders::Set(int wd, std::string_view path) {
  const uint32_t old = nodeOf(wd);
  const bool fresh = old == kNone;
  const uint32_t n = findOrMake(path);
  if (n == kNone) return false;  // an empty path: nothing to go by
  if (n == old) {
    if (nodes_[n].wd != wd) {
      others_.erase(wd);
      makeOwner(n, wd);
    }
    return fresh;
  }
  if (!fresh) unindex(wd, old);
  // The new path is held before the old one is let go: it may be a folder above the old one.
  ++nodes_[n].users;
  makeOwner(n, wd);
  if (!fresh && --nodes_[old].users == 0) prune(old);
  return fresh;
}

bool WatchedFolders::Drop(int wd) {
  const uint32_t n = nodeOf(wd);
  if (n == kNone) return false;
  unindex(wd, n);
  if (--nodes_[n].users == 0) prune(n);
  return true;
}

// Climbs parents while each freed node leaves its parent with nothing to keep it. A freed slot has
// wd -1, and its next links the free list.
void WatchedFolders::prune(uint32_t n) {
  while (n != kNone && nodes_[n].users == 0 && !nodes_[n].unwatched && nodes_[n].firstChild == kNone) {
    children_.erase(n);
    Node& node = nodes_[n];
    const uint32_t parent = node.parent;
    if (node.prev != kNone) {
      nodes_[node.prev].next = node.next;
    } else if (parent != kNone) {
      nodes_[parent].firstChild = node.next;
    }
    if (node.next != kNone) nodes_[node.next].prev = node.prev;
    deadNames_ += node.nameLen;
    ++freed_;
    node = Node{};
    node.wd = -1;
    node.next = freeHead_;
    freeHead_ = n;
    ++free_;
    n = parent;
  }
  if (free_ == nodes_.size()) {
    // Nothing left: start again from nothing rather than keep the emptied tables.
    nodes_ = {};
    names_ = {};
    freeHead_ = kNone;
    free_ = 0;
    deadNames_ = 0;
  } else if (deadNames_ > 4096 && deadNames_ * 2 > names_.size()) {
    compactNames();
  }
}

// Names of freed nodes stay in names_ until they are half of it; then the live ones are copied
// together. The child set hashes the names' text, not their place, so it stays as it is.
void WatchedFolders::compactNames() {
  // Freed slots are skipped, so no offset is given to a node that is not in use.
  std::vector<bool> freed(nodes_.size(), false);
  for (uint32_t f = freeHead_; f != kNone; f = nodes_[f].next) freed[f] = true;
  std::string kept;
  kept.reserve(names_.size() - deadNames_);
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    if (freed[n]) continue;
    const std::string_view name = nameOf(n);
    nodes_[n].nameOff = static_cast<uint32_t>(kept.size());
    kept.append(name);
  }
  names_ = std::move(kept);
  deadNames_ = 0;
}

bool WatchedFolders::PathOf(int wd, std::string& out) const {
  const uint32_t n = nodeOf(wd);
  if (n == kNone) return false;
  pathOf(n, out);
  return true;
}

// Up to 64 ancestors go into the array; a deeper chain is copied to a vector. The names are then
// joined from the top down: "", "a", "b" gives "/a/b", and a relative top "x" with "y" below gives
// "x/y".
void WatchedFolders::pathOf(uint32_t node, std::string& out) const {
  uint32_t chain[64];
  std::vector<uint32_t> deep;
  size_t depth = 0;
  size_t len = 0;
  for (uint32_t n = node; n != kNone; n = nodes_[n].parent) {
    if (depth < std::size(chain)) {
      chain[depth] = n;
    } else {
      if (deep.empty()) deep.assign(chain, chain + depth);
      deep.push_back(n);
    }
    ++depth;
    len += nodes_[n].nameLen + 1;
  }
  const uint32_t* names = deep.empty() ? chain : deep.data();
  out.clear();
  out.reserve(len);
  for (size_t i = depth; i-- > 0;) {
    if (i + 1 != depth) out.push_back('/');
    out.append(nameOf(names[i]));
  }
  if (out.empty()) out = "/";  // the empty name alone: the top of an absolute path
}

// A node may exist only as an ancestor or a mark, so it counts as watched only with a wd of its
// own.
bool WatchedFolders::Watched(std::string_view path) const {
  const uint32_t n = find(path);
  return n != kNone && nodes_[n].wd >= 0;
}

// A node that is already marked only takes the new stamp; otherwise markAt records its index in
// marks_.
void WatchedFolders::mark(uint32_t n, Stamp stamp) {
  if (nodes_[n].unwatched) {
    marks_[nodes_[n].markAt].stamp = stamp;
    return;
  }
  nodes_[n].unwatched = 1;
  nodes_[n].markAt = static_cast<uint32_t>(marks_.size());
  marks_.push_back({n, stamp});
}

// Removes by moving the last entry into the gap, so entries change their order and the moved
// node's markAt is updated.
void WatchedFolders::unmark(uint32_t n) {
  const uint32_t at = nodes_[n].markAt;
  marks_[at] = marks_.back();
  nodes_[marks_[at].node].markAt = at;
  marks_.pop_back();
  nodes_[n].unwatched = 0;
  nodes_[n].markAt = 0;
  if (marks_.empty()) marks_ = {};  // the limit no longer reached: nothing kept for it
}

void WatchedFolders::SetUnwatched(std::string_view path, Stamp stamp) {
  const uint32_t n = findOrMake(path);
  if (n == kNone) return;
  mark(n, stamp);
}

// The mark may be all that kept the node, so it is pruned right after.
bool WatchedFolders::EraseUnwatched(std::string_view path) {
  if (marks_.empty()) return false;
  const uint32_t n = find(path);
  if (n == kNone || !nodes_[n].unwatched) return false;
  unmark(n);
  prune(n);
  return true;
}

// The pointer lasts only until marks_ next changes.
WatchedFolders::Stamp* WatchedFolders::FindUnwatched(std::string_view path) {
  if (marks_.empty()) return nullptr;
  const uint32_t n = find(path);
  if (n == kNone || !nodes_[n].unwatched) return nullptr;
  return &marks_[nodes_[n].markAt].stamp;
}

bool WatchedFolders::IsUnwatched(std::string_view path) const {
  if (marks_.empty()) return false;
  const uint32_t n = find(path);
  return n != kNone && nodes_[n].unwatched;
}

bool WatchedFolders::UnwatchedAt(size_t i, std::string& path, Stamp& stamp) const {
  if (i >= marks_.size()) return false;
  pathOf(marks_[i].node, path);
  stamp = marks_[i].stamp;
  return true;
}

// Gives the parent index and a view into names_ without building the path; the view lasts only
// until names_ is next appended to or compacted.
bool WatchedFolders::UnwatchedNameAt(size_t i, uint32_t& parent, std::string_view& name, Stamp& stamp) const {
  if (i >= marks_.size()) return false;
  const uint32_t n = marks_[i].node;
  parent = nodes_[n].parent;
  name = nameOf(n);
  stamp = marks_[i].stamp;
  return true;
}

// Every mark at or below from is moved by swapping the prefix: from "/a", to "/b" turns "/a/x/y"
// into "/b/x/y". An empty to drops them. New paths are taken before unmark and prune free and
// reuse the nodes.
void WatchedFolders::MoveUnwatched(std::string_view from, std::string_view to) {
  if (marks_.empty()) return;
  const uint32_t top = find(from);
  if (top == kNone) return;
  std::vector<uint32_t> marked;
  std::vector<uint32_t> stack{top};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    if (nodes_[n].unwatched) marked.push_back(n);
    for (uint32_t c = nodes_[n].firstChild; c != kNone; c = nodes_[c].next) stack.push_back(c);
  }
  std::vector<std::pair<std::string, Stamp>> moved;
  std::string path;
  for (uint32_t n : marked) {
    if (!to.empty()) {
      pathOf(n, path);
      moved.emplace_back(std::string(to) + path.substr(from.size()), marks_[nodes_[n].markAt].stamp);
    }
  }
  for (uint32_t n : marked) {
    unmark(n);
    prune(n);
  }
  for (const auto& [p, stamp] : moved) SetUnwatched(p, stamp);
}

// Gives the owning wd of dir and of each folder below it, in depth-first order; descriptors kept
// only in others_ are left out.
std::vector<int> WatchedFolders::Under(std::string_view dir) const {
  std::vector<int> out;
  const uint32_t top = find(dir);
  if (top == kNone) return out;
  std::vector<uint32_t> stack{top};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    if (nodes_[n].wd >= 0) out.push_back(nodes_[n].wd);
    for (uint32_t c = nodes_[n].firstChild; c != kNone; c = nodes_[c].next) stack.push_back(c);
  }
  return out;
}

}  // namespace engine
