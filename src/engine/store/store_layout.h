// The record store's chunk layout: how records, folders and their signatures lie in the chunks
// that a RecordStore writes and its StoreViews share. Private to the store: only store.h (whose
// view refs read it inline, in the search loop) and store.cpp include it; everything else reads
// records through StoreView's refs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace engine {

namespace store {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int kChunkBits = 10;
constexpr size_t kChunk = size_t{1} << kChunkBits;
// Handles with this bit name a side record (its position in the view's side list).
constexpr uint32_t kSideBit = 0x80000000u;

// The part of a record a name search reads for every record: 12 bytes.
struct Hot {
  uint32_t folder = kNone;  // kNone: a free slot
  uint32_t offLo = 0;       // text: lower-cased name, then the name unless the same
  uint8_t offHi = 0;
  uint8_t flags = 0;
  uint16_t lowerLen = 0;
  uint64_t textOff() const { return (uint64_t{offHi} << 32) | offLo; }
};
// kOwnNameLen: the name's length differs from its lower-cased form's (a few non-ASCII letters
// change their byte length when lower-cased, the Kelvin sign for one); it is kept in the two
// bytes before the text. Every other name is as long as its lower-cased form.
enum HotFlag : uint8_t { kDir = 1, kLowerSame = 2, kOwnNameLen = 4 };
// The length of the name of h, whose text starts at p.
inline size_t nameLength(const Hot& h, const char* p) {
  if (!(h.flags & kOwnNameLen)) return h.lowerLen;
  uint16_t n;
  std::memcpy(&n, p - 2, 2);
  return n;
}
// The lower-cased name and the name of h, whose text starts at p.
inline std::string_view nameLowerAt(const Hot& h, const char* p) { return {p, h.lowerLen}; }
inline std::string_view nameAt(const Hot& h, const char* p) {
  const size_t n = nameLength(h, p);
  return (h.flags & kLowerSame) ? std::string_view(p, n) : std::string_view(p + h.lowerLen, n);
}
// A record's size and times.
struct Cold {
  int64_t size = 0, created = 0, modified = 0;
};
// How a chunk holds a record's size and times: each in 32 bits when it fits (sizes below 4 GiB,
// times from 1970 to 2106), else kWide there and the value in the chunk's short list of wide
// values (files of 4 GiB and more and dates outside that span are rare).
struct Packed {
  uint32_t size = 0, created = 0, modified = 0;
};
constexpr uint32_t kWide = 0xFFFFFFFFu;
struct WideValue {
  uint16_t slot;
  uint8_t field;  // 0 size, 1 created, 2 modified
  int64_t value;
};
// Each chunk keeps a signature of the names it holds: one bit per hashed run of three bytes
// (trigram) of each lower-cased name. A text of three bytes or more whose trigrams are not all
// set occurs in no name of the chunk, so a search passes over the names of most chunks for a rare
// term. Bits are never cleared when a record goes (a stale bit only costs a look).
constexpr int kSigBits = 15;
constexpr size_t kSigWords = (size_t{1} << kSigBits) / 64;
inline uint32_t trigramBit(const char* p) {
  const uint32_t v = (uint32_t{static_cast<unsigned char>(p[0])} << 16) |
                     (uint32_t{static_cast<unsigned char>(p[1])} << 8) | static_cast<unsigned char>(p[2]);
  return (v * 0x9E3779B1u) >> (32 - kSigBits);
}
// Within a chunk, each run of kPartRecs records keeps a smaller signature of its own, built the
// same way: a rare term's trigrams are nearly all set in a chunk's signature, yet most runs of a
// chunk lack one of them, so a search passes over most of a chunk's names.
constexpr int kPartBits = 7;
constexpr size_t kPartRecs = size_t{1} << kPartBits;
constexpr size_t kParts = kChunk / kPartRecs;
constexpr int kPartSigBits = 13;
constexpr size_t kPartSigWords = (size_t{1} << kPartSigBits) / 64;
struct RecChunk {
  Hot hot[kChunk];
  Packed packed[kChunk];
  // The values that do not fit in 32 bits, in order of slot and field.
  std::vector<WideValue> wide;
  uint64_t sig[kSigWords];
  uint64_t partSig[kParts][kPartSigWords];
  Cold cold(size_t slot) const {
    const Packed& p = packed[slot];
    Cold c{p.size, p.created, p.modified};
    if (p.size == kWide || p.created == kWide || p.modified == kWide) [[unlikely]] widen(slot, c);
    return c;
  }
  void setCold(size_t slot, const Cold& c);
  void widen(size_t slot, Cold& c) const;
  void sign(size_t slot, std::string_view lower) {
    uint64_t* part = partSig[slot >> kPartBits];
    for (size_t i = 0; i + 3 <= lower.size(); ++i) {
      const uint32_t b = trigramBit(lower.data() + i);
      sig[b >> 6] |= uint64_t{1} << (b & 63);
      const uint32_t pb = b >> (kSigBits - kPartSigBits);
      part[pb >> 6] |= uint64_t{1} << (pb & 63);
    }
  }
  // False when text (three bytes or more) is in no name of the run `p` of the chunk.
  bool partMayHold(size_t p, const std::vector<uint32_t>& bits) const {
    const uint64_t* part = partSig[p];
    for (uint32_t b : bits) {
      const uint32_t pb = b >> (kSigBits - kPartSigBits);
      if (!(part[pb >> 6] & (uint64_t{1} << (pb & 63)))) return false;
    }
    return true;
  }
  // False when text (three bytes or more) is in no name of the chunk.
  bool mayHold(const std::vector<uint32_t>& bits) const {
    for (uint32_t b : bits) {
      if (!(sig[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
    }
    return true;
  }
};

struct Folder {
  uint64_t off = 0;         // text: lower-cased path, then the path unless the same
  uint32_t lowerLen = 0;
  uint32_t pathLen = 0;
  uint32_t parent = kNone;
  uint32_t live = 0;        // 0: a free slot; else kFolderLive, with kFolderSameText
};
enum FolderFlag : uint32_t { kFolderLive = 1, kFolderSameText = 2 };
// The lower-cased path and the path of f, whose text starts at p.
inline std::string_view folderLowerAt(const Folder& f, const char* p) { return {p, f.lowerLen}; }
inline std::string_view folderPathAt(const Folder& f, const char* p) {
  return {(f.live & kFolderSameText) ? p : p + f.lowerLen, f.pathLen};
}
// Each chunk of folders keeps a signature of the last parts of its folders' lower-cased paths,
// as a RecChunk does of its names: a text without "/" lies in a folder's path only when it lies
// in one of its parts, that is in the last part of the folder or of one of its ancestors, so a
// text of three bytes or more that no chunk may hold is in no folder's path.
struct FolderChunk {
  Folder f[kChunk];
  uint64_t sig[kSigWords] = {};
  void sign(std::string_view lowerPath) {
    const size_t slash = lowerPath.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? lowerPath : lowerPath.substr(slash + 1);
    for (size_t i = 0; i + 3 <= last.size(); ++i) {
      const uint32_t b = trigramBit(last.data() + i);
      sig[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  bool mayHold(const std::vector<uint32_t>& bits) const {
    for (uint32_t b : bits) {
      if (!(sig[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
    }
    return true;
  }
};

// A growing array kept in blocks of kBlock elements: it grows a block at a time, so that it
// never holds a copy of itself while growing nor room for up to as many elements again.
template <class T>
class BlockVector {
 public:
  static constexpr int kBits = 12;
  static constexpr size_t kBlock = size_t{1} << kBits;
  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i >> kBits][i & (kBlock - 1)]; }
  const T& operator[](size_t i) const { return blocks_[i >> kBits][i & (kBlock - 1)]; }
  // Adds a default element at the end.
  void emplace_back() {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<T[]>(kBlock));
    blocks_[size_ >> kBits][size_ & (kBlock - 1)] = T{};
    ++size_;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// A table of chunks shared with views in copy-on-write groups of kGroup chunks. A view keeps a
// plain pointer per chunk and a reference per group, so taking one costs a copy of the pointers
// and a reference count per group, not per chunk: a few dozen at two million records. The first
// change to a chunk after a view was taken copies the chunk and its group's pointers.
template <class C>
class ChunkTable {
 public:
  static constexpr size_t kGroup = 64;
  struct Group {
    std::shared_ptr<C> chunk[kGroup];
  };
  // What a view keeps: the chunks, and the groups that keep them alive.
  struct Shared {
    std::vector<const C*> chunks;
    std::vector<std::shared_ptr<const Group>> groups;
  };

  size_t size() const { return chunks_.size(); }
  const C& operator[](size_t c) const { return *chunks_[c]; }
  // The chunk c, made private to the table first when a view taken before generation gen may
  // share it. With no view alive (viewsAlive false) nothing is shared: the chunk and its group
  // are the table's own already and are not copied.
  C& Writable(size_t c, uint64_t gen, bool viewsAlive) {
    if (owned_[c] != gen) {
      if (!viewsAlive) {
        owned_[c] = gen;
        groupOwned_[c / kGroup] = gen;
        return *chunks_[c];
      }
      Group& g = writableGroup(c / kGroup, gen);
      auto fresh = std::make_shared<C>(*chunks_[c]);
      chunks_[c] = fresh.get();
      g.chunk[c % kGroup] = std::move(fresh);
      owned_[c] = gen;
    }
    return *chunks_[c];
  }
  // Adds an empty chunk at the end.
  void Append(uint64_t gen, bool viewsAlive) {
    const size_t c = chunks_.size();
    if (c % kGroup == 0) {
      groups_.push_back(std::make_shared<Group>());
      groupOwned_.push_back(gen);
    }
    auto fresh = std::make_shared<C>();
    chunks_.push_back(fresh.get());
    owned_.push_back(gen);
    if (!viewsAlive) groupOwned_[c / kGroup] = gen;
    writableGroup(c / kGroup, gen).chunk[c % kGroup] = std::move(fresh);
  }
  void ShareInto(Shared& out) const {
    out.chunks.assign(chunks_.begin(), chunks_.end());
    out.groups.assign(groups_.begin(), groups_.end());
  }

 private:
  Group& writableGroup(size_t g, uint64_t gen) {
    if (groupOwned_[g] != gen) {
      groups_[g] = std::make_shared<Group>(*groups_[g]);
      groupOwned_[g] = gen;
    }
    return *groups_[g];
  }

  std::vector<C*> chunks_;
  std::vector<std::shared_ptr<Group>> groups_;
  // The generation in which each chunk and group was last made private to the table.
  std::vector<uint64_t> owned_, groupOwned_;
};

}  // namespace store

}  // namespace engine
