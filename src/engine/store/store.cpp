/*
 * Keeps the name index in compact form and hands out FileRecords on demand. Folders form a tree of
 * ids whose path texts, like the record names, are appended to a TextArena. Records live in
 * chunked Hot/Cold slots found through recIndex_ by folder id and name, while records the compact
 * form cannot rebuild exactly stay whole in side_. Put and PutFields try the compact form first
 * and fall back to side_, so a key lives in only one of the two places. Removals leave dead text
 * that maybeCompact copies away, and View() shares chunks, arena and side list with a snapshot;
 * the generation bump makes later writes copy a shared chunk first.
 */
#include "engine/store/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/text.h"

namespace engine {

using namespace store;

// ---- arena ----

TextArena::TextArena() : blocks_(new char*[kMaxBlocks]) {}

// Blocks are mapped from the system, not taken from the heap: an arena dropped by a compaction
// goes back to the system at once, where heap blocks freed in the middle of the heap would stay
// with the process (the heap takes blocks this size once big buffers have come and gone).
TextArena::~TextArena() {
  // Each block was mapped by Append with the same size, so each is unmapped with kBlockSize.
  for (size_t i = 0; i < nblocks_; ++i) ::munmap(blocks_[i], kBlockSize);
}

// Copies a, b and c back to back into one block, so a reader can take them as one run from the
// returned offset. The offset carries the block index above kBlockBits and the byte position below
// it: with three blocks and used_ = 100, it is (2 << kBlockBits) | 100.
uint64_t TextArena::Append(std::string_view a, std::string_view b, std::string_view c) {
  const size_t n = a.size() + b.size() + c.size();
  // A run that does not fit in the current block's remaining space starts a new block, and the old
  // block's tail stays unused.
  if (nblocks_ == 0 || used_ + n > kBlockSize) {
    // Running out of block slots is reported the same way as a failed mapping.
    if (nblocks_ == kMaxBlocks) throw std::bad_alloc();
    void* block = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    blocks_[nblocks_++] = static_cast<char*>(block);
    used_ = 0;
  }
  char* p = blocks_[nblocks_ - 1] + used_;
  if (!a.empty()) std::memcpy(p, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  if (!c.empty()) std::memcpy(p + a.size() + b.size(), c.data(), c.size());
  // used_ is read before it grows, so the offset points at the first byte of a.
  const uint64_t off = ((nblocks_ - 1) << kBlockBits) | used_;
  used_ += n;
  return off;
}

namespace {

// A key that splits into a folder and a name: it starts with "/", and its last "/" is followed
// by a name of at most 65535 bytes. The folder of "/x" is "".
struct Split {
  std::string_view folder, name;
  bool ok = false;
};

// "/a/b.txt" gives folder "/a" and name "b.txt", and "/x" gives folder "" and name "x". "/a/"
// (empty name) and "a/b" (no leading slash) are not ok, and callers then keep the record whole or
// report no match.
Split splitKey(std::string_view key) {
  Split s;
  if (key.empty() || key[0] != '/') return s;
  const size_t slash = key.rfind('/');
  s.name = key.substr(slash + 1);
  s.folder = key.substr(0, slash);
  s.ok = !s.name.empty() && s.name.size() <= 0xFFFF;
  return s;
}

// The extension a record of this name has: the text after the last "." of the lower-cased name
// (lower-casing never makes or removes a "."), empty for folders and for names without one or
// ending in one.
std::string_view extOfLower(std::string_view nameLower, bool isDir) {
  // Worked values: "archive.tar.gz" gives "gz", "file." gives "", and ".bashrc" gives "bashrc",
  // because its dot at 0 is not the last byte.
  if (isDir) return {};
  const size_t dot = nameLower.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == nameLower.size()) return {};
  return nameLower.substr(dot + 1);
}

// The hash of a folder path, folded one "/"-separated part at a time, so that the hashes of all
// "/"-prefixes of a path come out of one pass over it (folderFor looks up several of them).
constexpr uint64_t kPathSeed = 0x9E3779B97F4A7C15ull;
// Mixes one part into the running hash. The parts exclude the slashes, so "/a/b" folds "", "a",
// "b" in turn.
uint64_t foldPart(uint64_t h, std::string_view part) { return absl::HashOf(h, part); }

// Must fold parts exactly as folderFor's loop does. Otherwise the hash stored for a folder and the
// hash of a lookup key would differ and findFolder would miss.
uint64_t pathHash(std::string_view path) {
  uint64_t h = kPathSeed;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return foldPart(h, path.substr(start));
    h = foldPart(h, path.substr(start, slash - start));
    start = slash + 1;
  }
}

// "/a" becomes "/a/", and "" becomes "/". With the slash, a prefix match on "/a/" cannot take in
// "/ab".
std::string withSlash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// The path is not compared; ReplaceSubtree only compares records found under the same key.
bool sameRecord(const FileRecord& a, const FileRecord& b) {
  return a.Name() == b.Name() && a.Ext() == b.Ext() && a.Size() == b.Size() && a.CreatedAt() == b.CreatedAt() &&
         a.ModifiedAt() == b.ModifiedAt() && a.IsDir() == b.IsDir();
}

// A record's key: its folder's path, "/", its name.
std::string keyOf(std::string_view dir, std::string_view name) {
  // The root folder's path is "", so its children get keys like "/name".
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append(1, '/').append(name);
  return out;
}

}  // namespace

