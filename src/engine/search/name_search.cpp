// The name mode of Index::Search: the query made into tests on the folder tree, then the four
// steps of name_search.h (folderPass, keySample, recordPass, assemblePage) and SearchNames,
// which runs them.
#include "engine/search/name_search.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "base/mapped_allocator.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "engine/search/term.h"

namespace engine {

namespace {

// From this many record slots the passes run on the worker pool.
constexpr size_t kParallelFrom = 20000;
// Record chunks per block of the record pass, and folders per block of the folder pass.
constexpr size_t kChunksPerBlock = 8;
constexpr uint32_t kFolderBlock = 4096;
// Pages that end this deep or deeper into the matches start from a range of sort numbers
// estimated from a sample of about kSamples record slots.
constexpr size_t kSampledFrom = 1000;
constexpr uint32_t kSamples = 8192;
constexpr uint32_t kSampleBlock = 1024;

// ---- the query as tests on the folder tree ----

// The trigram bits a name must hold for a term to match through it, as groups of alternatives:
// every group must have one alternative whose bits are all set. A literal has one group of one
// alternative; a shape has a group per literal piece, with an alternative per way of writing the
// piece's "s" and "k" (a case-insensitive pattern matches them in the long s and the Kelvin
// sign as well).
struct Signature {
  std::vector<std::vector<std::vector<uint32_t>>> groups;

