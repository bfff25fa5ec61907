#include "engine/live/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/task_group.h"
#include "engine/content/content.h"
#include "engine/live/event_stream.h"
#include "engine/scan/tree_walk.h"
#include "engine/scan/scanner.h"
#include "engine/scan/walk_rules.h"

namespace engine {

namespace {

constexpr size_t kQueueCapacity = 10000;
// Folders remembered for one repair; beyond this many the root is walked instead.
constexpr size_t kMaxLostFolders = 1000;
// Paths remembered during a scan; beyond this many the root is walked after the scan instead.
constexpr size_t kMaxTouchedDuringScan = 100000;
// Records a walk hands to the index at a time.
constexpr size_t kWalkBatch = 1000;

struct fseventItem {
  enum class Kind {
    Event,   // a changed path from the stream
    Repair,  // walk the folders noted as lost (WatcherRun::lost)
    Replay,  // look again at the paths touched during a scan
  };
  std::string path;
  Kind kind = Kind::Event;
  uint32_t flags = 0;  // the stream's bits; only kEventIsDir is looked at
};

}  // namespace

// One start's event queue and stop signal, shared by the watcher, that start's event task and
// the stream's callbacks.
struct WatcherRun {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idleCv;  // the task went idle (tests wait for it)
  std::deque<fseventItem> items;  // at most kQueueCapacity events, plus control items
  size_t events = 0;              // Event items in `items`
  bool stopped = false;           // the stop signal: given once, never taken back
  bool held = false;              // tests hold the task to fill the queue
  bool ready = false;             // the stream's watches are set up
  std::condition_variable_any readyCv;
  bool busy = false;              // the task is handling an item
  // Items queued or in hand that walk folders: folder events, repairs and replays.
  std::atomic<int64_t> walks{0};
  std::atomic<int64_t> dropped{0};
  // Folders whose events may have been lost, waiting for the repair item already queued.
  std::vector<std::string> lost;
  absl::flat_hash_set<std::string> lostSet;  // the folders of `lost`, to note each once
  bool lostAll = false;
  bool repairQueued = false;
  std::string lostWhy;
  // Event task only: paths of the events handled while a scan ran, with their events' flags.
  absl::flat_hash_map<std::string, uint32_t> touched;
  bool touchedOverflow = false;

  // Puts an event on the queue without waiting; a full queue drops it and notes its folder for
  // a repair walk.
  void Put(std::string path, uint32_t flags) {
    {
      std::lock_guard lock(mu);
      if (events >= kQueueCapacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        noteLostLocked(base::DirName(path), "the event queue was full");
        return;
      }
      if (flags & kEventIsDir) walks.fetch_add(1);
      items.push_back({std::move(path), fseventItem::Kind::Event, flags});
      ++events;
    }
    cv.notify_one();
  }
  // Notes that events at or below folder may have been lost.
  void Lost(const std::string& folder, const char* why) {
    {
      std::lock_guard lock(mu);
      noteLostLocked(folder, why);
    }
    cv.notify_one();
  }
  void Replay() {
    {
      std::lock_guard lock(mu);
      walks.fetch_add(1);
      items.push_back({{}, fseventItem::Kind::Replay});
    }
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    idleCv.notify_all();
    readyCv.notify_all();
  }
  void MarkReady() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    readyCv.notify_all();
  }

 private:
  void noteLostLocked(std::string folder, const char* why) {
    if (lostWhy.empty()) lostWhy = why;
    if (!lostAll) {
      if (lostSet.contains(folder)) {
        // Noted already: drops that alternate between a few folders repair those folders.
      } else if (lost.size() >= kMaxLostFolders) {
        lostAll = true;
        lost.clear();
        lostSet.clear();
      } else {
        lostSet.insert(folder);
        lost.push_back(std::move(folder));
      }
    }
    if (!repairQueued) {
      repairQueued = true;
      walks.fetch_add(1);
      items.push_back({{}, fseventItem::Kind::Repair});
    }
  }
};

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool sameRecord(const FileRecord& a, const FileRecord& b) {
  return a.Size() == b.Size() && a.CreatedAt() == b.CreatedAt() && a.ModifiedAt() == b.ModifiedAt() &&
         a.IsDir() == b.IsDir() && a.Name() == b.Name() && a.Ext() == b.Ext();
}

}  // namespace

