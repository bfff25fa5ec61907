// Index::Search: name mode (terms, exclusions and scope tested over a view of the folder tree,
// each folder's path once and each name once, in parallel on the shared worker pool; a bounded
// selection of the page end; paging) and content mode (hits from the content index turned into
// records with excerpts).
#include "engine/search.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "engine/content.h"
#include "engine/index.h"
#include "engine/worker_pool.h"

namespace engine {

namespace {

constexpr size_t kParallelFrom = 20000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kContentHitLimit = 500;

}  // namespace

// ---- sort order ----

SortKey ParseSortKey(std::string_view sortBy) {
  if (sortBy == "path") return SortKey::Path;
  if (sortBy == "size") return SortKey::Size;
  if (sortBy == "created") return SortKey::Created;
  if (sortBy == "modified") return SortKey::Modified;
  if (sortBy == "type" || sortBy == "ext") return SortKey::Type;
  return SortKey::Name;
}

namespace {

// Ascending "a before b" by the key's table. With Total, records equal in every compared key
// are ordered by their path bytes as well: paths are unique in the index, so the order is total
// and every page is a fixed slice of it, whichever selection built the page (a heap of the page
// end, a partial or full sort, in parallel or not). Without it, paging through records that tie
// (thousands of files share a name or a size) repeats some records and never shows others, and
// two identical requests may disagree.
template <SortKey K, bool Total>
inline bool lessKey(const FileRecord& a, const FileRecord& b) {
  auto tie = [&](int c) { return c != 0 ? c < 0 : Total && a.Path() < b.Path(); };
  if constexpr (K == SortKey::Path) {
    return tie(a.PathLower().compare(b.PathLower()));
  } else if constexpr (K == SortKey::Size) {
    if (a.Size() != b.Size()) return a.Size() < b.Size();
    return tie(a.NameLower().compare(b.NameLower()));
  } else if constexpr (K == SortKey::Created) {
    if (a.CreatedAt() != b.CreatedAt()) return a.CreatedAt() < b.CreatedAt();
    return tie(a.NameLower().compare(b.NameLower()));
  } else if constexpr (K == SortKey::Modified) {
    if (a.ModifiedAt() != b.ModifiedAt()) return a.ModifiedAt() < b.ModifiedAt();
    return tie(a.NameLower().compare(b.NameLower()));
  } else if constexpr (K == SortKey::Type) {
    if (a.IsDir() != b.IsDir()) return a.IsDir();
    int c = a.Ext().compare(b.Ext());
    if (c != 0) return c < 0;
    return tie(a.NameLower().compare(b.NameLower()));
  } else {
    return tie(a.NameLower().compare(b.NameLower()));
  }
}

// Calls fn with a comparator "a before b" on record pointers for the key and direction, so
// sorting and heap code are compiled once per order without a branch per comparison.
template <typename Fn>
decltype(auto) withOrder(SortKey key, bool asc, Fn&& fn) {
  auto pick = [&]<SortKey K>() -> decltype(auto) {
    if (asc) return fn([](const FileRecord* a, const FileRecord* b) { return lessKey<K, true>(*a, *b); });
    return fn([](const FileRecord* a, const FileRecord* b) { return lessKey<K, true>(*b, *a); });
  };
  switch (key) {
    case SortKey::Path: return pick.template operator()<SortKey::Path>();
    case SortKey::Size: return pick.template operator()<SortKey::Size>();
    case SortKey::Created: return pick.template operator()<SortKey::Created>();
    case SortKey::Modified: return pick.template operator()<SortKey::Modified>();
    case SortKey::Type: return pick.template operator()<SortKey::Type>();
    case SortKey::Name: break;
  }
  return pick.template operator()<SortKey::Name>();
}

template <bool Total>
bool lessFor(SortKey key, const FileRecord& a, const FileRecord& b) {
  switch (key) {
    case SortKey::Path: return lessKey<SortKey::Path, Total>(a, b);
    case SortKey::Size: return lessKey<SortKey::Size, Total>(a, b);
    case SortKey::Created: return lessKey<SortKey::Created, Total>(a, b);
    case SortKey::Modified: return lessKey<SortKey::Modified, Total>(a, b);
    case SortKey::Type: return lessKey<SortKey::Type, Total>(a, b);
    case SortKey::Name: break;
  }
  return lessKey<SortKey::Name, Total>(a, b);
}

}  // namespace

bool lessBy(SortKey key, const FileRecord& a, const FileRecord& b) { return lessFor<false>(key, a, b); }

bool resultLess(SortKey key, const FileRecord& a, const FileRecord& b) { return lessFor<true>(key, a, b); }

bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc) {
  SortKey key = ParseSortKey(sortBy);
  return asc ? lessBy(key, a, b) : lessBy(key, b, a);
}

// ---- name mode ----