  bool empty() const { return groups.empty(); }
  // Adds the group of the texts' trigrams (nothing when the first is shorter than three bytes).
  void add(const std::vector<std::string>& alternatives) {
    std::vector<std::vector<uint32_t>> group;
    for (const std::string& text : alternatives) {
      if (text.size() < 3) return;
      std::vector<uint32_t>& bits = group.emplace_back();
      for (size_t i = 0; i + 3 <= text.size(); ++i) bits.push_back(StoreView::TrigramBit(text.data() + i));
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  // False when mayHold(bits) rules out every alternative of some group.
  template <typename MayHold>
  bool passes(MayHold&& mayHold) const {
    for (const auto& group : groups) {
      bool any = false;
      for (const auto& bits : group) any = any || mayHold(bits);
      if (!any) return false;
    }
    return true;
  }
  // False when no name of the chunk (a record or folder chunk) can hold the term's text.
  template <typename Chunk>
  bool in(const Chunk& c) const {
    return passes([&](const std::vector<uint32_t>& b) { return c.MayHold(b); });
  }
  // The same for one run of a record chunk.
  bool inRun(const StoreView::RecordChunkRef& c, size_t run) const {
    return passes([&](const std::vector<uint32_t>& b) { return c.RunMayHold(run, b); });
  }
};

// The ways a lower-cased pattern piece can be written in a lower-cased name: each "s" also as
// the long s and each "k" also as the Kelvin sign (at most 8 ways; none when there are more).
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
  static constexpr uint8_t kInFolder = 1, kEndsFolder = 2;

  const Term* term;
  // The text every match must hold in its path (a literal, or a pattern's literal run; empty
  // when a pattern has none).
  std::string text;
  bool hasSlash = false;
  std::string head, tail;  // text = head + "/" + tail, cut at the last "/"
  // What a name must hold when the term matches through the name: the text, or for a text
  // holding "/" what follows its last "/"; for a shape, each of its literal pieces.
  Signature sig;
  // Set when no folder's path holds text (a literal without "/").
  bool inNoFolder = false;

  explicit TreeTerm(const Term& t) : term(&t), text(t.text()) {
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
  // A pattern without "/" is matched against the name alone: folders play no part in it.
  bool nameOnly() const { return term->isPattern() && term->kind() != Term::Kind::OnPath; }
  // The folder's bits: kInFolder when its path holds text, kEndsFolder when it ends with head.
  uint8_t folderBits(std::string_view folderLower) const {
    if (text.empty()) return kInFolder;
    uint8_t b = contains(folderLower, text) ? kInFolder : 0;
    if (hasSlash && folderLower.ends_with(head)) b |= kEndsFolder;
    return b;
  }
  // Whether the path holds text, given the folder's bits.
  bool inPath(uint8_t bits, std::string_view nameLower) const {
    if (text.empty() || (bits & kInFolder)) return true;
    if (hasSlash) return (bits & kEndsFolder) && nameLower.starts_with(tail);
    return contains(nameLower, text);
  }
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

// The extension of a record of the folder tree: the text after the last "." of its lower-cased
// name (the store keeps only records whose Ext is exactly that).
inline std::string_view extOf(std::string_view nameLower, bool isDir) {
  if (isDir) return {};
  const size_t dot = nameLower.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == nameLower.size()) return {};
  return nameLower.substr(dot + 1);
}

// What the query asks: its terms, the excluded extensions and the folder scope.
struct NameQuery {
  std::vector<Term> terms;
  std::vector<TreeTerm> tree;  // tree[t] tests terms[t]
  absl::flat_hash_set<std::string> excluded;
  std::string folderPrefix;

  NameQuery(std::string_view q, std::string_view folder, const std::vector<std::string>& exclude) {
    for (std::string_view piece : base::SplitSpace(q)) terms.push_back(createTokenMatcher(base::ToLower(piece)));
    for (const Term& t : terms) tree.emplace_back(t);
    for (const std::string& e : exclude) {
      std::string_view t = base::TrimSpace(e);
      if (!t.empty() && t.front() == '.') t.remove_prefix(1);
      std::string ext = base::ToLower(t);
      if (!ext.empty()) excluded.insert(std::move(ext));
    }
    size_t end = folder.size();
    while (end > 0 && folder[end - 1] == '/') --end;
    folderPrefix = std::string(folder.substr(0, end));
  }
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

// ---- the order on store handles ----

// The fields of a record of the folder tree as the order reads them.
struct TreeFields {
  const StoreView& v;
  StoreView::RecordRef r;
  std::string_view lower;

  TreeFields(const StoreView& view, StoreView::RecordRef rec) : v(view), r(rec), lower(rec.NameLower()) {}
  std::string_view nameLower() const { return lower; }
  std::string_view ext() const { return extOf(lower, r.IsDir()); }
  Pieces pathLower() const { return {{v.FolderRefAt(r.Folder()).Lower(), "/", lower}}; }
  Pieces path() const { return {{v.FolderRefAt(r.Folder()).Path(), "/", r.Name()}}; }
  int64_t size() const { return r.Size(); }
  int64_t created() const { return r.Created(); }
  int64_t modified() const { return r.Modified(); }
  bool isDir() const { return r.IsDir(); }
};

// Calls fn with the fields of a handle: a record slot, or kSideBit | a side position.
template <typename Fn>
decltype(auto) withFields(const StoreView& v, uint32_t h, Fn&& fn) {
  if (h & StoreView::kSideBit) return fn(FileFields{*v.Side()[h & ~StoreView::kSideBit]});
  return fn(TreeFields(v, v.RecordRefAt(h)));
}

// ---- the kept matches ----

struct Item {
  uint64_t key;
  uint32_t handle;
};
// The lists that grow with the page's depth (a deep page keeps every match in front of it) are
// mapped from the system and given back when the search ends: taken from the general allocator,
// they would stay resident in the pool of each worker that filled one, at its largest size.
using Items = std::vector<Item, base::MappedAllocator<Item>>;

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
  Items& items() { return items_; }
  const Items& items() const { return items_; }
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
  Items items_;
  uint64_t bar_ = ~uint64_t{0};
  std::atomic<uint64_t>* shared_;
};

// Runs fn(slot, block) for every block: on the worker pool for a large view, else here.
void runBlocks(bool parallel, size_t blocks, const std::function<void(size_t, size_t)>& fn) {
  if (parallel) {
    base::WorkerPool::Shared().Run(blocks, fn);
  } else {
    for (size_t b = 0; b < blocks; ++b) fn(0, b);
  }
}

// ---- step 1: the folder pass ----

// Each folder's verdicts: per term its bits (TreeTerm::kInFolder, kEndsFolder), and the scope's.
struct FolderVerdicts {
  size_t terms = 0;
  std::vector<uint8_t> bits;   // bits[folder * terms + t]
  std::vector<uint8_t> scope;  // per folder, when the query is scoped
  std::vector<char> anyInFolder;  // per term: some folder's path holds its text

  const uint8_t* of(uint32_t folder) const { return bits.data() + size_t{folder} * terms; }
};

// Tests each folder's path once per term and against the scope. Terms that no folder's path may
// hold (by the folder chunks' signatures) are not tested, as name-only patterns are not: their
// bits stay 0. Marks such terms inNoFolder.
FolderVerdicts folderPass(const StoreView& v, NameQuery& q, bool parallel) {
  FolderVerdicts out;
  const size_t nt = q.tree.size();
  const uint32_t nfold = v.FolderSlots();
  out.terms = nt;
  out.bits.assign(nt * nfold, 0);
  out.scope.assign(q.scoped() ? nfold : 0, kScopeOut);
  out.anyInFolder.assign(nt, 0);
  for (TreeTerm& t : q.tree) {
    if (t.term->isPattern() || t.hasSlash || t.sig.empty()) continue;
    bool may = false;
    v.ForEachFolderChunk(0, v.FolderChunks(), [&](const StoreView::FolderChunkRef& chunk) { may = may || t.sig.in(chunk); });
    t.inNoFolder = !may;
  }
  bool work = q.scoped();
  for (const TreeTerm& t : q.tree) work |= !t.nameOnly() && !t.inNoFolder;
  if (!work) return out;

  // Per block and term: whether some folder's path holds the term's text (joined after).
  const size_t blocks = (nfold + kFolderBlock - 1) / kFolderBlock;
  std::vector<uint8_t> blockHit(blocks * nt, 0);
  runBlocks(parallel, blocks, [&](size_t, size_t b) {
    const uint32_t end = std::min<uint32_t>(nfold, static_cast<uint32_t>((b + 1) * kFolderBlock));
    for (uint32_t id = static_cast<uint32_t>(b * kFolderBlock); id < end; ++id) {
      const StoreView::FolderRef f = v.FolderRefAt(id);
      if (!f.Live()) continue;
      const std::string_view lower = f.Lower();
      for (size_t t = 0; t < nt; ++t) {
        const TreeTerm& term = q.tree[t];
        if (term.nameOnly() || term.inNoFolder) continue;
        const uint8_t bits = term.folderBits(lower);
        out.bits[id * nt + t] = bits;
        if (bits & TreeTerm::kInFolder) blockHit[b * nt + t] = 1;
      }
      if (q.scoped()) out.scope[id] = scopeOf(f.Path(), q.folderPrefix);
    }
  });
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t t = 0; t < nt; ++t) out.anyInFolder[t] |= static_cast<char>(blockHit[b * nt + t]);
  }
  return out;
}

// ---- step 2: the key sample ----

// The range of sort numbers a deep page's records lie in, as a sample estimates it: `high`, a
// number that about need records (and a margin) lie at or below, and `low`, one that fewer than
// offset records (by a margin) lie below. Records below low come before the page whatever else
// they hold, so they are only counted; records above high come after it. Each worker's list then
// holds about the page's records, not every record in front of the page.
struct KeyRange {
  static constexpr uint64_t kNoBar = ~uint64_t{0};
  uint64_t low = 0, high = kNoBar;
  bool bounded() const { return low != 0 || high != kNoBar; }
};

inline bool recordMatches(const StoreView& v, const NameQuery& q, const FolderVerdicts& folders,
                          const StoreView::RecordRef& r, uint32_t nameOff, std::string& pathBuf);

// For a deep page, each worker's list sees too few records to cut its own, so the lists start
// from the range that a sample of the matches' sort numbers gives (a sample of evenly spread
// record slots, each tested against the query). No range for a page that ends early. The
// record pass checks the range afterwards and runs again without one when it was wrong.
KeyRange keySample(const StoreView& v, const NameQuery& q, const FolderVerdicts& folders, const SortOrder& order,
                   size_t need, size_t offset, bool parallel) {
  constexpr KeyRange kNone;
  if (need < kSampledFrom) return kNone;
  // Every stride-th slot, read by the workers too: each read is a miss in the caches.
  const uint32_t nrec = v.RecordSlots();
  const uint32_t stride = std::max<uint32_t>(1, nrec / kSamples);
  const uint32_t looks = (nrec + stride - 1) / stride;
  const size_t blocks = (looks + kSampleBlock - 1) / kSampleBlock;
  std::vector<std::vector<uint64_t>> parts(blocks);
  std::vector<size_t> live(blocks, 0);
  const bool all = q.matchesAll();
  runBlocks(parallel, blocks, [&](size_t, size_t b) {
    const uint32_t from = static_cast<uint32_t>(b * kSampleBlock);
    const uint32_t to = std::min<uint32_t>(looks, from + kSampleBlock);
    parts[b].reserve(to - from);
    std::string pathBuf;
    for (uint32_t k = from; k < to; ++k) {
      const StoreView::RecordRef r = v.RecordRefAt(static_cast<uint32_t>(uint64_t{k} * stride));
      if (!r.Live()) continue;
      ++live[b];
      if (all || recordMatches(v, q, folders, r, 0, pathBuf)) parts[b].push_back(order.Key(TreeFields(v, r)));
    }
  });
  std::vector<uint64_t> sample;
  size_t looked = 0;
  sample.reserve(looks);
  for (size_t b = 0; b < blocks; ++b) {
    sample.insert(sample.end(), parts[b].begin(), parts[b].end());
    looked += live[b];
  }
  // Sampled matches per match: the share of the records looked at.
  const double perRecord = static_cast<double>(looked) / static_cast<double>(std::max<int64_t>(v.Count(), 1));
  const double expect = static_cast<double>(need) * perRecord;
  const size_t at = std::min(static_cast<size_t>(expect + 4 * std::sqrt(expect) + 8), sample.size());
  KeyRange range;
  if (at < sample.size()) {
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(at), sample.end());
    range.high = sample[at];
  }
  const double before = static_cast<double>(std::min(offset, need)) * perRecord;
  const double lowAt = before - 4 * std::sqrt(before) - 8;
  if (lowAt >= 1) {
    const auto low = static_cast<size_t>(lowAt);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(low), sample.begin() + static_cast<std::ptrdiff_t>(at));
    range.low = sample[low];
  }
  return range;
}