// ---- packed sizes and times ----

namespace {
// kWide itself is excluded because it is the marker for a value kept in the wide list, and
// negative values go there too.
bool fits32(int64_t v) { return v >= 0 && v < int64_t{kWide}; }
}  // namespace

// Stores the three values inline when they fit, else writes kWide and adds an entry to the chunk's
// wide list, which stays sorted by slot. A 5 GiB size, for example, leaves p.size = kWide and adds
// {slot, 0, 5368709120}.
void RecChunk::setCold(size_t slot, const Cold& c) {
  Packed& p = packed[slot];
  const uint16_t s = static_cast<uint16_t>(slot);
  // The wide list is only scanned when this slot had a marker before, so the common all-narrow
  // case costs nothing.
  if (p.size == kWide || p.created == kWide || p.modified == kWide) {
    std::erase_if(wide, [s](const WideValue& w) { return w.slot == s; });
  }
  const int64_t values[3] = {c.size, c.created, c.modified};
  uint32_t* fields[3] = {&p.size, &p.created, &p.modified};
  auto at = std::lower_bound(wide.begin(), wide.end(), s, [](const WideValue& w, uint16_t v) { return w.slot < v; });
  for (uint8_t f = 0; f < 3; ++f) {
    if (fits32(values[f])) {
      *fields[f] = static_cast<uint32_t>(values[f]);
    } else {
      *fields[f] = kWide;
      // The +1 puts the next field's entry after this one, so a slot's entries stay in field order
      // 0, 1, 2.
      at = wide.insert(at, WideValue{s, f, values[f]}) + 1;
    }
  }
}

// Overwrites only the fields of c that setCold moved to the wide list, reading the slot's entries
// found by binary search on slot.
void RecChunk::widen(size_t slot, Cold& c) const {
  const uint16_t s = static_cast<uint16_t>(slot);
  auto it = std::lower_bound(wide.begin(), wide.end(), s, [](const WideValue& w, uint16_t v) { return w.slot < v; });
  for (; it != wide.end() && it->slot == s; ++it) {
    (it->field == 0 ? c.size : it->field == 1 ? c.created : c.modified) = it->value;
  }
}

// ---- view ----

std::string StoreView::PathOf(uint32_t id) const {
  const RecordRef r = RecordRefAt(id);
  return keyOf(FolderRefAt(r.Folder()).Path(), r.Name());
}

RecordPtr StoreView::Record(uint32_t handle) const {
  // A handle with kSideBit set indexes the view's side list snapshot; any other handle is a record
  // id into the view's chunks.
  if (handle & kSideBit) return (*side_)[handle & ~kSideBit];
  const RecordRef r = RecordRefAt(handle);
  const Cold c = recs_.chunks[handle >> kChunkBits]->cold(handle & (kChunk - 1));
  // No FileRecord is kept for compact records, so each call builds a new one from the folder path,
  // name and cold fields.
  return NewFileRecord(keyOf(FolderRefAt(r.Folder()).Path(), r.Name()), c.size, c.created, c.modified, r.IsDir());
}

// ---- store: access ----

RecordStore::RecordStore()
    : arena_(std::make_shared<TextArena>()),
      folderIndex_(0, FolderHash{this}, FolderEq{this}),
      recIndex_(RecTraits{this}) {
  // The root folder has path "", no parent and id root_. pruneFolder never removes it, which is
  // why folderFor can count on "" existing.
  root_ = newFolder("", "", kNone, pathHash(""));
}

RecChunk& RecordStore::recChunkW(uint32_t id) {
  // All writes to a record chunk go through here rather than hot(), so a chunk still shared with a
  // view is copied before it changes.
  return recChunks_.Writable(id >> kChunkBits, generation_, viewsAlive());
}

Folder& RecordStore::folderW(uint32_t id) {
  return folderChunks_.Writable(id >> kChunkBits, generation_, viewsAlive()).f[id & (kChunk - 1)];
}

// The folder's text starts with the lower-cased path, followed by the path itself unless both are
// the same bytes.
std::string_view RecordStore::folderPath(uint32_t id) const {
  const Folder& f = folder(id);
  return folderPathAt(f, arena_->At(f.off));
}

std::string_view RecordStore::folderLower(uint32_t id) const {
  const Folder& f = folder(id);
  return folderLowerAt(f, arena_->At(f.off));
}

std::string_view RecordStore::name(uint32_t id) const {
  const Hot& h = hot(id);
  return nameAt(h, arena_->At(h.textOff()));
}

std::string RecordStore::pathOf(uint32_t id) const { return keyOf(folderPath(hot(id).folder), name(id)); }

RecordPtr RecordStore::recordOf(uint32_t id) const {
  const Cold& c = cold(id);
  return NewFileRecord(pathOf(id), c.size, c.created, c.modified, (hot(id).flags & kDir) != 0);
}