namespace {

struct NameFilter {
  std::vector<Term> terms;
  absl::flat_hash_set<std::string> excluded;
  std::string folderPrefix;

  bool scoped() const { return !folderPrefix.empty(); }
  bool matchesAll() const { return terms.empty() && excluded.empty() && !scoped(); }
  bool excludes(std::string_view ext) const {
    return !excluded.empty() && !ext.empty() && excluded.contains(absl::string_view(ext.data(), ext.size()));
  }

  // The whole test, for a record kept whole (a side record of the store).
  bool accepts(const FileRecord& r) const {
    if (scoped() && !r.Path().starts_with(folderPrefix)) return false;
    if (excludes(r.Ext())) return false;
    for (const Term& t : terms) {
      if (!t.MatchRecord(r)) return false;
    }
    return true;
  }
};

NameFilter makeFilter(std::string_view q, std::string_view folder,
                      const std::vector<std::string>& exclude) {
  NameFilter f;
  for (std::string_view piece : base::SplitSpace(q)) {
    f.terms.push_back(createTokenMatcher(base::ToLower(piece)));
  }
  for (const std::string& e : exclude) {
    std::string_view t = base::TrimSpace(e);
    if (!t.empty() && t.front() == '.') t.remove_prefix(1);
    std::string ext = base::ToLower(t);
    if (!ext.empty()) f.excluded.insert(std::move(ext));
  }
  size_t end = folder.size();
  while (end > 0 && folder[end - 1] == '/') --end;
  f.folderPrefix = std::string(folder.substr(0, end));
  return f;
}

// The extension of a record of the folder tree: the text after the last "." of its lower-cased
// name (the store keeps only records whose Ext is exactly that).
inline std::string_view extOf(std::string_view nameLower, bool isDir) {
  if (isDir) return {};
  const size_t dot = nameLower.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == nameLower.size()) return {};
  return nameLower.substr(dot + 1);
}

// The trigram bits a name must hold for a term to match through it, as groups of alternatives:
// every group must have one alternative whose bits are all set. A plain term has one group of
// one alternative; a wildcard has a group per literal piece, with an alternative per way of
// writing the piece's "s" and "k" (a case-insensitive pattern matches them in the long s and
// the Kelvin sign as well).
struct Signature {
  std::vector<std::vector<std::vector<uint32_t>>> groups;