// ---- step 3: the record pass ----

// The matches: their count and, per worker, those that may be on the page.
struct Matches {
  std::vector<TopList> tops;
  std::vector<int64_t> counts;
  std::atomic<uint64_t> bar;
  // Matches whose sort number lies below `low` are counted in below, never kept.
  uint64_t low = 0;
  std::vector<int64_t> below;

  int64_t totalBelow() const {
    int64_t n = 0;
    for (int64_t c : below) n += c;
    return n;
  }

  int64_t total() const {
    int64_t n = 0;
    for (int64_t c : counts) n += c;
    return n;
  }
};

// The test of one live record: the scope, the exclusions, then every term (through its folder's
// bits and its name). nameOff: see testChunk. pathBuf is scratch space for patterns on paths.
inline bool recordMatches(const StoreView& v, const NameQuery& q, const FolderVerdicts& folders,
                          const StoreView::RecordRef& r, uint32_t nameOff, std::string& pathBuf) {
  const std::string_view nameLower = r.NameLower();
  const uint32_t folder = r.Folder();
  if (q.scoped()) {
    const uint8_t sc = folders.scope[folder];
    if (sc == kScopeOut) return false;
    if (sc == kScopeName) {
      const std::string_view dir = v.FolderRefAt(folder).Path();
      if (!r.Name().starts_with(std::string_view(q.folderPrefix).substr(dir.size() + 1))) return false;
    }
  }
  if (!q.excluded.empty() && q.excludes(extOf(nameLower, r.IsDir()))) return false;
  const uint8_t* bits = folders.of(folder);
  for (size_t t = 0; t < q.tree.size(); ++t) {
    const TreeTerm& term = q.tree[t];
    const bool nameHolds = t >= 32 || !(nameOff & (uint32_t{1} << t));
    if (term.nameOnly()) {
      if (!nameHolds || !term.term->MatchText(nameLower)) return false;
      continue;
    }
    if (!(nameHolds ? term.inPath(bits[t], nameLower) : (bits[t] & TreeTerm::kInFolder) != 0)) return false;
    if (term.term->isPattern()) {
      // A pattern on the whole path whose literal the path holds.
      pathBuf.assign(v.FolderRefAt(folder).Lower()).append(1, '/').append(nameLower);
      if (!term.term->MatchText(pathBuf)) return false;
    }
  }
  return true;
}