// ---- store: folders ----

uint32_t RecordStore::findFolder(std::string_view path) const {
  // Folder keys are "" for the root or start with "/", so other text cannot match.
  if (!path.empty() && path[0] != '/') return kNone;
  auto it = folderIndex_.find(FolderKey{path, pathHash(path)});
  return it == folderIndex_.end() ? kNone : *it;
}

// Writes new text at the arena's end and never overwrites. The old text of a live folder is
// counted dead so maybeCompact can later reclaim it.
void RecordStore::setFolderText(uint32_t id, std::string_view path, std::string_view lower) {
  Folder& f = folderW(id);
  if (f.live) {
    textDead_ += textBytes(f);
    textLive_ -= textBytes(f);
  }
  const bool same = path == lower;
  // A path that is already lower-case is stored once and flagged kFolderSameText.
  f.off = same ? arena_->Append(lower) : arena_->Append(lower, path);
  f.lowerLen = static_cast<uint32_t>(lower.size());
  f.pathLen = static_cast<uint32_t>(path.size());
  f.live = same ? uint32_t{kFolderLive | kFolderSameText} : uint32_t{kFolderLive};
  textLive_ += textBytes(f);
  folderChunks_.Writable(id >> kChunkBits, generation_, viewsAlive()).sign(lower);
}

// Reuses an id freed by pruneFolder, else takes the next one and grows the chunks and flinks_. The
// text and hash are set before the index insert, since the index's hash and equality functors are
// built on the store.
uint32_t RecordStore::newFolder(std::string_view path, std::string_view lower, uint32_t parent, uint64_t hash) {
  uint32_t id;
  if (!freeFolders_.empty()) {
    id = freeFolders_.back();
    freeFolders_.pop_back();
  } else {
    id = nfold_++;
    if ((id >> kChunkBits) >= folderChunks_.size()) folderChunks_.Append(generation_, viewsAlive());
    flinks_.emplace_back();
  }
  setFolderText(id, path, lower);
  folderW(id).parent = parent;
  flinks_[id] = FolderLinks{};
  flinks_[id].hash = hash;
  if (parent != kNone) linkChild(parent, id);
  folderIndex_.insert(id);
  return id;
}

// Pushes id onto the head of the parent's child list in constant time.
void RecordStore::linkChild(uint32_t parent, uint32_t id) {
  FolderLinks& p = flinks_[parent];
  flinks_[id].prevSib = kNone;
  flinks_[id].nextSib = p.firstChild;
  if (p.firstChild != kNone) flinks_[p.firstChild].prevSib = id;
  p.firstChild = id;
}

// Fixes the neighbour or the parent's firstChild and clears the sibling links. The parent field is
// left for the caller.
void RecordStore::unlinkChild(uint32_t id) {
  FolderLinks& l = flinks_[id];
  const uint32_t parent = folder(id).parent;
  if (l.prevSib != kNone) {
    flinks_[l.prevSib].nextSib = l.nextSib;
  } else if (parent != kNone) {
    flinks_[parent].firstChild = l.nextSib;
  }
  if (l.nextSib != kNone) flinks_[l.nextSib].prevSib = l.prevSib;
  l.prevSib = l.nextSib = kNone;
}

// Returns the folder for path, creating it and any missing ancestors. For "/a/b/c" with "/a"
// present, prefixes_ gets ends 0, 2, 4, 6. The search back finds "/a" at j = 1, the loop below
// makes "/a/b", and the last step makes "/a/b/c".
uint32_t RecordStore::folderFor(std::string_view path, std::string_view lowerHint) {
  // The hash of every "/"-prefix of path, shortest first; the last is path itself.
  prefixes_.clear();
  uint64_t h = kPathSeed;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    h = foldPart(h, path.substr(start, end - start));
    prefixes_.emplace_back(end, h);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (auto it = folderIndex_.find(FolderKey{path, h}); it != folderIndex_.end()) return *it;
  // The empty path is always found above, so only a path without a leading slash ends here.
  if (path.empty() || path[0] != '/') return kNone;
  std::string lowerOwned;
  // Without a hint, as PutFields passes, the lower-cased path is computed only now, when a folder
  // must actually be made.
  if (lowerHint.empty() || lowerHint.size() + path.size() > TextArena::kMaxText) {
    lowerOwned = base::ToLower(path);
    lowerHint = lowerOwned;
  }
  // A folder whose two texts together exceed kMaxText is not made. putSplit then returns false and
  // the record ends up whole in side_.
  if (lowerHint.size() + path.size() > TextArena::kMaxText) return kNone;
  // The nearest ancestor that exists ("" always does), then the missing ones below it.
  size_t j = prefixes_.size() - 1;
  uint32_t parent = kNone;
  while (j-- > 0) {
    auto it = folderIndex_.find(FolderKey{path.substr(0, prefixes_[j].first), prefixes_[j].second});
    if (it != folderIndex_.end()) {
      parent = *it;
      break;
    }
  }
  // A missing ancestor's lower-cased path is its parent's and its own lower-cased last part (a
  // character never spans a "/").
  std::string lower;
  // k covers the missing ancestors strictly between the found one and path itself. Each new folder
  // becomes the parent of the next.
  for (size_t k = j + 1; k + 1 < prefixes_.size(); ++k) {
    const size_t from = prefixes_[k - 1].first, to = prefixes_[k].first;
    lower.assign(folderLower(parent));
    lower.append(base::ToLower(path.substr(from, to - from)));
    parent = newFolder(path.substr(0, to), lower, parent, prefixes_[k].second);
  }
  return newFolder(path, lowerHint, parent, h);
}