struct Watcher::State {
  mutable std::mutex mu;  // serialises Start and Stop; guards the fields up to `streamOptions`
  std::unique_ptr<EventStream> stream;
  std::string watchedPath;
  std::shared_ptr<WatcherRun> run;  // the latest start's queue and stop signal
  EventStreamOptions streamOptions;

  // What the event task reads, behind a mutex of its own: the task never takes mu, which is held
  // while a stopped watcher waits for its task to end.
  mutable std::mutex cfgMu;
  std::function<void(const std::string&)> log = base::ConsoleLine;
  std::shared_ptr<const OwnFile> ownFile = std::make_shared<const OwnFile>();
  std::string root;  // watchedPath of the latest start

  std::atomic<bool> isWatching{false};
  std::atomic<int64_t> eventsHandled{0};
  std::atomic<int64_t> lastEventNanos{0};  // 0 before the first event
  std::atomic<int64_t> repairs{0};
  std::atomic<int> scans{0};  // scans between BeginScan and EndScan

  // The event tasks: one per start, ended by its run's stop (a stopped start's task may still
  // finish the event in hand); each Spawn joins those that have ended. Declared last, so that
  // it is stopped before the fields a task uses go.
  base::TaskGroup tasks;
};

namespace {

// True when path is own or a file beside it whose name begins with own's name.
bool matchesOwnFile(std::string_view path, std::string_view own) {
  if (own.empty() || !base::HasPrefix(path, own)) return false;
  return path.find('/', own.size()) == std::string_view::npos;
}

}  // namespace

bool OwnFile::Matches(std::string_view path) const {
  return matchesOwnFile(path, clean) || (real != clean && matchesOwnFile(path, real));
}

Watcher::Watcher(Index& index) : state_(std::make_unique<State>()), index_(index) {
  state_->run = std::make_shared<WatcherRun>();
}

Watcher::~Watcher() {
  std::lock_guard lock(state_->mu);
  stopLocked();
  // A task may still be finishing the event in hand; it uses this watcher, so wait for it.
  state_->tasks.Stop();
}

std::string Watcher::taskRoot() const {
  std::lock_guard lock(state_->cfgMu);
  return state_->root;
}

base::Error Watcher::Start(const std::string& path) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  stopLocked();
  s.watchedPath = base::CleanPath(path);
  std::shared_ptr<const OwnFile> own;
  {
    std::lock_guard cfg(s.cfgMu);
    s.root = s.watchedPath;
    own = s.ownFile;
  }
  auto run = std::make_shared<WatcherRun>();
  s.run = run;

  // The stream talks to this start's queue only: a stopped stream's last events, if any, reach
  // a queue nobody handles any more.
  EventStreamOptions o = s.streamOptions;
  auto observe = std::move(o.callback);  // tests look at events on their way in
  o.callback = [run, own, observe](const char* p, uint32_t flags) {
    if (observe) observe(p, flags);
    std::string_view path(p);
    if (own->Matches(path)) return;
    run->Put(std::string(path), flags);
  };
  o.lost = [run](const std::string& folder, const char* why) { run->Lost(folder, why); };
  o.ready = [run] { run->MarkReady(); };

  s.stream = start_fsevents(s.watchedPath.c_str(), o);
  if (!s.stream) return base::Error::New("invalid argument");
  s.isWatching = true;
  s.tasks.Spawn([this, run](std::stop_token) { processEvents(run); });
  return {};
}

void Watcher::Stop() {
  std::lock_guard lock(state_->mu);
  stopLocked();
}

void Watcher::stopLocked() {
  State& s = *state_;
  if (!s.isWatching) return;
  s.isWatching = false;
  if (s.stream) stop_fsevents(std::move(s.stream));
  s.run->Stop();
}