// Tests one chunk of record slots, adding matches to top and their count to matched.
// nameOff has bit t set for a term t that no name of the run can hold: such a term matches only
// through the folder's path.
void testChunk(const StoreView& v, const NameQuery& q, const FolderVerdicts& folders, const SortOrder& order,
               size_t need, uint64_t low, const StoreView::RecordChunkRef& chunk, TopList& top, int64_t& matched,
               int64_t& below) {
  const size_t nt = q.tree.size();
  const bool all = q.matchesAll();
  // Terms of more than 32 have no mask bit and are always tested in full.
  const size_t maskTerms = std::min<size_t>(nt, 32);
  // Marks the terms whose name part no name of the chunk (or of its run) holds; true when the
  // chunk (run) can hold no match at all.
  auto mark = [&](uint32_t& nameOff, auto&& holds) {
    bool none = false;
    for (size_t t = 0; t < maskTerms; ++t) {
      const TreeTerm& term = q.tree[t];
      if (term.sig.empty() || (nameOff & (uint32_t{1} << t)) || holds(term.sig)) continue;
      nameOff |= uint32_t{1} << t;
      if (!folders.anyInFolder[t] || term.nameOnly()) none = true;
    }
    return none;
  };
  uint32_t chunkOff = 0;
  if (!all && mark(chunkOff, [&](const Signature& s) { return s.in(chunk); })) return;
  std::string pathBuf;
  uint32_t nameOff = chunkOff;
  for (uint32_t i = 0; i < chunk.Slots(); ++i) {
    if (i % StoreView::RecordChunkRef::kRunSlots == 0 && !all) {
      const size_t run = i / StoreView::RecordChunkRef::kRunSlots;
      nameOff = chunkOff;
      if (mark(nameOff, [&](const Signature& s) { return s.inRun(chunk, run); })) {
        i += StoreView::RecordChunkRef::kRunSlots - 1;
        continue;
      }
    }
    const StoreView::RecordRef r = chunk.At(i);
    if (!r.Live()) continue;
    if (!all && !recordMatches(v, q, folders, r, nameOff, pathBuf)) continue;
    ++matched;
    if (need == 0) continue;
    const uint64_t key = order.Key(TreeFields(v, r));
    if (key < low) {
      ++below;
    } else {
      top.add(key, chunk.First() + i);
    }
  }
}