// Walks up from id, freeing each live folder that has no records and no children. It stops at the
// root or at the first folder still in use, and frees the id for reuse while counting its text as
// dead.
void RecordStore::pruneFolder(uint32_t id) {
  while (id != kNone && id != root_ && (folder(id).live & kFolderLive) && flinks_[id].nrec == 0 &&
         flinks_[id].firstChild == kNone) {
    const uint32_t parent = folder(id).parent;
    folderIndex_.erase(id);
    unlinkChild(id);
    textDead_ += textBytes(folder(id));
    textLive_ -= textBytes(folder(id));
    folderW(id) = Folder{};
    freeFolders_.push_back(id);
    id = parent;
  }
}

// Breadth-first from root, so every folder comes after its parent. Callers prune in reverse so
// children go before parents.
std::vector<uint32_t> RecordStore::subtree(uint32_t root) const {
  std::vector<uint32_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (uint32_t c = flinks_[out[i]].firstChild; c != kNone; c = flinks_[c].nextSib) out.push_back(c);
  }
  return out;
}

// ---- store: records ----

uint32_t RecordStore::findRecord(std::string_view key) const {
  // A key maps to a compact record only if it splits, its folder exists and (folder id, name) is
  // in recIndex_.
  Split sp = splitKey(key);
  if (!sp.ok) return kNone;
  const uint32_t f = findFolder(sp.folder);
  if (f == kNone) return kNone;
  const RecKey k{f, sp.name};
  return recIndex_.Find(k, RecTraits::Hash(k));
}

// Unlinks the record from the index and from its folder's record list, then clears its slot for
// reuse. It does not prune the folder, so callers call pruneFolder after it.
void RecordStore::removeRecord(uint32_t id) {
  recIndex_.Erase(id);
  const uint32_t f = hot(id).folder;
  Link& l = links_[id];
  if (l.prev != kNone) {
    links_[l.prev].next = l.next;
  } else {
    flinks_[f].firstRec = l.next;
  }
  if (l.next != kNone) links_[l.next].prev = l.prev;
  l = Link{};
  --flinks_[f].nrec;
  textDead_ += textBytes(hot(id));
  textLive_ -= textBytes(hot(id));
  recChunkW(id).hot[id & (kChunk - 1)] = Hot{};
  freeRecs_.push_back(id);
  --count_;
}

// Takes a whole record only if the compact form would rebuild it exactly. For "/Docs/Readme.MD",
// the name must be "Readme.MD", the extension "md", and the lower-cased path "/docs/readme.md"
// must end in "/readme.md". Its leading part "/docs" then serves as the folder's lower-cased text.
bool RecordStore::putSlot(const FileRecord& rec) {
  const Split sp = splitKey(rec.Path());
  if (!sp.ok || rec.Name() != sp.name) return false;
  const std::string_view nameLower = rec.NameLower();
  if (nameLower.size() > 0xFFFF || rec.Ext() != extOfLower(nameLower, rec.IsDir())) return false;
  const std::string_view pathLower = rec.PathLower();
  if (pathLower.size() <= nameLower.size() || !pathLower.ends_with(nameLower) ||
      pathLower[pathLower.size() - nameLower.size() - 1] != '/') {
    return false;
  }
  return putSplit(sp.folder, pathLower.substr(0, pathLower.size() - nameLower.size() - 1), sp.name,
                  nameLower, rec.IsDir(), Cold{rec.Size(), rec.CreatedAt(), rec.ModifiedAt()});
}

