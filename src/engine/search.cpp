// Index::Search: name mode (terms, exclusions, scope over a snapshot, parallel filter, top
// selection or full sort, paging) and content mode (hits from the content index turned into
// records with excerpts).
#include "engine/search.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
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

namespace engine {

namespace {

// Processors the system reports, read once when the program starts.
const size_t kProcessors = [] {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? size_t{1} : size_t{n};
}();

constexpr size_t kParallelFrom = 20000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kTopSelectionMinTotal = 1000;
constexpr int64_t kTopSelectionMaxNeed = 500;
constexpr int64_t kContentHitLimit = 500;

// Plain byte substring search tuned for short texts (paths and names): candidate positions are
// those where both the needle's first and last bytes match, tested 16 at a time; only those are
// compared in full. The vector loads stay inside the text, the rest is checked byte by byte.
bool contains(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size(), hn = hay.size();
  if (n == 0) return true;
  if (n == 1) return std::memchr(hay.data(), needle[0], hn) != nullptr;
  if (hn < n) return false;
  const char* h = hay.data();
  const char* nd = needle.data();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[n - 1]);
  for (; i + n - 1 + 16 <= hn; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(h + i + bit + 1, nd + 1, n - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + n <= hn; ++i) {
    if (h[i] == nd[0] && h[i + n - 1] == nd[n - 1] && std::memcmp(h + i + 1, nd + 1, n - 2) == 0) return true;
  }
  return false;
}

}  // namespace

// ---- matchers ----

bool substringMatcher::in(std::string_view hay) const { return contains(hay, sub_); }

bool substringMatcher::Match(std::string_view nameLower, std::string_view pathLower) const {
  return in(nameLower) || in(pathLower);
}

bool substringMatcher::MatchRecord(const FileRecord& r) const {
  // When the lower-cased name is a range of the lower-cased path, any hit in the name is also a
  // hit in the path, so one search suffices.
  if (r.NameInPath()) return in(r.PathLower());
  return in(r.NameLower()) || in(r.PathLower());
}

bool wildcardMatcher::Match(std::string_view nameLower, std::string_view pathLower) const {
  std::string_view text = onPath_ ? pathLower : nameLower;
  if (!literal_.empty() && !contains(text, literal_)) return false;
  return RE2::FullMatch(text, *re_);
}

namespace {

// A byte of the token that stands for itself in lower-cased text under case-insensitive
// matching: ASCII other than letters that fold with non-ASCII characters ("k" with the Kelvin
// sign, "s" with the long s) and other than upper-case letters (the text is lower-cased).
bool literalSafe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || c == '*' || c == '?') return false;
  if (c >= 'A' && c <= 'Z') return false;
  return c != 'k' && c != 's';
}

// The longest run of bytes that every match must contain; a cheap test before the pattern.
std::string requiredLiteral(std::string_view token) {
  size_t bestStart = 0, bestLen = 0;
  for (size_t i = 0; i < token.size();) {
    if (!literalSafe(token[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < token.size() && literalSafe(token[j])) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  return std::string(token.substr(bestStart, bestLen));
}

}  // namespace

std::unique_ptr<tokenMatcher> createTokenMatcher(std::string_view token) {
  if (token.find_first_of("*?") == std::string_view::npos) {
    return std::make_unique<substringMatcher>(std::string(token));
  }
  const bool onPath = token.find('/') != std::string_view::npos;
  std::string pattern = "(?i)^";
  for (char c : token) {
    switch (c) {
      case '*': pattern += ".*"; break;
      case '?': pattern += '.'; break;
      case '$': case '(': case ')': case '+': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '|': case '}':
        pattern += '\\';
        pattern += c;
        break;
      default: pattern += c;
    }
  }
  pattern += '$';
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return std::make_unique<substringMatcher>(std::string(token));
  return std::make_unique<wildcardMatcher>(std::move(re), onPath, requiredLiteral(token));
}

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

// ---- top selection ----

recordHeap::recordHeap(size_t need, SortKey key, bool asc) : need_(need), key_(key), asc_(asc) {
  items_.reserve(need);
}

bool recordHeap::less(size_t i, size_t j) const {
  // Reversed operands: the root is the held record that sorts last.
  const FileRecord& a = *items_[j];
  const FileRecord& b = *items_[i];
  return asc_ ? resultLess(key_, a, b) : resultLess(key_, b, a);
}

void recordHeap::siftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(i, parent)) break;
    std::swap(items_[i], items_[parent]);
    i = parent;
  }
}

void recordHeap::siftDown(size_t i) {
  const size_t n = items_.size();
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t m = l;
    if (l + 1 < n && less(l + 1, l)) m = l + 1;
    if (!less(m, i)) break;
    std::swap(items_[i], items_[m]);
    i = m;
  }
}

void recordHeap::Offer(const FileRecord* r) {
  if (need_ == 0) return;
  if (items_.size() < need_) {
    items_.push_back(r);
    siftUp(items_.size() - 1);
    return;
  }
  const FileRecord& root = *items_[0];
  if (asc_ ? resultLess(key_, *r, root) : resultLess(key_, root, *r)) {
    items_[0] = r;
    siftDown(0);
  }
}