WatcherStats Watcher::Stats() const {
  WatcherStats out;
  {
    std::lock_guard lock(state_->mu);
    out.watchedPath = state_->watchedPath;
    if (state_->stream) {
      out.catchingUp = state_->stream->Info().settingUp || state_->run->walks.load() > 0;
    }
  }
  out.isWatching = state_->isWatching.load();
  out.eventsHandled = state_->eventsHandled.load();
  out.repairs = state_->repairs.load();
  int64_t ns = state_->lastEventNanos.load();
  if (ns != 0) {
    out.lastEventTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  }
  return out;
}

bool Watcher::WaitReady(std::chrono::milliseconds timeout) const { return WaitReady(timeout, {}); }

bool Watcher::WaitReady(std::chrono::milliseconds timeout, std::stop_token stop) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<WatcherRun> run;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->stream) return false;
      run = state_->run;
    }
    std::unique_lock lock(run->mu);
    run->readyCv.wait_until(lock, stop, end, [&] { return run->ready || run->stopped; });
    if (run->ready && !run->stopped) return true;
    if (!run->stopped || stop.stop_requested()) return false;  // out of time, or given up
    // That start was replaced or stopped: wait for the current one, if any.
  }
}

void Watcher::SetOwnFile(const std::string& path) {
  std::lock_guard lock(state_->cfgMu);
  OwnFile own;
  if (!path.empty()) {
    // Events name paths as the root is spelt (inotify) or as the kernel resolves them
    // (fanotify): both spellings of the file's folder count.
    own.clean = base::CleanPath(path);
    own.real = own.clean;
    if (char* dir = ::realpath(base::DirName(own.clean).c_str(), nullptr)) {
      own.real = base::JoinName(dir, base::BaseName(own.clean));
      std::free(dir);
    }
  }
  state_->ownFile = std::make_shared<const OwnFile>(std::move(own));
}

void Watcher::BeginScan() { state_->scans.fetch_add(1); }

void Watcher::EndScan() {
  std::shared_ptr<WatcherRun> run;
  {
    std::lock_guard lock(state_->mu);
    run = state_->run;
  }
  state_->scans.fetch_sub(1);
  run->Replay();
}

void Watcher::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(state_->cfgMu);
  state_->log = log ? std::move(log) : std::function<void(const std::string&)>(base::ConsoleLine);
}

void Watcher::processEvents(const std::shared_ptr<WatcherRun>& run) {
  for (;;) {
    fseventItem item;
    {
      std::unique_lock lock(run->mu);
      run->busy = false;
      if (run->items.empty()) run->idleCv.notify_all();
      run->cv.wait(lock, [&] { return run->stopped || (!run->held && !run->items.empty()); });
      if (run->stopped) return;  // events still queued are abandoned
      item = std::move(run->items.front());
      run->items.pop_front();
      if (item.kind == fseventItem::Kind::Event) --run->events;
      run->busy = true;
    }
    switch (item.kind) {
      case fseventItem::Kind::Event:
        state_->lastEventNanos.store(nowNanos());
        state_->eventsHandled.fetch_add(1);
        if (state_->scans.load() > 0 && !run->touchedOverflow) {
          if (run->touched.size() < kMaxTouchedDuringScan) {
            run->touched[item.path] |= item.flags;
          } else {
            run->touchedOverflow = true;
            run->touched.clear();
          }
        }
        handleItem(item.path, item.flags & kEventIsDir);
        break;
      case fseventItem::Kind::Repair: {
        std::vector<std::string> folders;
        bool all;
        std::string why;
        {
          std::lock_guard lock(run->mu);
          folders.swap(run->lost);
          run->lostSet.clear();
          all = std::exchange(run->lostAll, false);
          why = std::move(run->lostWhy);
          run->lostWhy.clear();
          run->repairQueued = false;
        }
        if (all) folders = {taskRoot()};
        repair(std::move(folders), why.c_str());
        break;
      }
      case fseventItem::Kind::Replay: {
        if (run->touchedOverflow) {
          run->touchedOverflow = false;
          repair({taskRoot()}, "many changes during a scan");
          break;
        }
        // Each path changed while the scan ran: what is on disk now wins over what the scan read.
        absl::flat_hash_map<std::string, uint32_t> touched;
        touched.swap(run->touched);
        std::vector<std::pair<std::string, uint32_t>> paths(touched.begin(), touched.end());
        std::sort(paths.begin(), paths.end());
        for (const auto& [p, flags] : paths) handleItem(p, flags & kEventIsDir);
        break;
      }
    }
    if (item.kind != fseventItem::Kind::Event || (item.flags & kEventIsDir)) run->walks.fetch_sub(1);
  }
}