// Finds or makes the folder, then either updates an existing record's cold fields and folder flag
// in place or fills a new slot with its name text.
bool RecordStore::putSplit(std::string_view dir, std::string_view dirLowerHint, std::string_view nm,
                           std::string_view nameLower, bool isDir, const Cold& c) {
  // Records come folder by folder (a scan's batches, a cache file): the last folder is tried
  // before the lookup.
  uint32_t f = lastFolder_;
  // The cached id may have been pruned and reused, so it is only trusted while live and still
  // carrying the same path.
  if (f == kNone || !(folder(f).live & kFolderLive) || folderPath(f) != dir) {
    f = folderFor(dir, dirLowerHint);
    if (f == kNone) return false;
    lastFolder_ = f;
  }

  // One probe finds the key or takes its place for the slot that a new record gets (a free slot,
  // else the next one). The slot is filled in right after; nothing hashes it before then.
  uint32_t id = freeRecs_.empty() ? nrec_ : freeRecs_.back();
  // The record table holds ids up to a quarter of a billion records.
  if (id >= IdSet<RecTraits>::kIdLimit) throw std::bad_alloc();
  bool inserted = false;
  const RecKey key{f, nm};
  id = recIndex_.FindOrInsert(key, RecTraits::Hash(key), id, inserted);
  // The key matched, so the name text is already right and only the fields and the folder flag
  // change.
  if (!inserted) {
    RecChunk& chunk = recChunkW(id);
    chunk.setCold(id & (kChunk - 1), c);
    Hot& h = chunk.hot[id & (kChunk - 1)];
    h.flags = static_cast<uint8_t>((h.flags & ~kDir) | (isDir ? kDir : 0));
    return true;
  }

  // The slot just offered was freeRecs_.back() or nrec_, and exactly that one is taken now.
  if (!freeRecs_.empty()) {
    freeRecs_.pop_back();
  } else {
    ++nrec_;
    if ((id >> kChunkBits) >= recChunks_.size()) recChunks_.Append(generation_, viewsAlive());
    links_.emplace_back();
  }
  // Lower-casing can change a name's byte length outside ASCII. Then a 2-byte name length precedes
  // the texts and off points past it, since h.lowerLen only gives the lower-cased length. "README"
  // stores "readme" and "README" with no prefix.
  const bool same = nameLower == nm;
  const bool ownLen = nameLower.size() != nm.size();
  uint64_t off;
  if (ownLen) {
    const uint16_t n = static_cast<uint16_t>(nm.size());
    char len[2];
    std::memcpy(len, &n, 2);
    off = arena_->Append(std::string_view(len, 2), nameLower, nm) + 2;
  } else {
    off = same ? arena_->Append(nameLower) : arena_->Append(nameLower, nm);
  }
  RecChunk& chunk = recChunkW(id);
  Hot& h = chunk.hot[id & (kChunk - 1)];
  h.folder = f;
  // The arena offset is split into 32 low and 8 high bits.
  h.offLo = static_cast<uint32_t>(off);
  h.offHi = static_cast<uint8_t>(off >> 32);
  h.flags = static_cast<uint8_t>((isDir ? kDir : 0) | (same ? kLowerSame : 0) | (ownLen ? kOwnNameLen : 0));
  h.lowerLen = static_cast<uint16_t>(nameLower.size());
  chunk.setCold(id & (kChunk - 1), c);
  chunk.sign(id & (kChunk - 1), nameLower);
  textLive_ += textBytes(h);
  // A new record goes to the head of its folder's record list.
  FolderLinks& fl = flinks_[f];
  links_[id] = Link{kNone, fl.firstRec};
  if (fl.firstRec != kNone) links_[fl.firstRec].prev = id;
  fl.firstRec = id;
  ++fl.nrec;
  ++count_;
  return true;
}

// After a compact put, a whole record under the same key is dropped so a key is never counted
// twice. Resetting sideList_ makes the next View rebuild its snapshot.
void RecordStore::dropSide(std::string_view key) {
  if (side_.empty()) return;
  if (auto it = side_.find(key); it != side_.end()) {
    side_.erase(it);
    sideList_.reset();
    --count_;
  }
}