  bool empty() const { return groups.empty(); }
  // Adds the group of text's trigrams (nothing when text is shorter than three bytes).
  void add(std::vector<std::string> alternatives) {
    std::vector<std::vector<uint32_t>> group;
    for (const std::string& text : alternatives) {
      if (text.size() < 3) return;
      std::vector<uint32_t>& bits = group.emplace_back();
      for (size_t i = 0; i + 3 <= text.size(); ++i) bits.push_back(store::trigramBit(text.data() + i));
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  // False when no name of the chunk (or of its run p) can hold the term's text.
  template <typename Test>
  bool passes(Test&& mayHold) const {
    for (const auto& group : groups) {
      bool any = false;
      for (const auto& bits : group) any = any || mayHold(bits);
      if (!any) return false;
    }
    return true;
  }
  template <typename Chunk>
  bool in(const Chunk& c) const {
    return passes([&](const std::vector<uint32_t>& b) { return c.mayHold(b); });
  }
  bool inPart(const store::RecChunk& c, size_t p) const {
    return passes([&](const std::vector<uint32_t>& b) { return c.partMayHold(p, b); });
  }
};

// The ways a lower-cased pattern piece can be written in a lower-cased name: each "s" also as
// the long s and each "k" also as the Kelvin sign (at most 8 ways; empty when there are more).
std::vector<std::string> spellings(std::string_view piece) {
  std::vector<std::string> out{std::string()};
  for (char c : piece) {
    const char* other = c == 's' ? "\xC5\xBF" : c == 'k' ? "\xE2\x84\xAA" : nullptr;
    const size_t n = out.size();
    if (other) {
      if (n * 2 > 8) return {};
      for (size_t i = 0; i < n; ++i) out.push_back(out[i] + other);
    }
    for (size_t i = 0; i < n; ++i) out[i] += c;
  }
  return out;
}

// One term as the folder tree tests it. A path is folder + "/" + name, so a text occurs in the
// lower-cased path when it occurs in the folder's path, in the name, or across the "/": its part
// up to its last "/" ends the folder's path and the rest begins the name. The folder's part is
// tested once per folder, the rest once per record.
struct TreeTerm {
  // The text every match must hold in its path (a substring term, or a wildcard's literal run;
  // empty when a wildcard has none).
  std::string text;
  bool hasSlash = false;
  std::string head, tail;  // text = head + "/" + tail, cut at the last "/"
  const Term* term;
  // What a name must hold when the term matches through the name: the text, or for a text
  // holding "/" what follows its last "/"; for a wildcard matched against the name, each of its
  // literal pieces.
  Signature sig;

  explicit TreeTerm(const Term& t) : text(t.text()), term(&t) {
    const size_t slash = text.rfind('/');
    hasSlash = slash != std::string::npos;
    if (hasSlash) {
      head = text.substr(0, slash);
      tail = text.substr(slash + 1);
    }
    if (t.kind() == Term::Kind::Shape) {
      for (const std::string& piece : t.shape()->pieces) {
        size_t i = 0;
        while (i < piece.size()) {
          const size_t end = std::min(piece.find('?', i), piece.size());
          sig.add(spellings(std::string_view(piece).substr(i, end - i)));
          i = end + 1;
        }
      }
    } else {
      sig.add({hasSlash ? tail : text});
    }
  }
  // Whether the path holds text, given the folder's bits (kInFolder, kEndsFolder).
  bool inPath(uint8_t bits, std::string_view nameLower) const {
    if (text.empty() || (bits & kInFolder)) return true;
    if (hasSlash) return (bits & kEndsFolder) && nameLower.starts_with(tail);
    return contains(nameLower, text);
  }
  uint8_t folderBits(std::string_view folderLower) const {
    if (text.empty()) return kInFolder;
    uint8_t b = contains(folderLower, text) ? kInFolder : 0;
    if (hasSlash && folderLower.ends_with(head)) b |= kEndsFolder;
    return b;
  }
  // A wildcard without "/" is matched against the name alone: folders play no part in it.
  bool nameOnly() const { return term->isPattern() && term->kind() != Term::Kind::OnPath; }
  // Set when no folder's path holds text (a substring term without "/").
  bool inNoFolder = false;
  static constexpr uint8_t kInFolder = 1, kEndsFolder = 2;
};

// The scope's verdict on a folder: none of its records, all of them, or those whose name begins
// with the rest of the scope.
enum ScopeBits : uint8_t { kScopeOut = 0, kScopeIn = 1, kScopeName = 2 };

uint8_t scopeOf(std::string_view dir, std::string_view prefix) {
  if (prefix.size() <= dir.size()) return dir.starts_with(prefix) ? kScopeIn : kScopeOut;
  if (!prefix.starts_with(dir) || prefix[dir.size()] != '/') return kScopeOut;
  std::string_view rest = prefix.substr(dir.size() + 1);
  return rest.find('/') == std::string_view::npos ? kScopeName : kScopeOut;
}

// ---- the order of results ----

// A text made of up to three pieces (a folder's path, "/", a name), compared as one string.
struct Pieces {
  std::string_view p[3];
};

int comparePieces(const Pieces& a, const Pieces& b) {
  size_t ai = 0, ao = 0, bi = 0, bo = 0;
  for (;;) {
    while (ai < 3 && ao == a.p[ai].size()) ++ai, ao = 0;
    while (bi < 3 && bo == b.p[bi].size()) ++bi, bo = 0;
    if (ai == 3 || bi == 3) return ai == 3 ? (bi == 3 ? 0 : -1) : 1;
    const size_t n = std::min(a.p[ai].size() - ao, b.p[bi].size() - bo);
    if (int c = std::memcmp(a.p[ai].data() + ao, b.p[bi].data() + bo, n); c != 0) return c;
    ao += n;
    bo += n;
  }
}

// The first eight bytes of a text as a big-endian number (zeros after its end): numbers in
// this order never contradict the byte order of the texts.
uint64_t prefix8(const Pieces& t) {
  unsigned char b[8] = {};
  size_t k = 0;
  for (const std::string_view& s : t.p) {
    for (size_t i = 0; i < s.size() && k < 8; ++i) b[k++] = static_cast<unsigned char>(s[i]);
  }
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// prefix8 of one text.
inline uint64_t prefix8(std::string_view s) {
  if (s.size() >= 8) {
    uint64_t v;
    std::memcpy(&v, s.data(), 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return v;
}

// What the order reads of one match, for a record of the folder tree or a side record.
struct SortView {
  Pieces pathLower, path;
  std::string_view nameLower, ext;
  int64_t size, created, modified;
  bool isDir;
};

class Orderer {
 public:
  Orderer(const StoreView& v, SortKey key, bool asc) : v_(v), key_(key), asc_(asc) {}

  SortView at(uint32_t h) const {
    SortView s;
    if (h & store::kSideBit) {
      const FileRecord& r = *v_.Side()[h & ~store::kSideBit];
      s.pathLower = {{r.PathLower(), {}, {}}};
      s.path = {{r.Path(), {}, {}}};
      s.nameLower = r.NameLower();
      s.ext = r.Ext();
      s.size = r.Size(), s.created = r.CreatedAt(), s.modified = r.ModifiedAt();
      s.isDir = r.IsDir();
      return s;
    }
    const store::Hot& hot = v_.HotAt(h);
    const store::Cold& c = v_.ColdAt(h);
    const store::Folder& f = v_.FolderAt(hot.folder);
    s.nameLower = v_.NameLower(hot);
    s.isDir = (hot.flags & store::kDir) != 0;
    s.ext = extOf(s.nameLower, s.isDir);
    s.pathLower = {{v_.FolderLower(f), "/", s.nameLower}};
    s.path = {{v_.FolderPath(f), "/", v_.Name(hot)}};
    s.size = c.size, s.created = c.created, s.modified = c.modified;
    return s;
  }

  // A number per match whose order agrees with the result order wherever two numbers differ.
  uint64_t key(uint32_t h) const {
    const SortView s = at(h);
    uint64_t k;
    constexpr uint64_t kSign = uint64_t{1} << 63;
    switch (key_) {
      case SortKey::Path: k = prefix8(s.pathLower); break;
      case SortKey::Size: k = static_cast<uint64_t>(s.size) ^ kSign; break;
      case SortKey::Created: k = static_cast<uint64_t>(s.created) ^ kSign; break;
      case SortKey::Modified: k = static_cast<uint64_t>(s.modified) ^ kSign; break;
      case SortKey::Type: k = (s.isDir ? 0 : kSign) | (prefix8({{s.ext, {}, {}}}) >> 1); break;
      default: k = prefix8({{s.nameLower, {}, {}}}); break;
    }
    return asc_ ? k : ~k;
  }

  // key() for a record of the folder tree whose lower-cased name the caller has at hand.
  uint64_t treeKey(uint32_t id, const store::Hot& h, std::string_view nameLower) const {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    uint64_t k;
    switch (key_) {
      case SortKey::Name: k = prefix8(nameLower); break;
      case SortKey::Size: k = static_cast<uint64_t>(v_.ColdAt(id).size) ^ kSign; break;
      case SortKey::Created: k = static_cast<uint64_t>(v_.ColdAt(id).created) ^ kSign; break;
      case SortKey::Modified: k = static_cast<uint64_t>(v_.ColdAt(id).modified) ^ kSign; break;
      case SortKey::Type: {
        const bool isDir = (h.flags & store::kDir) != 0;
        k = (isDir ? 0 : kSign) | (prefix8(extOf(nameLower, isDir)) >> 1);
        break;
      }
      default: return key(id);
    }
    return asc_ ? k : ~k;
  }

  std::string_view nameLowerOf(uint32_t h) const {
    if (h & store::kSideBit) return v_.Side()[h & ~store::kSideBit]->NameLower();
    return v_.NameLower(v_.HotAt(h));
  }

  // A second number whose order agrees with the result order wherever the first numbers are
  // equal and the second ones differ: bytes 9 to 16 of the name for the name, the name's first
  // bytes for the numeric keys; 0 (no help) for the path and the type.
  uint64_t key2(uint32_t h) const {
    uint64_t k;
    switch (key_) {
      case SortKey::Name: {
        const std::string_view n = nameLowerOf(h);
        k = n.size() > 8 ? prefix8(n.substr(8)) : 0;
        break;
      }
      case SortKey::Size:
      case SortKey::Created:
      case SortKey::Modified: k = prefix8(nameLowerOf(h)); break;
      default: return 0;
    }
    return asc_ ? k : ~k;
  }

  // Ascending result order: the key's table, then the path's bytes (keys are unique).
  bool ascLess(uint32_t ha, uint32_t hb) const {
    const SortView a = at(ha), b = at(hb);
    auto tie = [&](int c) { return c != 0 ? c < 0 : comparePieces(a.path, b.path) < 0; };
    switch (key_) {
      case SortKey::Path: return tie(comparePieces(a.pathLower, b.pathLower));
      case SortKey::Size:
        if (a.size != b.size) return a.size < b.size;
        break;
      case SortKey::Created:
        if (a.created != b.created) return a.created < b.created;
        break;
      case SortKey::Modified:
        if (a.modified != b.modified) return a.modified < b.modified;
        break;
      case SortKey::Type:
        if (a.isDir != b.isDir) return a.isDir;
        if (int c = a.ext.compare(b.ext); c != 0) return c < 0;
        break;
      case SortKey::Name: break;
    }
    return tie(a.nameLower.compare(b.nameLower));
  }

  bool less(uint32_t a, uint32_t b) const { return asc_ ? ascLess(a, b) : ascLess(b, a); }

 private:
  const StoreView& v_;
  SortKey key_;
  bool asc_;
};

struct Item {
  uint64_t key;
  uint32_t handle;
};

// Keeps the items of those offered that may be among the first `need`: trims compare keys only
// and keep every item whose key is at most the key of the (need + 1)-th smallest, so records
// that tie in their keys are never told apart here.
class TopList {
 public:
  // shared, when given, is a bound all the lists of one search share: each trim lowers it, and
  // every list drops what lies above it.
  explicit TopList(size_t need, std::atomic<uint64_t>* shared = nullptr)
      : need_(need), limit_(2 * need + 4096), shared_(shared) {}
  void add(uint64_t key, uint32_t h) {
    if (key > bar_) return;
    if (shared_ && key > shared_->load(std::memory_order_relaxed)) return;
    keep(key, h);
  }
  void trim() {
    if (items_.size() <= need_) return;
    auto byKey = [](const Item& a, const Item& b) { return a.key < b.key; };
    const auto nth = items_.begin() + static_cast<std::ptrdiff_t>(need_);
    std::nth_element(items_.begin(), nth, items_.end(), byKey);
    // need + 1 items have a key of at most bar: an item whose key is above it sorts after all
    // of them.
    const uint64_t bar = nth->key;
    bar_ = std::min(bar_, bar);
    if (shared_) {
      uint64_t cur = shared_->load(std::memory_order_relaxed);
      while (bar < cur && !shared_->compare_exchange_weak(cur, bar, std::memory_order_relaxed)) {
      }
    }
    items_.erase(std::partition(nth + 1, items_.end(), [bar](const Item& it) { return it.key <= bar; }), items_.end());
    // Many ties keep many items: the next trim waits until the list has doubled.
    limit_ = std::max(2 * need_ + 4096, 2 * items_.size());
  }
  std::vector<Item>& items() { return items_; }
  size_t size() const { return items_.size(); }

 private:
  // The rarer part of add, kept out of the search loop.
  __attribute__((noinline)) void keep(uint64_t key, uint32_t h) {
    if (items_.empty()) items_.reserve(std::min<size_t>(limit_, size_t{1} << 15));
    items_.push_back({key, h});
    if (items_.size() >= limit_) trim();
  }

  size_t need_;
  size_t limit_;
  std::vector<Item> items_;
  uint64_t bar_ = ~uint64_t{0};
  std::atomic<uint64_t>* shared_;
};

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Positions [offset, min(offset + limit, size)) of sorted as shared records; none when empty.
std::optional<std::vector<RecordPtr>> pageOf(const std::vector<const FileRecord*>& sorted,
                                             int64_t offset, int64_t need) {
  const int64_t size = static_cast<int64_t>(sorted.size());
  const int64_t end = std::min(need, size);
  if (offset >= end) return std::nullopt;
  std::vector<RecordPtr> page;
  page.reserve(static_cast<size_t>(end - offset));
  for (int64_t i = offset; i < end; ++i) page.push_back(RecordPtr::Share(sorted[static_cast<size_t>(i)]));
  return page;
}

// Puts the first `need` records of list in sort order (all of them when need reaches the size).
void sortFront(std::vector<const FileRecord*>& list, SortKey key, bool asc, size_t need) {
  const size_t n = list.size();
  withOrder(key, asc, [&](auto before) {
    if (need < n) {
      std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(need), list.end(), before);
    } else {
      std::sort(list.begin(), list.end(), before);
    }
  });
}

// Record slots per block of the parallel passes, and folders per block of the folder pass.
constexpr uint32_t kRecordBlock = 8 * store::kChunk;
constexpr uint32_t kFolderBlock = 4096;
// Pages that end this deep or deeper into every record start from a bar estimated from about
// kSamples keys.
constexpr size_t kSampledFrom = 1000;
constexpr uint32_t kSamples = 8192;
constexpr uint32_t kSampleBlock = 1024;

}  // namespace

SearchResult Index::Search(std::string_view q, std::string_view folder,
                           const std::vector<std::string>& exclude, std::string_view sortByIn,
                           bool asc, int64_t limit, int64_t offset, bool content) const {
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = kDefaultLimit;
  std::string sortBy = base::ToLower(sortByIn);
  if (sortBy.empty()) sortBy = "name";

  if (content && content_ && content_->IsEnabled() && !base::TrimSpace(q).empty()) {
    return searchContent(q, folder, sortBy, asc, limit, offset);
  }

  const std::shared_ptr<const StoreView> viewPtr = View();
  const StoreView& v = *viewPtr;
  const NameFilter filter = makeFilter(q, folder, exclude);
  const bool all = filter.matchesAll();
  const SortKey key = ParseSortKey(sortBy);
  const Orderer order(v, key, asc);
  const int64_t needWanted = saturatingAdd(offset, limit);
  const size_t need = static_cast<size_t>(std::min<int64_t>(needWanted, v.Count()));

  // Folder pass: each term's bits and the scope's verdict, once per folder.
  std::vector<TreeTerm> terms;
  for (const Term& t : filter.terms) terms.emplace_back(t);
  const size_t nt = terms.size();
  const uint32_t nfold = v.FolderSlots();
  std::vector<uint8_t> fbits(nt * nfold), fscope(filter.scoped() ? nfold : 0);
  WorkerPool& pool = WorkerPool::Shared();
  const bool parallel = v.RecordSlots() >= kParallelFrom;
  // Runs fn(slot, block) for every block: on the pool for a large index, else on this thread.
  auto runBlocks = [&](size_t blocks, const std::function<void(size_t, size_t)>& fn) {
    if (parallel) {
      pool.Run(blocks, fn);
    } else {
      for (size_t b = 0; b < blocks; ++b) fn(0, b);
    }
  };
  // Per term: whether some folder's path holds its text (per folder block, joined after).
  const size_t folderBlocks = (nfold + kFolderBlock - 1) / kFolderBlock;
  std::vector<uint8_t> blockHit(folderBlocks * nt, 0);
  auto folderBlock = [&](size_t, size_t b) {
    const uint32_t end = std::min<uint32_t>(nfold, static_cast<uint32_t>((b + 1) * kFolderBlock));
    for (uint32_t id = static_cast<uint32_t>(b * kFolderBlock); id < end; ++id) {
      const store::Folder& f = v.FolderAt(id);
      if (!f.live) continue;
      const std::string_view lower = v.FolderLower(f);
      for (size_t t = 0; t < nt; ++t) {
        if (terms[t].nameOnly() || terms[t].inNoFolder) continue;
        const uint8_t bitsT = terms[t].folderBits(lower);
        fbits[id * nt + t] = bitsT;
        if (bitsT & TreeTerm::kInFolder) blockHit[b * nt + t] = 1;
      }
      if (filter.scoped()) fscope[id] = scopeOf(v.FolderPath(f), filter.folderPrefix);
    }
  };
  // Terms that no folder's path may hold (by the folder chunks' signatures) skip the folder
  // pass as name-only wildcards do: their bits stay 0.
  const size_t folderChunks = (nfold + store::kChunk - 1) / store::kChunk;
  for (TreeTerm& t : terms) {
    if (t.term->isPattern() || t.hasSlash || t.sig.empty()) continue;
    bool may = false;
    for (size_t c = 0; c < folderChunks && !may; ++c) may = t.sig.in(v.FolderChunkAt(c));
    t.inNoFolder = !may;
  }
  bool folderWork = filter.scoped();
  for (const TreeTerm& t : terms) folderWork |= !t.nameOnly() && !t.inNoFolder;
  if (folderWork) {
    runBlocks(folderBlocks, folderBlock);
  }
  std::vector<char> anyInFolder(nt, 0);
  for (size_t b = 0; b < folderBlocks; ++b) {
    for (size_t t = 0; t < nt; ++t) anyInFolder[t] |= static_cast<char>(blockHit[b * nt + t]);
  }

  // Record pass: every slot tested, matches kept in a bounded list per participant.
  const size_t slots = parallel ? pool.Slots() : 1;
  const uint32_t nrec = v.RecordSlots();
  // A deep page of every record: each worker's list sees too few records to cut its own, so the
  // lists start from a bar estimated from a sample of the keys. The bar is checked after the
  // pass (enough records at or below it, or all of them); when it is not, the pass runs again
  // without one.
  uint64_t startBar = ~uint64_t{0};
  if (all && need >= kSampledFrom && need * 8 < static_cast<size_t>(v.Count())) {
    // Every stride-th slot, read by the workers too: each read is a miss in the caches.
    const uint32_t stride = std::max<uint32_t>(1, nrec / kSamples);
    const uint32_t looks = (nrec + stride - 1) / stride;
    const size_t sampleBlocks = (looks + kSampleBlock - 1) / kSampleBlock;
    std::vector<std::vector<uint64_t>> parts(sampleBlocks);
    auto sampleBlock = [&](size_t, size_t b) {
      const uint32_t from = static_cast<uint32_t>(b * kSampleBlock);
      const uint32_t to = std::min<uint32_t>(looks, from + kSampleBlock);
      parts[b].reserve(to - from);
      for (uint32_t k = from; k < to; ++k) {
        const uint32_t id = static_cast<uint32_t>(uint64_t{k} * stride);
        const store::Hot& h = v.HotAt(id);
        if (h.folder != store::kNone) parts[b].push_back(order.treeKey(id, h, v.NameLower(h)));
      }
    };
    runBlocks(sampleBlocks, sampleBlock);
    std::vector<uint64_t> sample;
    sample.reserve(looks);
    for (const std::vector<uint64_t>& part : parts) sample.insert(sample.end(), part.begin(), part.end());
    const double expect = static_cast<double>(need) / static_cast<double>(v.Count()) * static_cast<double>(sample.size());
    const auto q = static_cast<size_t>(expect + 4 * std::sqrt(expect) + 8);
    if (q < sample.size()) {
      std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(q), sample.end());
      startBar = sample[q];
    }
  }
  std::vector<TopList> tops;
  std::atomic<uint64_t> sharedBar{startBar};
  std::vector<int64_t> counts;
  auto startLists = [&] {
    tops.clear();
    tops.reserve(slots);
    for (size_t s = 0; s < slots; ++s) tops.emplace_back(need, &sharedBar);
    counts.assign(slots, 0);
  };
  startLists();
  // Terms of more than 32 have no mask bit and are always tested in full.
  const size_t maskTerms = std::min<size_t>(nt, 32);
  auto recordBlock = [&](size_t slot, size_t b) {
    TopList& top = tops[slot];
    int64_t matched = 0;
    std::string pathBuf;
    const TextArena& arena = v.Arena();
    const uint32_t blockEnd = std::min<uint32_t>(nrec, static_cast<uint32_t>((b + 1) * kRecordBlock));
    for (uint32_t base = static_cast<uint32_t>(b * kRecordBlock); base < blockEnd; base += store::kChunk) {
      const store::RecChunk& chunk = v.Chunk(base >> store::kChunkBits);
      // Terms whose name part no name of this chunk holds: such a term matches only through
      // the folder's path here; a chunk where that cannot happen either is passed over.
      uint32_t nameOff = 0;
      bool skip = false;
      for (size_t t = 0; t < maskTerms && !all; ++t) {
        if (!terms[t].sig.empty() && !terms[t].sig.in(chunk)) {
          nameOff |= uint32_t{1} << t;
          if (!anyInFolder[t] || terms[t].nameOnly()) skip = true;
        }
      }
      if (skip) continue;
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(store::kChunk), blockEnd - base);
      const uint32_t chunkNameOff = nameOff;
      for (uint32_t i = 0; i < n; ++i) {
        if ((i & (store::kPartRecs - 1)) == 0 && !all) {
          // The same test for this run of the chunk's records, by its own signature.
          nameOff = chunkNameOff;
          bool skipPart = false;
          for (size_t t = 0; t < maskTerms; ++t) {
            if (!terms[t].sig.empty() && !(chunkNameOff & (uint32_t{1} << t)) &&
                !terms[t].sig.inPart(chunk, i >> store::kPartBits)) {
              nameOff |= uint32_t{1} << t;
              if (!anyInFolder[t] || terms[t].nameOnly()) skipPart = true;
            }
          }
          if (skipPart) {
            i += static_cast<uint32_t>(store::kPartRecs) - 1;
            continue;
          }
        }
        const store::Hot& h = chunk.hot[i];
        if (h.folder == store::kNone) continue;
        const uint32_t id = base + i;
        if (!all) {
          const std::string_view nameLower(arena.At(h.textOff()), h.lowerLen);
          if (filter.scoped()) {
            const uint8_t sc = fscope[h.folder];
            if (sc == kScopeOut) continue;
            if (sc == kScopeName) {
              const std::string_view dir = v.FolderPath(v.FolderAt(h.folder));
              if (!v.Name(h).starts_with(std::string_view(filter.folderPrefix).substr(dir.size() + 1))) continue;
            }
          }
          if (!filter.excluded.empty() && filter.excludes(extOf(nameLower, (h.flags & store::kDir) != 0))) continue;
          bool ok = true;
          const uint8_t* bits = fbits.data() + size_t{h.folder} * nt;
          for (size_t t = 0; t < nt && ok; ++t) {
            const TreeTerm& term = terms[t];
            const bool nameHolds = t >= 32 || !(nameOff & (uint32_t{1} << t));
            if (!term.term->isPattern()) {
              ok = nameHolds ? term.inPath(bits[t], nameLower) : (bits[t] & TreeTerm::kInFolder) != 0;
            } else if (term.nameOnly()) {
              ok = nameHolds && term.term->MatchText(nameLower);
            } else if (nameHolds ? term.inPath(bits[t], nameLower) : (bits[t] & TreeTerm::kInFolder) != 0) {
              pathBuf.assign(v.FolderLower(v.FolderAt(h.folder))).append(1, '/').append(nameLower);
              ok = term.term->MatchText(pathBuf);
            } else {
              ok = false;
            }
          }
          if (!ok) continue;
        }
        ++matched;
        if (need > 0) {
          const std::string_view nameLower(arena.At(h.textOff()), h.lowerLen);
          top.add(order.treeKey(id, h, nameLower), id);
        }
      }
    }
    counts[slot] += matched;
  };
  const size_t recBlocks = (nrec + kRecordBlock - 1) / kRecordBlock;
  auto pass = [&] {
    runBlocks(recBlocks, recordBlock);
    // Side records, one by one.
    const std::vector<RecordPtr>& side = v.Side();
    for (size_t i = 0; i < side.size(); ++i) {
      if (!all && !filter.accepts(*side[i])) continue;
      ++counts[0];
      const uint32_t h = store::kSideBit | static_cast<uint32_t>(i);
      if (need > 0) tops[0].add(order.key(h), h);
    }
  };
  pass();
  if (startBar != ~uint64_t{0}) {
    // Every record that may be on the page was kept when `need` records (or all matches) lie at
    // or below the bar.
    size_t kept = 0;
    int64_t total = 0;
    for (const TopList& t : tops) kept += t.size();
    for (int64_t c : counts) total += c;
    if (kept < need && static_cast<int64_t>(kept) < total) {
      sharedBar.store(~uint64_t{0});
      startLists();
      pass();
    }
  }

  SearchResult res;
  for (int64_t c : counts) res.total += c;
  if (res.total <= offset) return res;

  // The workers' lists, joined and cut once. An item above the shared bar has more than `need`
  // items before it in some list and is left out at once.
  TopList joined(need);
  const uint64_t bar = sharedBar.load(std::memory_order_relaxed);
  size_t held = 0;
  for (const TopList& t : tops) held += t.size();
  joined.items().reserve(held);
  for (TopList& t : tops) {
    for (const Item& it : t.items()) {
      if (it.key <= bar) joined.items().push_back(it);
    }
  }
  joined.trim();
  std::vector<Item>& items = joined.items();
  const size_t end = std::min(need, items.size());
  const auto at = [&](size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
  // Only items whose first number lies within the page's range of numbers can be on the page:
  // [lo, hi) holds them. Items before lo come before the page whatever their names, items from hi
  // on after it, so the second numbers and record reads below are paid for about a page of items,
  // not for every item in front of a deep page.
  auto byKey = [](const Item& a, const Item& b) { return a.key < b.key; };
  size_t lo = 0;
  if (offset > 0) {
    std::nth_element(items.begin(), at(static_cast<size_t>(offset)), items.end(), byKey);
    const uint64_t first = items[static_cast<size_t>(offset)].key;
    lo = static_cast<size_t>(std::partition(items.begin(), at(static_cast<size_t>(offset)),
                                            [first](const Item& it) { return it.key < first; }) -
                             items.begin());
  }
  std::nth_element(at(static_cast<size_t>(offset)), at(end - 1), items.end(), byKey);
  const uint64_t last = items[end - 1].key;
  const size_t hi = static_cast<size_t>(
      std::partition(at(end), items.end(), [last](const Item& it) { return it.key <= last; }) - items.begin());
  // The candidates also get a second number that carries the order on where the first ties
  // (the next bytes of the name, or the name after an equal number), so that few comparisons
  // read records.
  struct Ranked {
    uint64_t key, key2;
    uint32_t handle;
  };
  std::vector<Ranked> ranked(hi - lo);
  for (size_t i = lo; i < hi; ++i) ranked[i - lo] = {items[i].key, order.key2(items[i].handle), items[i].handle};
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.key2 != b.key2) return a.key2 < b.key2;
    return order.less(a.handle, b.handle);
  };
  const auto first = ranked.begin() + (offset - static_cast<std::ptrdiff_t>(lo));
  const auto stop = ranked.begin() + static_cast<std::ptrdiff_t>(end - lo);
  if (first != ranked.begin()) std::nth_element(ranked.begin(), first, ranked.end(), before);
  std::partial_sort(first, stop, ranked.end(), before);
  std::vector<RecordPtr> page;
  page.reserve(end - static_cast<size_t>(offset));
  for (auto it = first; it != stop; ++it) page.push_back(v.Record(it->handle));
  res.results = std::move(page);
  return res;
}

