#include "engine/index.h"

#include <absl/container/flat_hash_set.h>

namespace engine {

namespace {
constexpr size_t kInitialRoom = 50000;
constexpr size_t kRoomAfterClear = 10000;
}  // namespace

Index::Index(std::shared_ptr<ContentIndexer> content) : content_(std::move(content)) {
  records_.reserve(kInitialRoom);
}

std::unique_ptr<Index> NewIndex() { return std::make_unique<Index>(nullptr); }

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
  cached_.reset();
  dirty_ = false;
  diskDirty_ = true;
  ++changes_;
  lock.unlock();
  // fresh now holds the old records; they are released here, outside the lock.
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

std::shared_ptr<const Snapshot> Index::getSliceLocked() const {
  if (dirty_ || !cached_) {
    auto list = std::make_shared<Snapshot>();
    list->reserve(records_.size());
    for (const RecordPtr& r : records_) list->push_back(r);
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
  std::unique_lock lock(mu_);
  return getSliceLocked();
}

}  // namespace engine