// A fast path for plain fields that avoids building a FileRecord when the name is ASCII and its
// folder can be made.
void RecordStore::PutFields(std::string_view path, int64_t size, int64_t created, int64_t modified,
                            bool isDir) {
  // The usual key: an ASCII name below a folder. Its lower-cased name is made here, its folder's
  // lower-cased path only when the folder is new; the extension is what the name gives.
  const Split sp = splitKey(path);
  if (sp.ok) {
    bool ascii = true;
    lowerScratch_.resize(sp.name.size());
    for (size_t i = 0; i < sp.name.size(); ++i) {
      const char ch = sp.name[i];
      ascii &= static_cast<unsigned char>(ch) < 0x80;
      // Only ASCII letters are lower-cased here. Any byte of 0x80 or above sends the whole key
      // through NewFileRecord, as "/Music/Björk.mp3" would be.
      lowerScratch_[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    }
    if (ascii && putSplit(sp.folder, {}, sp.name, lowerScratch_, isDir, Cold{size, created, modified})) {
      dropSide(path);
      return;
    }
  }
  Put(NewFileRecord(path, size, created, modified, isDir));
}

// Keeps the record compact when putSlot accepts it, otherwise whole in side_.
void RecordStore::Put(const RecordPtr& rec) {
  if (putSlot(*rec)) {
    dropSide(rec->Path());
    return;
  }
  // A record kept whole; a record under the same key in the folder tree gives way.
  if (uint32_t id = findRecord(rec->Path()); id != kNone) {
    const uint32_t f = hot(id).folder;
    removeRecord(id);
    pruneFolder(f);
  }
  auto [it, inserted] = side_.insert(rec);
  // insert leaves an equal key in place, so the old entry is erased for the new record to win.
  // Only a new key raises count_.
  if (!inserted) {
    side_.erase(it);
    side_.insert(rec);
  } else {
    ++count_;
  }
  sideList_.reset();
}

bool RecordStore::Remove(std::string_view key) {
  if (uint32_t id = findRecord(key); id != kNone) {
    const uint32_t f = hot(id).folder;
    removeRecord(id);
    pruneFolder(f);
    return true;
  }
  if (auto it = side_.find(key); it != side_.end()) {
    side_.erase(it);
    sideList_.reset();
    --count_;
    return true;
  }
  return false;
}

// A compact record is rebuilt on every call, while a side record is the stored one shared.
RecordPtr RecordStore::Get(std::string_view key) const {
  if (uint32_t id = findRecord(key); id != kNone) return recordOf(id);
  if (auto it = side_.find(key); it != side_.end()) return *it;
  return nullptr;
}

bool RecordStore::Has(std::string_view key) const {
  return findRecord(key) != kNone || (!side_.empty() && side_.contains(key));
}

// p must end with "/" and its last byte is dropped to get the folder. Each compact record below is
// built into taken before its slot is cleared. Side records are collected first and erased
// afterwards, not during the loop over side_.
void RecordStore::takeBelow(std::string_view p, std::vector<RecordPtr>* taken) {
  const std::string_view top = p.substr(0, p.size() - 1);
  if (const uint32_t f = findFolder(top); f != kNone) {
    const std::vector<uint32_t> folders = subtree(f);
    for (uint32_t g : folders) {
      while (flinks_[g].firstRec != kNone) {
        const uint32_t id = flinks_[g].firstRec;
        if (taken) taken->push_back(recordOf(id));
        removeRecord(id);
      }
    }
    // Children before their parents, so each folder is empty when it goes.
    for (size_t i = folders.size(); i-- > 1;) pruneFolder(folders[i]);
    pruneFolder(f);
  }
  if (!side_.empty()) {
    std::vector<RecordPtr> below;
    for (const RecordPtr& r : side_) {
      if (r->Path().starts_with(p)) below.push_back(r);
    }
    for (RecordPtr& r : below) {
      side_.erase(r->Path());
      --count_;
      if (taken) taken->push_back(std::move(r));
    }
    if (!below.empty()) sideList_.reset();
  }
}

void RecordStore::RemovePrefix(std::string_view p) { takeBelow(p, nullptr); }

// Moves a compact subtree by rewriting folder texts. Records keep their ids because they refer to
// their folder by id. It returns false when it cannot move, and Rename then moves record by
// record.
bool RecordStore::tryMoveFolder(std::string_view op, std::string_view np) {
  const std::string_view from = op.substr(0, op.size() - 1);
  const std::string_view to = np.substr(0, np.size() - 1);
  if (from.empty() || to.empty() || from[0] != '/' || to[0] != '/') return false;
  // Moving into its own subtree ("/a/" to "/a/b/") or onto an existing folder or side record is
  // refused.
  if (np.starts_with(op) || findFolder(to) != kNone) return false;
  for (const RecordPtr& r : side_) {
    if (r->Path().starts_with(np)) return false;
  }
  const uint32_t f = findFolder(from);
  // There is no compact folder to move, so only side records remain, which Rename handles.
  if (f == kNone) return true;  // nothing in the folder tree below op
  const std::vector<uint32_t> folders = subtree(f);
  for (uint32_t g : folders) {
    // Each folder's new path length is to + its path − from: "/a/c" moved from "/a" to "/x/yz"
    // gives 5 + 4 − 2 = 7. The factor 2 allows for path and lower-cased copy.
    const size_t len = to.size() + folder(g).pathLen - from.size();
    if (2 * len > TextArena::kMaxText) return false;
  }
  // The parent of "/x/yz" is "/x"; for "/y" it is the root "".
  const uint32_t parent = folderFor(to.substr(0, to.rfind('/')), {});
  if (parent == kNone) return false;

  // All folders leave the index before any text changes and return after, since lookups go by text
  // and hash.
  for (uint32_t g : folders) folderIndex_.erase(g);
  std::string path;
  for (uint32_t g : folders) {
    path.assign(to);
    path.append(folderPath(g).substr(from.size()));
    setFolderText(g, path, base::ToLower(path));
    flinks_[g].hash = pathHash(path);
  }
  const uint32_t oldParent = folder(f).parent;
  unlinkChild(f);
  folderW(f).parent = parent;
  linkChild(parent, f);
  for (uint32_t g : folders) folderIndex_.insert(g);
  pruneFolder(oldParent);
  return true;
}

// Moves the entry's own record with unchanged fields. For a folder it also moves everything below
// oldPath, either as a whole subtree or record by record.
void RecordStore::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  if (RecordPtr old = Get(oldPath)) {
    Remove(oldPath);
    Put(NewFileRecord(newPath, old->Size(), old->CreatedAt(), old->ModifiedAt(), old->IsDir()));
  }
  if (!isDir) return;
  const std::string op = withSlash(oldPath);
  const std::string np = withSlash(newPath);
  std::vector<RecordPtr> taken;
  // The folder tree moved in place; side records below op are taken out here and re-put below np
  // after the branch.
  if (tryMoveFolder(op, np)) {
    // Only the side records below op are left to move.
    for (const RecordPtr& r : side_) {
      if (r->Path().starts_with(op)) taken.push_back(r);
    }
    for (const RecordPtr& r : taken) {
      side_.erase(r->Path());
      --count_;
    }
    if (!taken.empty()) sideList_.reset();
  } else {
    // Every record below op, compact or side, is taken out and re-put under np.
    takeBelow(op, &taken);
  }
  std::string path;
  for (const RecordPtr& r : taken) {
    path.assign(np);
    path.append(r->Path().substr(op.size()));
    Put(NewFileRecord(path, r->Size(), r->CreatedAt(), r->ModifiedAt(), r->IsDir()));
  }
}

