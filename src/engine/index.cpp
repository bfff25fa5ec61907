#include <cstdlib>
#include "engine/index.h"

#include "engine/content.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace engine {

namespace {
constexpr size_t kInitialRoom = 50000;
constexpr size_t kRoomAfterClear = 10000;

// Runs fn(begin, end) over n positions split into one range per processor (a single call for
// short lists), and returns when all ranges are done.
template <typename Fn>
void inParallel(size_t n, Fn fn) {
  static const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  constexpr size_t kParallelFrom = 20000;
  if (n < kParallelFrom || processors == 1) {
    fn(size_t{0}, n);
    return;
  }
  const size_t chunk = (n + processors - 1) / processors;
  std::vector<std::jthread> threads;
  for (size_t begin = 0; begin < n; begin += chunk) {
    const size_t end = std::min(begin + chunk, n);
    try {
      threads.emplace_back([&fn, begin, end] { fn(begin, end); });
    } catch (const std::system_error&) {
      fn(begin, end);  // no thread to be had: this range runs here
    }
  }
}

// A snapshot list whose last holder, whichever thread that is, drops its references in
// parallel: a million records take tens of milliseconds on one thread.
std::shared_ptr<Snapshot> newSnapshotList(size_t n) {
  return std::shared_ptr<Snapshot>(new Snapshot(n), [](Snapshot* list) {
    inParallel(list->size(), [list](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) (*list)[i] = nullptr;
    });
    delete list;
  });
}

}  // namespace

Index::Index(std::shared_ptr<ContentIndexer> content) : content_(std::move(content)) {
  records_.reserve(kInitialRoom);
}

std::unique_ptr<Index> NewIndex() { return std::make_unique<Index>(NewContentIndexer()); }

void Index::markChangedLocked() {
  dirty_ = true;
  diskDirty_ = true;
  ++changes_;
}

void Index::putLocked(RecordPtr rec) {
  auto [it, inserted] = records_.insert(rec);
  if (!inserted) {
    records_.erase(it);
    records_.insert(std::move(rec));
  }
}

void Index::AddOrUpdate(RecordPtr rec) {
  if (!rec || rec->Path().empty()) return;
  std::unique_lock lock(mu_);
  putLocked(std::move(rec));
  markChangedLocked();
}

void Index::BatchAdd(std::span<const RecordPtr> recs) {
  if (recs.empty()) return;
  std::unique_lock lock(mu_);
  for (const RecordPtr& rec : recs) {
    if (!rec || rec->Path().empty()) continue;
    putLocked(rec);
  }
  markChangedLocked();
}

void Index::Remove(std::string_view path) {
  std::unique_lock lock(mu_);
  auto it = records_.find(path);
  if (it != records_.end()) records_.erase(it);
  markChangedLocked();
}

namespace {
std::string withSlash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}
}  // namespace

void Index::RemovePrefix(std::string_view prefix) {
  const std::string p = withSlash(prefix);
  std::unique_lock lock(mu_);
  absl::erase_if(records_, [&](const RecordPtr& r) { return r->Path().starts_with(p); });
  markChangedLocked();
}

namespace {
// True when b would change nothing if stored in a's place.
bool sameRecord(const FileRecord& a, const FileRecord& b) {
  return a.Size() == b.Size() && a.CreatedAt() == b.CreatedAt() && a.ModifiedAt() == b.ModifiedAt() &&
         a.IsDir() == b.IsDir() && a.Name() == b.Name() && a.Ext() == b.Ext() && a.Path() == b.Path();
}
}  // namespace

SubtreeChanges Index::ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                     std::vector<std::string>* removed) {
  const std::string p = withSlash(folder);
  // The keys to keep, gathered before the lock is taken.
  absl::flat_hash_set<std::string_view> keep;
  keep.reserve(recs.size());
  for (const RecordPtr& r : recs) {
    if (r && r->Path().starts_with(p)) keep.insert(r->Path());
  }
  SubtreeChanges out;
  std::vector<RecordPtr> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  absl::erase_if(records_, [&](const RecordPtr& r) {
    if (!r->Path().starts_with(p) || keep.contains(r->Path())) return false;
    if (removed) removed->emplace_back(r->Path());
    dropped.push_back(r);
    ++out.removed;
    return true;
  });
  for (const RecordPtr& r : recs) {
    if (!r || !r->Path().starts_with(p)) continue;
    auto it = records_.find(r->Path());
    if (it == records_.end()) {
      records_.insert(r);
      ++out.added;
    } else if (!sameRecord(**it, *r)) {
      dropped.push_back(*it);
      records_.erase(it);
      records_.insert(r);
      ++out.changed;
    }
  }
  if (out.added || out.changed || out.removed) markChangedLocked();
  lock.unlock();
  return out;
}