// ---- content mode ----

SearchResult Index::searchContent(std::string_view q, std::string_view folder,
                                  std::string_view sortBy, bool asc, int64_t limit,
                                  int64_t offset) const {
  std::vector<ContentMatch> hits = content_->SearchContent(base::TrimSpace(q), folder, kContentHitLimit);
  // The content index promises at most the limit; holding it to that keeps total within 500.
  if (hits.size() > static_cast<size_t>(kContentHitLimit)) hits.resize(kContentHitLimit);
  SearchResult res;
  if (hits.empty()) return res;

  std::vector<RecordPtr> built;
  built.reserve(hits.size());
  {
    std::shared_lock lock(mu_);
    for (const ContentMatch& hit : hits) {
      if (RecordPtr held = store_->Get(hit.Path)) {
        built.push_back(WithSnippet(*held, hit.Snippet));
        continue;
      }
      base::Result<RecordPtr> extracted = ExtractRecord(hit.Path);
      if (!extracted.ok()) continue;
      built.push_back(WithSnippet(*extracted.value, hit.Snippet));
    }
  }

  std::vector<const FileRecord*> sorted;
  sorted.reserve(built.size());
  for (const RecordPtr& r : built) sorted.push_back(r.get());
  sortFront(sorted, ParseSortKey(sortBy), asc, sorted.size());

  res.total = static_cast<int64_t>(sorted.size());
  if (res.total <= offset) return res;
  res.results = pageOf(sorted, offset, saturatingAdd(offset, limit));
  return res;
}

}  // namespace engine