// Makes the records below folderPathIn match recs. Stored keys not in recs are removed and
// reported, and each rec is put unless an equal record is stored. With empty recs it clears the
// subtree, as SyncChildren's dropBelow uses it.
SubtreeChanges RecordStore::ReplaceSubtree(std::string_view folderPathIn, std::span<const RecordPtr> recs,
                                           std::vector<std::string>* removed) {
  SubtreeChanges ch;
  const std::string p = withSlash(folderPathIn);
  absl::flat_hash_set<std::string_view> keep;
  keep.reserve(recs.size());
  for (const RecordPtr& r : recs) {
    if (r && !r->Path().empty()) keep.insert(r->Path());
  }
  auto drop = [&](std::string key) {
    ++ch.removed;
    if (removed) removed->push_back(std::move(key));
  };
  if (const uint32_t f = findFolder(std::string_view(p).substr(0, p.size() - 1)); f != kNone) {
    const std::vector<uint32_t> folders = subtree(f);
    std::vector<uint32_t> gone;
    for (uint32_t g : folders) {
      // Removal waits until the walk is done, since removeRecord rewrites the links being
      // followed.
      for (uint32_t id = flinks_[g].firstRec; id != kNone; id = links_[id].next) {
        std::string key = pathOf(id);
        if (keep.contains(key)) continue;
        gone.push_back(id);
        drop(std::move(key));
      }
    }
    for (uint32_t id : gone) removeRecord(id);
    for (size_t i = folders.size(); i-- > 1;) pruneFolder(folders[i]);
    pruneFolder(f);
  }
  if (!side_.empty()) {
    std::vector<std::string> below;
    for (const RecordPtr& r : side_) {
      if (r->Path().starts_with(p) && !keep.contains(r->Path())) below.emplace_back(r->Path());
    }
    for (std::string& key : below) {
      side_.erase(key);
      --count_;
      sideList_.reset();
      drop(std::move(key));
    }
  }
  // A record whose fields all match is skipped; a changed modification time, for example, counts
  // as changed and is put again.
  for (const RecordPtr& r : recs) {
    if (!r || r->Path().empty()) continue;
    RecordPtr old = Get(r->Path());
    if (old && sameRecord(*old, *r)) continue;
    ++(old ? ch.changed : ch.added);
    Put(r);
  }
  return ch;
}

// Syncs one folder's direct children to the listing. Unlisted children are removed, with
// everything below any removed folder. Entries marked keep are skipped, and the rest are put if
// new or different. "/" stands for the root, whose key is "".
SubtreeChanges RecordStore::SyncChildren(std::string_view folderIn, std::span<const ChildFields> children,
                                         std::vector<std::string>* removed, std::vector<std::string>* stored) {
  SubtreeChanges ch;
  const std::string_view dir = folderIn == "/" ? std::string_view() : folderIn;
  absl::flat_hash_set<std::string_view> names;
  names.reserve(children.size());
  for (const ChildFields& c : children) names.insert(c.name);
  // Everything below key goes (key itself is dealt with by the caller).
  auto dropBelow = [&](const std::string& key) {
    SubtreeChanges below = ReplaceSubtree(key, {}, removed);
    ch.removed += below.removed;
  };
  auto drop = [&](std::string key) {
    ++ch.removed;
    if (removed) removed->push_back(std::move(key));
  };
  if (const uint32_t f = findFolder(dir); f != kNone) {
    std::vector<uint32_t> gone;
    for (uint32_t id = flinks_[f].firstRec; id != kNone; id = links_[id].next) {
      if (!names.contains(name(id))) gone.push_back(id);
    }
    if (!gone.empty()) {
      std::vector<std::pair<std::string, bool>> keys;
      keys.reserve(gone.size());
      // Keys and folder flags are read before removeRecord clears the slots.
      for (uint32_t id : gone) keys.emplace_back(pathOf(id), (hot(id).flags & kDir) != 0);
      for (uint32_t id : gone) removeRecord(id);
      for (auto& [key, isDir] : keys) {
        if (isDir) dropBelow(key);
        drop(std::move(key));
      }
      // dropBelow may already have pruned dir and freed its id, so the folder is looked up again.
      if (const uint32_t g = findFolder(dir); g != kNone) pruneFolder(g);
    }
  }
  if (!side_.empty()) {
    std::vector<std::string> below;
    for (const RecordPtr& r : side_) {
      // Side records directly in dir are matched by splitting their keys.
      const Split sp = splitKey(r->Path());
      if (sp.ok && sp.folder == dir && !names.contains(sp.name)) below.emplace_back(r->Path());
    }
    for (std::string& key : below) {
      side_.erase(key);
      --count_;
      sideList_.reset();
      dropBelow(key);
      drop(std::move(key));
    }
  }
  // What is left of the stored children is compared field by field.
  uint32_t f = findFolder(dir);
  std::string key;
  for (const ChildFields& c : children) {
    if (c.keep) continue;
    key.assign(dir).append(1, '/').append(c.name);
    bool had = false, wasDir = false, same = false;
    uint32_t id = kNone;
    if (f != kNone) {
      const RecKey k{f, c.name};
      id = recIndex_.Find(k, RecTraits::Hash(k));
    }
    if (id != kNone) {
      const Cold& old = cold(id);
      had = true;
      wasDir = (hot(id).flags & kDir) != 0;
      // Compact records are compared on their raw cold fields, with no FileRecord built.
      same = wasDir == c.isDir && old.size == c.size && old.created == c.created && old.modified == c.modified;
    } else if (!side_.empty()) {
      if (auto it = side_.find(std::string_view(key)); it != side_.end()) {
        const FileRecord& old = **it;
        had = true;
        wasDir = old.IsDir();
        same = wasDir == c.isDir && old.Size() == c.size && old.CreatedAt() == c.created &&
               old.ModifiedAt() == c.modified;
      }
    }
    if (same) continue;
    // A folder that became a file or the other way round loses everything below it before the new
    // entry is put.
    if (had && wasDir != c.isDir) dropBelow(key);
    ++(had ? ch.changed : ch.added);
    PutFields(key, c.size, c.created, c.modified, c.isDir);
    if (stored && !c.isDir) stored->push_back(key);
    f = findFolder(dir);  // a new folder of the first put, or one pruned by dropBelow
  }
  return ch;
}