void Index::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  std::unique_lock lock(mu_);
  if (auto it = records_.find(oldPath); it != records_.end()) {
    RecordPtr old = *it;
    records_.erase(it);
    putLocked(NewFileRecord(newPath, old->Size(), old->CreatedAt(), old->ModifiedAt(), old->IsDir()));
  }
  if (isDir) {
    const std::string op = withSlash(oldPath);
    const std::string np = withSlash(newPath);
    std::vector<RecordPtr> moved;
    for (auto it = records_.begin(); it != records_.end();) {
      const RecordPtr& r = *it;
      if (r->Path().starts_with(op)) {
        std::string path = np;
        path.append(r->Path().substr(op.size()));
        moved.push_back(NewFileRecord(path, r->Size(), r->CreatedAt(), r->ModifiedAt(), r->IsDir()));
        records_.erase(it++);
      } else {
        ++it;
      }
    }
    for (RecordPtr& r : moved) putLocked(std::move(r));
  }
  markChangedLocked();
}

void Index::Clear() {
  std::unique_lock lock(mu_);
  RecordSet fresh;
  fresh.reserve(kRoomAfterClear);
  records_.swap(fresh);
  std::shared_ptr<const Snapshot> oldList = std::move(cached_);
  dirty_ = false;
  diskDirty_ = true;
  ++changes_;
  lock.unlock();
  // fresh and oldList now hold the old records; they are released here, outside the lock.
}

int64_t Index::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(records_.size());
}

bool Index::IsDiskDirty() const {
  std::shared_lock lock(mu_);
  return diskDirty_;
}

RecordPtr Index::Get(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(path);
  return it == records_.end() ? RecordPtr() : *it;
}

namespace {

// Orders record addresses by the 64 KiB block they lie in, with counting passes of up to 16 bits
// (one pass for a heap span below 4 GiB). Records made one after another (a scan's batches)
// sit close together in memory, so a list in this order lets the search loop and the reference
// counting read memory almost in sequence instead of jumping about in hash order; the order
// within one block (a few hundred records, well inside the cache) does not matter.
void sortByBlock(std::vector<const FileRecord*>& ptrs) {
  if (ptrs.size() < 2) return;
  auto [lo, hi] = std::minmax_element(ptrs.begin(), ptrs.end(),
                                      [](const FileRecord* a, const FileRecord* b) { return a < b; });
  constexpr int kBlockBits = 16;
  const uintptr_t base = reinterpret_cast<uintptr_t>(*lo);
  const uintptr_t blocks = (reinterpret_cast<uintptr_t>(*hi) - base) >> kBlockBits;
  int bits = 0;
  while (bits < 64 && (blocks >> bits) != 0) ++bits;
  const int passes = (bits + 15) / 16;
  const int digitBits = passes == 0 ? 0 : (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << digitBits;
  std::vector<const FileRecord*> tmp(ptrs.size());
  std::vector<uint32_t> count(buckets);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = kBlockBits + pass * digitBits;
    auto digit = [&](const FileRecord* p) { return ((reinterpret_cast<uintptr_t>(p) - base) >> shift) & (buckets - 1); };
    std::fill(count.begin(), count.end(), 0);
    for (const FileRecord* p : ptrs) ++count[digit(p)];
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (const FileRecord* p : ptrs) tmp[count[digit(p)]++] = p;
    ptrs.swap(tmp);
  }
}

}  // namespace

std::shared_ptr<const Snapshot> Index::getSliceLocked(std::shared_ptr<const Snapshot>* retired) const {
  if (dirty_ || !cached_) {
    std::vector<const FileRecord*> ptrs;
    ptrs.reserve(records_.size());
    for (const RecordPtr& r : records_) ptrs.push_back(r.get());
    sortByBlock(ptrs);
    std::shared_ptr<Snapshot> list = newSnapshotList(ptrs.size());
    inParallel(ptrs.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) (*list)[i] = RecordPtr::Share(ptrs[i]);
    });
    if (retired) *retired = std::move(cached_);
    cached_ = std::move(list);
    dirty_ = false;
  }
  return cached_;
}

std::shared_ptr<const Snapshot> Index::snapshot() const {
  {
    std::shared_lock lock(mu_);
    if (!dirty_ && cached_) return cached_;
  }
  // The list a rebuild replaces is let go after the lock, so that releasing its records (when no
  // search holds it any more) does not hold up other users of the index.
  std::shared_ptr<const Snapshot> retired, current;
  {
    std::unique_lock lock(mu_);
    current = getSliceLocked(&retired);
  }
  return current;
}

}  // namespace engine
