#include "engine/store/index.h"

#include <utility>

#include "engine/store/cache.h"
#include "engine/content/content.h"

namespace engine {

namespace {
std::string withSlash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}
}  // namespace

// A change as a mutator made it, kept to be made again to another store.
struct Index::Journal {
  // ChildFields with its own copy of the name: what a walk handed over lives only for the call.
  struct OwnedFields {
    std::string name;
    int64_t size = 0, created = 0, modified = 0;
    bool isDir = false, keep = false;
  };
  struct Change {
    enum Kind : uint8_t { kPut, kPutFields, kRemove, kRemovePrefix, kRename, kReplaceSubtree, kSyncFolder } kind;
    bool isDir = false;
    std::string a, b;
    std::vector<RecordPtr> recs;
    // kPutFields: a record per entry, its path in name; kSyncFolder: the folder's entries.
    std::vector<OwnedFields> fields;
  };
  std::vector<Change> changes;
  // The index was emptied: what was built before is out of date, and changes need no notes.
  bool cleared = false;

  void note(Change c) {
    if (!cleared) changes.push_back(std::move(c));
  }
  void makeOn(RecordStore& s) const {
    for (const Change& c : changes) {
      switch (c.kind) {
        case Change::kPut:
          for (const RecordPtr& r : c.recs) s.Put(r);
          break;
        case Change::kRemove:
          s.Remove(c.a);
          break;
        case Change::kRemovePrefix:
          s.RemovePrefix(c.a);
          break;
        case Change::kRename:
          s.Rename(c.a, c.b, c.isDir);
          break;
        case Change::kReplaceSubtree:
          s.ReplaceSubtree(c.a, c.recs, nullptr);
          break;
        case Change::kPutFields:
          for (const OwnedFields& f : c.fields) s.PutFields(f.name, f.size, f.created, f.modified, f.isDir);
          break;
        case Change::kSyncFolder: {
          std::vector<ChildFields> children;
          children.reserve(c.fields.size());
          for (const OwnedFields& f : c.fields) {
            children.push_back({f.name, f.size, f.created, f.modified, f.isDir, f.keep});
          }
          s.SyncChildren(c.a, children, nullptr, nullptr);
          break;
        }
      }
    }
  }
};

Index::Index(std::shared_ptr<ContentIndexer> content)
    : store_(std::make_unique<RecordStore>()), content_(std::move(content)) {}

Index::~Index() = default;

std::unique_ptr<Index> NewIndex() { return std::make_unique<Index>(NewContentIndexer()); }

// Every mutator takes the current view (stale once the store changes) out of the index before
// it changes the store, and drops it after the lock: what only that view kept (chunks replaced
// since, a compacted text arena) is freed then, instead of at the next search, and the changes
// that follow, up to the next search, write their chunks in place instead of copying them. The
// change that drops the view still sees it alive, so it copies the chunks it touches.
void Index::markChangedLocked() {
  store_->Tidy();
  dirty_ = true;
  diskDirty_ = true;
  ++changes_;
  publishCountLocked();
}

void Index::publishCountLocked() { count_.store(store_->Count(), std::memory_order_release); }

void Index::AddOrUpdate(RecordPtr rec) {
  if (!rec || rec->Path().empty()) return;
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  store_->Put(rec);
  if (journal_) journal_->note({Journal::Change::kPut, false, {}, {}, {rec}, {}});
  markChangedLocked();
}

void Index::BatchAdd(std::span<const RecordPtr> recs) {
  if (recs.empty()) return;
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  for (const RecordPtr& rec : recs) {
    if (!rec || rec->Path().empty()) continue;
    store_->Put(rec);
  }
  if (journal_ && !journal_->cleared) {
    std::vector<RecordPtr> kept;
    for (const RecordPtr& rec : recs) {
      if (rec && !rec->Path().empty()) kept.push_back(rec);
    }
    journal_->note({Journal::Change::kPut, false, {}, {}, std::move(kept), {}});
  }
  markChangedLocked();
}

void Index::BatchAddFields(std::span<const Fields> recs) {
  if (recs.empty()) return;
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  addFieldsLocked(recs);
}

bool Index::TryBatchAddFields(std::span<const Fields> recs) {
  if (recs.empty()) return true;
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  stale = std::move(cached_);
  addFieldsLocked(recs);
  return true;
}