void Watcher::handleItem(const std::string& path, bool maybeDir) {
  struct statx st;
  if (base::StatxPath(path, STATX_TYPE, st) != 0) {
    // ENOTDIR: a folder above the path was replaced by a file, so the path is gone as well.
    if (errno != ENOENT && errno != ENOTDIR) return;
    RecordPtr old = index_.Get(path);
    if (old) index_.Remove(path);
    // Only a folder has records below it: the record says which, else the event does.
    if (old ? old->IsDir() : maybeDir) index_.RemovePrefix(path);
    if (const auto& content = index_.Content()) content->RemoveFile(path);
    return;
  }
  bool isDir = S_ISDIR(st.stx_mode);
  auto rec = ExtractRecord(path);
  if (rec.ok()) {
    // A record equal to the stored one changes nothing (and leaves the cache file current).
    RecordPtr old = index_.Get(path);
    if (!old || !sameRecord(*old, *rec.value)) index_.AddOrUpdate(std::move(rec.value));
    // A folder replaced by a file leaves nothing below it.
    if (old && old->IsDir() && !isDir) index_.RemovePrefix(path);
    if (!isDir) {
      if (const auto& content = index_.Content()) content->IndexFile(path);
    }
  }
  if (!isDir || base::HasSuffix(path, ".app")) return;
  // The folder's subtree made equal to the disk: a folder moved in (a swap of two folders, say)
  // may hold records of entries that are no longer there.
  syncSubtree(path);
}

// The walk below one folder, shared by the subtree walk of an event and the repair: the same
// order and skip rules as the scanner's walk, plus the watcher's own system-path rules. Each
// folder is listed through a handle and its entries' status read relative to it; the entries go
// to the index folder by folder (Index::SyncFolders), about kWalkBatch at a time, so the index
// below the walked folder ends equal to the disk, removals included, and the walk never holds
// more than a batch of compact entries.
struct Watcher::Walk {
  Watcher& w;
  OwnFile own;
  const WalkRules rules;
  std::shared_ptr<ContentIndexer> content;  // fed when enabled
  SubtreeChanges changes;

  // The batch being filled, and the text its names point into.
  std::vector<Index::FolderEntries> batch;
  std::deque<std::string> names;
  size_t entries = 0;
  std::vector<std::string> removed, stored;

  Walk(Watcher& watcher, const std::string& folder) : w(watcher), rules(WalkRules::ForWatcher(folder)) {
    {
      std::lock_guard lock(w.state_->cfgMu);
      own = *w.state_->ownFile;
    }
    const auto& c = w.index_.Content();
    if (c && c->IsEnabled()) content = c;
  }

  void handOver() {
    if (batch.empty()) return;
    SubtreeChanges ch = w.index_.SyncFolders(batch, &removed, content ? &stored : nullptr);
    changes.added += ch.added;
    changes.changed += ch.changed;
    changes.removed += ch.removed;
    batch.clear();
    names.clear();
    entries = 0;
    if (const auto& c = w.index_.Content()) {
      for (const std::string& p : removed) c->RemoveFile(p);
    }
    removed.clear();
    if (content) {
      for (const std::string& f : stored) content->IndexFile(f);
    }
    stored.clear();
  }

  // Walks below folder (depth first, names in byte order, links not followed).
  void run(const std::string& folder) {
    // The walk's own folder may be a link to one (a root given that way); the others are not.
    WalkTree(folder, {.followRootLink = true}, [this](WalkFolder& f) { return visit(f); });
    handOver();
  }