// Tests every record slot (in blocks of chunks, on the workers) and every side record.
void recordPass(const StoreView& v, const NameQuery& q, const FolderVerdicts& folders, const SortOrder& order,
                size_t need, bool parallel, Matches& m) {
  const size_t slots = parallel ? base::WorkerPool::Shared().Slots() : 1;
  m.tops.clear();
  m.tops.reserve(slots);
  for (size_t s = 0; s < slots; ++s) m.tops.emplace_back(need, &m.bar);
  m.counts.assign(slots, 0);
  m.below.assign(slots, 0);
  const size_t chunks = v.RecordChunks();
  runBlocks(parallel, (chunks + kChunksPerBlock - 1) / kChunksPerBlock, [&](size_t slot, size_t b) {
    int64_t matched = 0, below = 0;
    v.ForEachRecordChunk(b * kChunksPerBlock, std::min(chunks, (b + 1) * kChunksPerBlock),
                         [&](const StoreView::RecordChunkRef& chunk) {
                           testChunk(v, q, folders, order, need, m.low, chunk, m.tops[slot], matched, below);
                         });
    m.counts[slot] += matched;
    m.below[slot] += below;
  });
  const std::vector<RecordPtr>& side = v.Side();
  for (size_t i = 0; i < side.size(); ++i) {
    if (!q.matchesAll() && !q.accepts(*side[i])) continue;
    ++m.counts[0];
    if (need == 0) continue;
    const uint32_t h = StoreView::kSideBit | static_cast<uint32_t>(i);
    const uint64_t key = order.Key(FileFields{*side[i]});
    if (key < m.low) {
      ++m.below[0];
    } else {
      m.tops[0].add(key, h);
    }
  }
}

// ---- step 4: the page ----