void Index::addFieldsLocked(std::span<const Fields> recs) {
  for (const Fields& r : recs) {
    if (r.path.empty()) continue;
    store_->PutFields(r.path, r.size, r.created, r.modified, r.isDir);
  }
  if (journal_ && !journal_->cleared) {
    Journal::Change c{Journal::Change::kPutFields, false, {}, {}, {}, {}};
    c.fields.reserve(recs.size());
    for (const Fields& r : recs) {
      if (!r.path.empty()) c.fields.push_back({std::string(r.path), r.size, r.created, r.modified, r.isDir, false});
    }
    journal_->note(std::move(c));
  }
  markChangedLocked();
}

void Index::Remove(std::string_view path) {
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  store_->Remove(path);
  if (journal_) journal_->note({Journal::Change::kRemove, false, std::string(path), {}, {}, {}});
  markChangedLocked();
}

void Index::RemovePrefix(std::string_view prefix) {
  const std::string p = withSlash(prefix);
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  store_->RemovePrefix(p);
  if (journal_) journal_->note({Journal::Change::kRemovePrefix, false, p, {}, {}, {}});
  markChangedLocked();
}

void Index::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  store_->Rename(oldPath, newPath, isDir);
  if (journal_) journal_->note({Journal::Change::kRename, isDir, std::string(oldPath), std::string(newPath), {}, {}});
  markChangedLocked();
}

SubtreeChanges Index::ReplaceSubtree(std::string_view folder, std::span<const RecordPtr> recs,
                                     std::vector<std::string>* removed) {
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  SubtreeChanges ch = store_->ReplaceSubtree(folder, recs, removed);
  // Noted even when nothing changed here: the built store may differ below folder.
  if (journal_) {
    journal_->note({Journal::Change::kReplaceSubtree, false, std::string(folder), {}, {recs.begin(), recs.end()}, {}});
  }
  if (ch.added != 0 || ch.changed != 0 || ch.removed != 0) markChangedLocked();
  return ch;
}

SubtreeChanges Index::SyncFolders(std::span<const FolderEntries> folders, std::vector<std::string>* removed,
                                  std::vector<std::string>* stored) {
  SubtreeChanges sum;
  if (folders.empty()) return sum;
  std::shared_ptr<const StoreView> stale;
  std::unique_lock lock(mu_);
  stale = std::move(cached_);
  for (const FolderEntries& f : folders) {
    SubtreeChanges ch = store_->SyncChildren(f.folder, f.children, removed, stored);
    // Noted even when nothing changed here: the built store may differ in this folder.
    if (journal_ && !journal_->cleared) {
      Journal::Change c{Journal::Change::kSyncFolder, false, f.folder, {}, {}, {}};
      c.fields.reserve(f.children.size());
      for (const ChildFields& k : f.children) {
        c.fields.push_back({std::string(k.name), k.size, k.created, k.modified, k.isDir, k.keep});
      }
      journal_->note(std::move(c));
    }
    sum.added += ch.added;
    sum.changed += ch.changed;
    sum.removed += ch.removed;
  }
  if (sum.added != 0 || sum.changed != 0 || sum.removed != 0) markChangedLocked();
  return sum;
}

void Index::Clear() {
  auto fresh = std::make_unique<RecordStore>();
  std::unique_lock lock(mu_);
  store_.swap(fresh);
  if (journal_) {
    journal_->cleared = true;
    journal_->changes.clear();
  }
  std::shared_ptr<const StoreView> oldView = std::move(cached_);
  std::shared_ptr<const Snapshot> oldList;
  {
    std::lock_guard listLock(listMu_);
    oldList = std::move(list_);
    listView_.reset();
  }
  dirty_ = true;
  diskDirty_ = true;
  ++changes_;
  publishCountLocked();
  lock.unlock();
  // fresh and oldView now hold the old records; they are released here, outside the lock.
}

Index::StoreBuild::StoreBuild(Index& index)
    : index_(index), buildLock_(index.buildMu_), store_(std::make_unique<RecordStore>()) {}

Index::StoreBuild::~StoreBuild() {
  if (published_) return;
  std::unique_ptr<Journal> notes;
  std::unique_lock lock(index_.mu_);
  notes = std::move(index_.journal_);
  lock.unlock();
  // The notes and the store go outside the lock; the build lock goes last.
}