  // One folder's entries, as the group that makes the index's entries of the folder equal to them.
  bool visit(WalkFolder& f) {
    if (f.Fd() < 0) {
      // Gone, no longer a folder, or not readable: nothing below it is known. Any other failure
      // (out of descriptors, say) leaves the index as it is.
      const int err = f.Error();
      if (err != ENOENT && err != ENOTDIR && err != EACCES && err != EPERM) return true;
    }
    Index::FolderEntries group{f.Path(), {}};
    group.children.reserve(f.Count());
    struct statx st;
    for (size_t i = 0; i < f.Count(); ++i) {
      const std::string& path = f.ChildPath(i);
      // The type the listing gives, or the status where it does not tell.
      const uint8_t type = f.Type(i);
      bool haveStatus = false, statusOk = false;
      bool listedDir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        haveStatus = true;
        statusOk = ReadEntryStatus(f.Fd(), f.CName(i), st) == 0;
        listedDir = statusOk && S_ISDIR(st.stx_mode);
      }
      // A walk of "/" itself (the root reported after lost events) leaves out what a
      // whole-volume scan leaves out: removable and network mounts would otherwise enter the
      // index through it.
      WalkRules::Verdict verdict = rules.Visit(path, f.Name(i), listedDir);
      if (verdict == WalkRules::Verdict::Skip) continue;
      const std::string& name = names.emplace_back(f.Name(i));
      if (own.Matches(path)) {
        // The own file stays as the index has it: its changes are not changes of the tree.
        group.children.push_back({.name = name, .keep = true});
        continue;
      }
      if (!haveStatus) statusOk = ReadEntryStatus(f.Fd(), f.CName(i), st) == 0;
      if (!statusOk) continue;  // gone since the listing
      const RecordFields fields = FieldsOf(st);
      if (fields.isDir != listedDir) {
        verdict = rules.Visit(path, name, fields.isDir);  // changed kind since the listing
        if (verdict == WalkRules::Verdict::Skip) continue;
      }
      group.children.push_back({name, fields.size, fields.created, fields.modified, fields.isDir, false});
      if (fields.isDir && verdict == WalkRules::Verdict::Walk) f.Enter(i);
    }
    entries += group.children.size() + 1;
    batch.push_back(std::move(group));
    if (entries >= kWalkBatch) handOver();
    return true;
  }
};

SubtreeChanges Watcher::syncSubtree(const std::string& folder) {
  Walk walk(*this, folder);
  walk.run(folder);
  return walk.changes;
}

SubtreeChanges Watcher::repairFolder(const std::string& folder) {
  const auto& content = index_.Content();
  const bool feedContent = content && content->IsEnabled();
  SubtreeChanges out;
  std::vector<std::string> removed;
  struct statx st;
  if (base::StatxPath(folder, STATX_TYPE, st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return out;
    if (index_.Get(folder)) {
      index_.Remove(folder);
      ++out.removed;
    }
    SubtreeChanges below = index_.ReplaceSubtree(folder, {}, content ? &removed : nullptr);
    out.removed += below.removed;
    if (content) content->RemoveFile(folder);
    for (const std::string& p : removed) content->RemoveFile(p);
    return out;
  }
  const bool isDir = S_ISDIR(st.stx_mode);
  if (auto rec = ExtractRecord(folder); rec.ok()) {
    RecordPtr old = index_.Get(folder);
    if (!old || !sameRecord(*old, *rec.value)) {
      index_.AddOrUpdate(rec.value);
      ++(old ? out.changed : out.added);
      if (feedContent && !isDir) content->IndexFile(folder);
    }
  }
  if (!isDir || base::HasSuffix(folder, ".app")) {
    // Nothing is kept below a file (a folder replaced by one) or inside a bundle.
    SubtreeChanges below = index_.ReplaceSubtree(folder, {}, content ? &removed : nullptr);
    out.removed += below.removed;
    for (const std::string& p : removed) content->RemoveFile(p);
    return out;
  }
  SubtreeChanges below = syncSubtree(folder);
  out.added += below.added;
  out.changed += below.changed;
  out.removed += below.removed;
  return out;
}

void Watcher::repair(std::vector<std::string> folders, const char* why) {
  if (folders.empty()) return;
  // A folder below another one on the list is covered by the walk of that one.
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> todo;
  for (std::string& f : folders) {
    if (!todo.empty() && base::IsUnder(f, todo.back())) continue;
    todo.push_back(std::move(f));
  }
  const auto t0 = std::chrono::steady_clock::now();
  SubtreeChanges sum;
  for (const std::string& f : todo) {
    SubtreeChanges c = repairFolder(f);
    sum.added += c.added;
    sum.changed += c.changed;
    sum.removed += c.removed;
  }
  state_->repairs.fetch_add(1);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string what = todo.size() == 1 ? todo[0] : std::to_string(todo.size()) + " folders (" + todo[0] + ", ...)";
  char line[256];
  std::snprintf(line, sizeof line, " after %s: %lld records added, %lld changed, %lld removed (%.2f s)", why,
                static_cast<long long>(sum.added), static_cast<long long>(sum.changed),
                static_cast<long long>(sum.removed), secs);
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(state_->cfgMu);
    log = state_->log;
  }
  log("Repaired the index below " + what + line);
}