// The page [offset, need) of the matches in the total order.
std::vector<RecordPtr> assemblePage(const StoreView& v, const SortOrder& order, Matches& m, size_t need,
                                    size_t offset) {
  // The workers' lists, joined and cut once. An item above the shared bar has more than `need`
  // items before it in some list and is left out at once.
  TopList joined(need);
  const uint64_t bar = m.bar.load(std::memory_order_relaxed);
  size_t held = 0;
  for (const TopList& t : m.tops) held += t.size();
  joined.items().reserve(held);
  for (const TopList& t : m.tops) {
    for (const Item& it : t.items()) {
      if (it.key <= bar) joined.items().push_back(it);
    }
  }
  joined.trim();
  Items& items = joined.items();
  const size_t end = std::min(need, items.size());
  const auto at = [&](size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
  // Only items whose first number lies within the page's range of numbers can be on the page:
  // [lo, hi) holds them. Items before lo come before the page whatever their names, items from hi
  // on after it, so the second numbers and record reads below are paid for about a page of items,
  // not for every item in front of a deep page.
  auto byKey = [](const Item& a, const Item& b) { return a.key < b.key; };
  size_t lo = 0;
  if (offset > 0) {
    std::nth_element(items.begin(), at(offset), items.end(), byKey);
    const uint64_t first = items[offset].key;
    lo = static_cast<size_t>(
        std::partition(items.begin(), at(offset), [first](const Item& it) { return it.key < first; }) - items.begin());
  }
  std::nth_element(at(offset), at(end - 1), items.end(), byKey);
  const uint64_t last = items[end - 1].key;
  const size_t hi = static_cast<size_t>(
      std::partition(at(end), items.end(), [last](const Item& it) { return it.key <= last; }) - items.begin());
  // The candidates also get a second number that carries the order on where the first ties, so
  // that few comparisons read records.
  struct Ranked {
    uint64_t key, key2;
    uint32_t handle;
  };
  std::vector<Ranked, base::MappedAllocator<Ranked>> ranked(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    const uint32_t h = items[i].handle;
    ranked[i - lo] = {items[i].key, withFields(v, h, [&](const auto& f) { return order.Key2(f); }), h};
  }
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.key2 != b.key2) return a.key2 < b.key2;
    return withFields(v, a.handle, [&](const auto& fa) {
      return withFields(v, b.handle, [&](const auto& fb) { return order.Less(fa, fb); });
    });
  };
  const auto first = ranked.begin() + static_cast<std::ptrdiff_t>(offset - lo);
  const auto stop = ranked.begin() + static_cast<std::ptrdiff_t>(end - lo);
  if (first != ranked.begin()) std::nth_element(ranked.begin(), first, ranked.end(), before);
  std::partial_sort(first, stop, ranked.end(), before);
  std::vector<RecordPtr> page;
  page.reserve(end - offset);
  for (auto it = first; it != stop; ++it) page.push_back(v.Record(it->handle));
  return page;
}

}  // namespace

SearchResult SearchNames(const StoreView& v, std::string_view q, std::string_view folder,
                         const std::vector<std::string>& exclude, const SortOrder& order, int64_t limit,
                         int64_t offset) {
  NameQuery query(q, folder, exclude);
  const int64_t needWanted = offset > std::numeric_limits<int64_t>::max() - limit ? std::numeric_limits<int64_t>::max()
                                                                                 : offset + limit;
  const size_t need = static_cast<size_t>(std::min<int64_t>(needWanted, v.Count()));
  const bool parallel = v.RecordSlots() >= kParallelFrom;

  const FolderVerdicts folders = folderPass(v, query, parallel);
  const KeyRange range = keySample(v, query, folders, order, need, static_cast<size_t>(offset), parallel);
  Matches m;
  m.bar.store(range.high);
  m.low = range.low;
  recordPass(v, query, folders, order, need, parallel, m);
  if (range.bounded()) {
    // Every record that may be on the page was kept when the records counted below the range
    // all come before the page, and `need` records (or all matches) lie at or below its top;
    // else the pass runs again without a range.
    size_t kept = 0;
    for (const TopList& t : m.tops) kept += t.size();
    const int64_t below = m.totalBelow();
    const int64_t upToTop = static_cast<int64_t>(kept) + below;
    if (below > offset || (upToTop < static_cast<int64_t>(need) && upToTop < m.total())) {
      m.bar.store(KeyRange::kNoBar);
      m.low = 0;
      recordPass(v, query, folders, order, need, parallel, m);
    }
  }
  SearchResult res;
  res.total = m.total();
  if (res.total <= offset) return res;
  // The records counted below the range are the first of the order: the page starts that much
  // earlier in what was kept.
  const int64_t below = m.totalBelow();
  res.results = assemblePage(v, order, m, need - static_cast<size_t>(below), static_cast<size_t>(offset - below));
  return res;
}

}  // namespace engine
