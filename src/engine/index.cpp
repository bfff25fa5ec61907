/*
 * Implements Index over a RecordStore guarded by mu_. Each mutator holds mu_ exclusively while it
 * applies the store operation, then calls markChangedLocked. That call tidies the store, marks the
 * cached view and the cache file stale, raises changes_ and republishes the atomic count. View
 * rebuilds the cached StoreView lazily on the first read after a change. snapshot derives a flat
 * record list from that view under listMu_ and reuses it while the view pointer stays the same.
 */
#include "engine/index.h"

#include <utility>

#include "engine/content.h"

namespace engine {

namespace {
// "" becomes "/", "a" becomes "a/", and "a/" stays as it is, so a prefix match only reaches keys
// below the folder, never "ab".
std::string withSlash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}
}  // namespace

Index::Index(std::shared_ptr<ContentIndexer> content)
    : store_(std::make_unique<RecordStore>()), content_(std::move(content)) {}

std::unique_ptr<Index> NewIndex() { return std::make_unique<Index>(NewContentIndexer()); }

void Index::markChangedLocked() {
  store_->Tidy();
  dirty_ = true;
  diskDirty_ = true;
  ++changes_;
  publishCountLocked();
}

// Release pairs with the acquire in Count, which reads the count without taking mu_.
void Index::publishCountLocked() { count_.store(store_->Count(), std::memory_order_release); }

void Index::AddOrUpdate(RecordPtr rec) {
  // Checked before locking, so an ignored record leaves every flag untouched.
  if (!rec || rec->Path().empty()) return;
  std::unique_lock lock(mu_);
  store_->Put(rec);
  markChangedLocked();
}

void Index::BatchAdd(std::span<const RecordPtr> recs) {
  if (recs.empty()) return;
  std::unique_lock lock(mu_);
  for (const RecordPtr& rec : recs) {
    if (!rec || rec->Path().empty()) continue;
    store_->Put(rec);
  }
  // Marks the index changed even when every entry was skipped; only an empty span avoids it.
  markChangedLocked();
}

void Index::BatchAddFields(std::span<const Fields> recs) {
  if (recs.empty()) return;
  std::unique_lock lock(mu_);
  for (const Fields& r : recs) {
    if (r.path.empty()) continue;
    store_->PutFields(r.path, r.size, r.created, r.modified, r.isDir);
  }
  markChangedLocked();
}

void Index::Remove(std::string_view path) {
  std::unique_lock lock(mu_);
  store_->Remove(path);
  markChangedLocked();
}

void Index::RemovePrefix(std::string_view prefix) {
  const std::string p = withSlash(prefix);
  std::unique_lock lock(mu_);
  store_->RemovePrefix(p);
  markChangedLocked();
}

void Index::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  std::unique_lock lock(mu_);
  store_->Rename(oldPath, newPath, isDir);
  markChangedLocked();
}

SubtreeChanges Index::ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                     std::vector<std::string>* removed) {
  std::unique_lock lock(mu_);
  SubtreeChanges ch = store_->ReplaceSubtree(folder, recs, removed);
  // Sets no flags and keeps the cached view when nothing differed.
  if (ch.added != 0 || ch.changed != 0 || ch.removed != 0) markChangedLocked();
  return ch;
}

SubtreeChanges Index::SyncFolders(std::span<const FolderEntries> folders, std::vector<std::string>* removed,
                                  std::vector<std::string>* stored) {
  SubtreeChanges sum;
  if (folders.empty()) return sum;
  std::unique_lock lock(mu_);
  for (const FolderEntries& f : folders) {
    SubtreeChanges ch = store_->SyncChildren(f.folder, f.children, removed, stored);
    sum.added += ch.added;
    sum.changed += ch.changed;
    sum.removed += ch.removed;
  }
  // One marking covers the whole batch rather than one per folder.
  if (sum.added != 0 || sum.changed != 0 || sum.removed != 0) markChangedLocked();
  return sum;
}

void Index::Clear() {
  // Allocated before locking, so mu_ is held only for the swap.
  auto fresh = std::make_unique<RecordStore>();
  std::unique_lock lock(mu_);
  store_.swap(fresh);
  std::shared_ptr<const StoreView> oldView = std::move(cached_);
  std::shared_ptr<const Snapshot> oldList;
  {
    // Taken while mu_ is held; snapshot takes listMu_ only after View has released mu_, so the two
    // never wait on each other in opposite order.
    std::lock_guard listLock(listMu_);
    oldList = std::move(list_);
    listView_.reset();
  }
  dirty_ = true;
  diskDirty_ = true;
  ++changes_;
  publishCountLocked();
  // Unlocking first lets the old store, view and list be destroyed without blocking other threads.
  lock.unlock();
  // fresh and oldView now hold the old records; they are released here, outside the lock.
}

int64_t Index::Count() const { return count_.load(std::memory_order_acquire); }

bool Index::IsDiskDirty() const {
  std::shared_lock lock(mu_);
  return diskDirty_;
}

RecordPtr Index::Get(std::string_view path) const {
  std::shared_lock lock(mu_);
  return store_->Get(path);
}

std::shared_ptr<const StoreView> Index::View() const {
  {
    std::shared_lock lock(mu_);
    if (!dirty_ && cached_) return cached_;
  }
  // The view a change replaced is let go after the lock.
  std::shared_ptr<const StoreView> retired, current;
  {
    std::unique_lock lock(mu_);
    // Checked again because another thread may have rebuilt the view between the shared and the
    // exclusive lock.
    if (dirty_ || !cached_) {
      retired = std::move(cached_);
      cached_ = store_->View();
      dirty_ = false;
    }
    current = cached_;
  }
  return current;
}

std::shared_ptr<const Snapshot> Index::snapshot() const {
  std::shared_ptr<const StoreView> view = View();
  std::lock_guard listLock(listMu_);
  // Reused only while it was built from this exact view object.
  if (listView_ == view && list_) return list_;
  auto list = std::make_shared<Snapshot>();
  list->reserve(static_cast<size_t>(view->Count()));
  for (uint32_t id = 0; id < view->RecordSlots(); ++id) {
    // Slots whose folder is store::kNone are left out; the side records are appended after the
    // slots.
    if (view->HotAt(id).folder != store::kNone) list->push_back(view->Record(id));
  }
  for (const RecordPtr& r : view->Side()) list->push_back(r);
  list_ = list;
  listView_ = view;
  return list;
}

}  // namespace engine