void RecordStore::Reserve(size_t n) {
  recIndex_.Reserve(recIndex_.size() + n);
  // Folders are estimated at one for every eight records.
  folderIndex_.reserve(folderIndex_.size() + n / 8);
}

namespace {
// Dead text must reach 8 MiB before any compaction; tests may change the threshold.
std::atomic<size_t> compactFrom{size_t{8} << 20};
std::atomic<uint64_t> compactions{0};
}  // namespace

uint64_t RecordStore::CompactionsForTesting() { return compactions.load(std::memory_order_relaxed); }

void RecordStore::SetCompactFromForTesting(size_t bytes) { compactFrom.store(bytes, std::memory_order_relaxed); }

// With 40 MiB live and 10 MiB dead, 10 × 4 is not below 40, so the text is compacted. Views keep
// the old arena through their shared pointer, so their offsets stay valid.
void RecordStore::maybeCompact() {
  // Dead text is let grow to a quarter of the live text: compacting costs a pass over every
  // record under the writer's lock, so it should come seldom, yet what it frees should not wait
  // until it doubles the text.
  if (textDead_ < compactFrom.load(std::memory_order_relaxed) || textDead_ * 4 < textLive_) return;
  auto fresh = std::make_shared<TextArena>();
  for (uint32_t id = 0; id < nfold_; ++id) {
    // Freed folders were reset to Folder{}, so only live ones are copied.
    if (!folder(id).live) continue;
    const Folder& f = folder(id);
    const char* p = arena_->At(f.off);
    const uint64_t off = fresh->Append(std::string_view(p, textBytes(f)));
    folderW(id).off = off;
  }
  for (uint32_t id = 0; id < nrec_; ++id) {
    const Hot& h = hot(id);
    if (h.folder == kNone) continue;
    // The 2-byte length prefix, if any, sits before textOff and is copied with the text; the new
    // offset points past it again.
    const uint64_t off =
        fresh->Append(std::string_view(arena_->At(h.textOff()) - prefixBytes(h), textBytes(h))) + prefixBytes(h);
    Hot& w = recChunkW(id).hot[id & (kChunk - 1)];
    w.offLo = static_cast<uint32_t>(off);
    w.offHi = static_cast<uint8_t>(off >> 32);
  }
  arena_ = std::move(fresh);
  textDead_ = 0;
  compactions.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const StoreView> RecordStore::View() {
  auto v = std::make_shared<StoreView>();
  recChunks_.ShareInto(v->recs_);
  folderChunks_.ShareInto(v->folders_);
  v->arena_ = arena_;
  // The side list snapshot is rebuilt only after a side change reset it, and is shared by views
  // until then.
  if (!sideList_) sideList_ = std::make_shared<const std::vector<RecordPtr>>(side_.begin(), side_.end());
  v->side_ = sideList_;
  v->nrec_ = nrec_;
  v->nfold_ = nfold_;
  v->count_ = count_;
  // The view shares the views_ counter, which the writes pass on as viewsAlive() to decide on
  // chunk copies.
  views_->fetch_add(1, std::memory_order_relaxed);
  v->alive_.count = views_;
  // Every chunk may now be shared with the view: the next change to one copies it first.
  ++generation_;
  return v;
}

}  // namespace engine