std::vector<const FileRecord*> recordHeap::Drain() {
  std::vector<const FileRecord*> out(items_.size());
  for (size_t k = items_.size(); k > 0; --k) {
    out[k - 1] = items_[0];
    items_[0] = items_.back();
    items_.pop_back();
    siftDown(0);
  }
  return out;
}

// ---- name mode ----

namespace {

struct NameFilter {
  std::vector<std::unique_ptr<tokenMatcher>> matchers;
  absl::flat_hash_set<std::string> excluded;
  std::string folderPrefix;

  bool scoped() const { return !folderPrefix.empty(); }
  bool matchesAll() const { return matchers.empty() && excluded.empty() && !scoped(); }

  bool accepts(const FileRecord& r) const {
    if (scoped() && !r.Path().starts_with(folderPrefix)) return false;
    if (!excluded.empty()) {
      std::string_view ext = r.Ext();
      if (!ext.empty() && excluded.contains(absl::string_view(ext.data(), ext.size()))) return false;
    }
    for (const auto& m : matchers) {
      if (!m->MatchRecord(r)) return false;
    }
    return true;
  }
};

NameFilter makeFilter(std::string_view q, std::string_view folder,
                      const std::vector<std::string>& exclude) {
  NameFilter f;
  for (std::string_view piece : base::SplitSpace(q)) {
    f.matchers.push_back(createTokenMatcher(base::ToLower(piece)));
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

using Matches = std::vector<const FileRecord*>;

// Asks ahead of use for the memory a record's test reads first: its last fields and the start
// of its lower-cased path, which follow each other.
inline void prefetchRecord(const FileRecord* r) {
  const char* p = reinterpret_cast<const char*>(r) + sizeof(FileRecord) - 8;
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}

// Tests snapshot positions [begin, end) in order, appending matches to out.
void filterRange(const Snapshot& snap, size_t begin, size_t end, const NameFilter& f, Matches& out) {
  // Records are scattered over the heap in map order; fetching a few ahead hides the latency.
  constexpr size_t kAhead = 16;
  const RecordPtr* s = snap.data();
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) prefetchRecord(s[i + kAhead].get());
    const FileRecord* r = s[i].get();
    if (f.accepts(*r)) out.push_back(r);
  }
}

// Splits n positions into blocks and hands them out, in order, to up to one worker per
// processor as each becomes free; the calling thread is one of the workers. fn(worker, block,
// begin, end) handles positions [begin, end). Handing out blocks instead of one fixed range per
// worker keeps a search quick when some workers start late on a busy machine: the others take
// over their share. Returns when every block is done.
struct Blocks {
  size_t size, count;
};

// About eight blocks per worker, of at least 1024 positions.
Blocks blocksFor(size_t n) {
  const size_t size = std::max<size_t>(1024, (n + kProcessors * 8 - 1) / (kProcessors * 8));
  return {size, (n + size - 1) / size};
}

template <typename Fn>
void forEachBlock(size_t n, Fn fn) {
  const Blocks blocks = blocksFor(n);
  const size_t workers = std::min(kProcessors, blocks.count);
  std::atomic<size_t> next{0};
  auto work = [&](size_t w) {
    for (size_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks.count;
         b = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(w, b, b * blocks.size, std::min(n, (b + 1) * blocks.size));
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  } catch (const std::system_error&) {
    // No more threads to be had: the workers already running (and the caller) take every block.
  }
  work(0);
}

// The matching records in snapshot order. Not called when every record matches.
Matches filterSnapshot(const Snapshot& snap, const NameFilter& f) {
  const size_t n = snap.size();
  Matches matches;
  const bool parallel = n >= kParallelFrom && (!f.matchers.empty() || f.scoped()) && kProcessors > 1;
  if (!parallel) {
    filterRange(snap, 0, n, f, matches);
    return matches;
  }
  // One list per block, each reserved to a tenth of its block.
  std::vector<Matches> lists(blocksFor(n).count);
  forEachBlock(n, [&](size_t, size_t b, size_t begin, size_t end) {
    lists[b].reserve((end - begin) / 10);
    filterRange(snap, begin, end, f, lists[b]);
  });
  // Joined in block order: the same order as one pass.
  size_t total = 0;
  for (const Matches& l : lists) total += l.size();
  matches.reserve(total);
  for (const Matches& l : lists) matches.insert(matches.end(), l.begin(), l.end());
  return matches;
}

// The first `need` records of at(0) .. at(n - 1) in sort order, through bounded heaps. A long
// list is shared out like the filter: each worker keeps the best `need` of the blocks it took
// and a last heap picks the best of their picks, which is the set a single heap keeps (up to
// records equal in every compared key).
template <typename At>
std::vector<const FileRecord*> topSelect(size_t n, At at, size_t need, SortKey key, bool asc) {
  auto offer = [&](recordHeap& heap, size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) prefetchRecord(at(i + kAhead));
      heap.Offer(at(i));
    }
  };
  if (n < kParallelFrom || kProcessors == 1) {
    recordHeap heap(need, key, asc);
    offer(heap, 0, n);
    return heap.Drain();
  }
  std::vector<recordHeap> heaps;
  heaps.reserve(kProcessors);
  for (size_t w = 0; w < kProcessors; ++w) heaps.emplace_back(need, key, asc);
  forEachBlock(n, [&](size_t w, size_t, size_t begin, size_t end) { offer(heaps[w], begin, end); });
  recordHeap heap(need, key, asc);
  for (recordHeap& h : heaps) {
    for (const FileRecord* r : h.Drain()) heap.Offer(r);
  }
  return heap.Drain();
}