std::unique_ptr<Watcher> NewWatcher(Index& index) { return std::make_unique<Watcher>(index); }

base::Error ScanWhileWatching(Scanner& scanner, Watcher& watcher, const std::string& root, bool clear,
                              std::chrono::milliseconds setUpWait) {
  watcher.WaitReady(setUpWait);
  watcher.BeginScan();
  base::Error err = scanner.Scan(root, clear);
  watcher.EndScan();
  return err;
}

// ---------------------------------------------------------------------------------------------
// What the tests' peer reaches.

namespace {
// The latest start's run, read under the watcher's mutex mu.
std::shared_ptr<WatcherRun> currentRun(std::mutex& mu, const std::shared_ptr<WatcherRun>& run) {
  std::lock_guard lock(mu);
  return run;
}
}  // namespace

void Watcher::testSetStreamOptions(EventStreamOptions options) {
  std::lock_guard lock(state_->mu);
  state_->streamOptions = std::move(options);
}

void Watcher::testHoldEvents(bool hold) {
  std::shared_ptr<WatcherRun> run = currentRun(state_->mu, state_->run);
  {
    std::lock_guard lock(run->mu);
    run->held = hold;
  }
  run->cv.notify_all();
}

void Watcher::testInject(const std::string& path) {
  currentRun(state_->mu, state_->run)->Put(path, 0);
}

size_t Watcher::testQueueLength() {
  std::shared_ptr<WatcherRun> run = currentRun(state_->mu, state_->run);
  std::lock_guard lock(run->mu);
  return run->events;
}

bool Watcher::testWaitIdle(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<WatcherRun> run = currentRun(state_->mu, state_->run);
  auto queueIdle = [&] { return run->stopped || (run->items.empty() && !run->busy); };
  for (;;) {
    {
      std::unique_lock lock(run->mu);
      if (!run->idleCv.wait_until(lock, end, queueIdle)) return false;
      if (run->stopped) return true;
    }
    // The stream sets up the folders made or moved in on its own thread and hands on what it
    // finds there: idle means that is done too, and nothing it handed on waits in the queue.
    const std::optional<EventStreamInfo> info = testStreamInfo();
    if (!info || !info->settingUp) {
      std::lock_guard lock(run->mu);
      if (queueIdle()) return true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int64_t Watcher::testDropped() {
  return currentRun(state_->mu, state_->run)->dropped.load();
}

size_t Watcher::testLiveTasks() {
  return state_->tasks.Running();
}

std::optional<EventStreamInfo> Watcher::testStreamInfo() {
  std::lock_guard lock(state_->mu);
  if (!state_->stream) return std::nullopt;
  return state_->stream->Info();
}

}  // namespace engine