std::unique_ptr<Index::StoreBuild> Index::BeginStoreBuild() {
  std::unique_ptr<StoreBuild> build(new StoreBuild(*this));
  std::shared_ptr<const StoreView> retired;
  std::unique_lock lock(mu_);
  journal_ = std::make_unique<Journal>();
  if (store_->Count() > 0) build->before_ = currentViewLocked(retired);
  return build;
}

int64_t Index::PublishStoreBuild(std::unique_ptr<StoreBuild> build) {
  RecordStore& built = build->Store();
  // The records held before the build that the build lacks: the view is immutable, so this runs
  // before the lock.
  if (const StoreView* before = build->before_.get()) {
    for (uint32_t id = 0; id < before->RecordSlots(); ++id) {
      const StoreView::RecordRef r = before->RecordRefAt(id);
      if (!r.Live()) continue;
      const std::string key = before->PathOf(id);
      if (built.Has(key)) continue;
      built.PutFields(key, r.Size(), r.Created(), r.Modified(), r.IsDir());
    }
    for (const RecordPtr& r : before->Side()) {
      if (!built.Has(r->Path())) built.Put(r);
    }
    build->before_.reset();
  }

  std::unique_ptr<Journal> notes;
  std::shared_ptr<const StoreView> oldView;
  std::shared_ptr<const Snapshot> oldList;
  std::unique_lock lock(mu_);
  notes = std::move(journal_);
  build->published_ = true;
  int64_t count;
  if (!notes->cleared) {
    count = built.Count();
    notes->makeOn(built);
    store_.swap(build->store_);
    oldView = std::move(cached_);
    {
      std::lock_guard listLock(listMu_);
      oldList = std::move(list_);
      listView_.reset();
    }
    // The view the first search needs is taken now, while the lock is held anyway.
    cached_ = store_->View();
    dirty_ = false;
    diskDirty_ = !notes->changes.empty();
    ++changes_;
    publishCountLocked();
  } else {
    count = store_->Count();
  }
  lock.unlock();
  // The replaced store, its view and list, and the notes are let go here, outside the lock.
  return count;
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

const std::shared_ptr<const StoreView>& Index::currentViewLocked(std::shared_ptr<const StoreView>& retired) const {
  if (dirty_ || !cached_) {
    retired = std::move(cached_);
    cached_ = store_->View();
    dirty_ = false;
  }
  return cached_;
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
    current = currentViewLocked(retired);
  }
  return current;
}

base::Error Index::SaveToFile(const std::string& path) {
  // Saves run one at a time; saveMu_ is always taken before mu_.
  std::lock_guard saveLock(saveMu_);
  // The view of the records (immutable, shared with searches) and the change count that goes
  // with it.
  std::shared_ptr<const StoreView> view, retired;
  uint64_t changesAtCopy = 0;
  {
    std::unique_lock lock(mu_);
    view = currentViewLocked(retired);
    changesAtCopy = changes_;
  }
  retired.reset();
  base::Error err = WriteIndexFile(*view, path);
  view.reset();
  if (!err.ok()) return err;
  std::unique_lock lock(mu_);
  // A change that landed after the copy is not in the file: the flag it set stays.
  if (changes_ == changesAtCopy) diskDirty_ = false;
  return {};
}

base::Result<int64_t> Index::LoadFromFile(const std::string& path) {
  // The records go into a store of their own, in file order, while the index goes on serving
  // searches and taking changes; the store replaces the index's in one step at the end, with
  // those changes applied on top. A damaged file drops the store and changes nothing.
  std::unique_ptr<StoreBuild> build = BeginStoreBuild();
  if (base::Error err = ReadIndexFile(path, build->Store())) return {0, err};
  return {PublishStoreBuild(std::move(build)), {}};
}

std::shared_ptr<const Snapshot> Index::snapshot() const {
  std::shared_ptr<const StoreView> view = View();
  std::lock_guard listLock(listMu_);
  if (listView_ == view && list_) return list_;
  auto list = std::make_shared<Snapshot>();
  list->reserve(static_cast<size_t>(view->Count()));
  for (uint32_t id = 0; id < view->RecordSlots(); ++id) {
    if (view->RecordRefAt(id).Live()) list->push_back(view->Record(id));
  }
  for (const RecordPtr& r : view->Side()) list->push_back(r);
  list_ = list;
  listView_ = view;
  return list;
}

}  // namespace engine