// Puts the first `need` records of list in sort order (all of them when need reaches the
// size); the rest stay in no particular order. Numeric keys are sorted as (number, record)
// pairs, so most comparisons read no record at all.
void sortFront(std::vector<const FileRecord*>& list, SortKey key, bool asc, size_t need) {
  const size_t n = list.size();
  auto order = [&](auto begin, auto end, auto before) {
    if (need < n) {
      std::partial_sort(begin, begin + static_cast<std::ptrdiff_t>(need), end, before);
    } else {
      std::sort(begin, end, before);
    }
  };
  if (key == SortKey::Size || key == SortKey::Created || key == SortKey::Modified) {
    using Keyed = std::pair<int64_t, const FileRecord*>;
    std::vector<Keyed> keyed(n);
    for (size_t i = 0; i < n; ++i) {
      const FileRecord* r = list[i];
      int64_t v = key == SortKey::Size ? r->Size() : key == SortKey::Created ? r->CreatedAt() : r->ModifiedAt();
      keyed[i] = {v, r};
    }
    // Equal numbers fall back to the name, as in compareRecords, then to the path (resultLess).
    auto ascending = [](const Keyed& a, const Keyed& b) {
      if (a.first != b.first) return a.first < b.first;
      int c = a.second->NameLower().compare(b.second->NameLower());
      return c != 0 ? c < 0 : a.second->Path() < b.second->Path();
    };
    if (asc) {
      order(keyed.begin(), keyed.end(), ascending);
    } else {
      order(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) { return ascending(b, a); });
    }
    for (size_t i = 0; i < n; ++i) list[i] = keyed[i].second;
    return;
  }
  withOrder(key, asc, [&](auto before) { order(list.begin(), list.end(), before); });
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Positions [offset, min(offset + limit, size)) of sorted as shared records; none when empty.
std::optional<std::vector<RecordPtr>> pageOf(const std::vector<const FileRecord*>& sorted,
                                             int64_t offset, int64_t need,
                                             const std::function<RecordPtr(const FileRecord*)>& share) {
  const int64_t size = static_cast<int64_t>(sorted.size());
  const int64_t end = std::min(need, size);
  if (offset >= end) return std::nullopt;
  std::vector<RecordPtr> page;
  page.reserve(static_cast<size_t>(end - offset));
  for (int64_t i = offset; i < end; ++i) page.push_back(share(sorted[static_cast<size_t>(i)]));
  return page;
}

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

  std::shared_ptr<const Snapshot> snap = snapshot();
  const Snapshot& list = *snap;
  const NameFilter filter = makeFilter(q, folder, exclude);
  // With no term, scope or exclusion every record matches: the snapshot itself is the list.
  const bool all = filter.matchesAll();
  Matches matches;
  if (!all) matches = filterSnapshot(list, filter);

  SearchResult res;
  res.total = static_cast<int64_t>(all ? list.size() : matches.size());
  if (res.total <= offset) return res;

  // Page records are shared out of the snapshot, which holds every one of them.
  auto share = [](const FileRecord* r) { return RecordPtr::Share(r); };
  const int64_t need = saturatingAdd(offset, limit);
  const SortKey key = ParseSortKey(sortBy);
  // Beyond the top selection's bounds, a page end still small beside a long list of matches
  // (page 3 of a blank query, say) is picked the same way: the page is the one a sort gives.
  const bool smallFront = res.total >= static_cast<int64_t>(kParallelFrom) && need <= res.total / 16;
  if ((res.total > kTopSelectionMinTotal && need <= kTopSelectionMaxNeed) || smallFront) {
    std::vector<const FileRecord*> top =
        all ? topSelect(list.size(), [&](size_t i) { return list[i].get(); }, static_cast<size_t>(need), key, asc)
            : topSelect(matches.size(), [&](size_t i) { return matches[i]; }, static_cast<size_t>(need), key, asc);
    res.results = pageOf(top, offset, need, share);
    return res;
  }
  if (all) {
    matches.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) matches[i] = list[i].get();
  }
  sortFront(matches, key, asc, static_cast<size_t>(std::min<int64_t>(need, res.total)));
  res.results = pageOf(matches, offset, need, share);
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
      if (auto it = records_.find(std::string_view(hit.Path)); it != records_.end()) {
        built.push_back(WithSnippet(**it, hit.Snippet));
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
  res.results = pageOf(sorted, offset, saturatingAdd(offset, limit),
                       [](const FileRecord* r) { return RecordPtr::Share(r); });
  return res;
}

}  // namespace engine
