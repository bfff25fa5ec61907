#include "engine/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "engine/content.h"
#include "engine/event_stream.h"
#include "engine/folder_listing.h"
#include "engine/watcher_testing.h"
#include "engine/whole_volume.h"

namespace engine {

namespace {

constexpr size_t kQueueCapacity = 10000;

struct fseventItem {
  std::string path;
  uint32_t flags = 0;  // carried along, never read
};

}  // namespace

// One start's event queue and stop signal, shared by the watcher, that start's event task and
// the callback while it puts an event on the queue.
struct WatcherRun {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<fseventItem> items;  // at most kQueueCapacity
  bool stopped = false;           // the stop signal: given once, never taken back
  bool held = false;              // tests hold the task to fill the queue
  std::atomic<int64_t> dropped{0};

  // Puts an event on the queue without waiting; a full queue drops it.
  void Put(fseventItem item) {
    {
      std::lock_guard lock(mu);
      if (items.size() >= kQueueCapacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      items.push_back(std::move(item));
    }
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

namespace {

// The watcher whose queue receives the events, and that queue.
std::mutex activeWatcherMu;
Watcher* activeWatcher = nullptr;
std::shared_ptr<WatcherRun> activeQueue;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Paths the subtree walk never records: the macOS system volumes (plain byte prefixes, as the
// event stream of that platform reports them) and the Linux pseudo file systems.
bool skippedByWalk(std::string_view path) {
  if (base::HasPrefix(path, "/System/Volumes") || base::HasPrefix(path, "/Volumes")) return true;
  return base::IsUnder(path, "/proc") || base::IsUnder(path, "/sys") || base::IsUnder(path, "/dev") || base::IsUnder(path, "/run");
}

using Entry = FolderEntry;

// The entries of dir in ascending byte order.
std::vector<Entry> listSorted(const std::string& dir) {
  std::vector<Entry> out = ListFolder(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

struct Watcher::State {
  std::mutex mu;  // serialises Start and Stop; guards the fields up to `tasks`
  std::unique_ptr<EventStream> stream;
  std::string watchedPath;
  std::shared_ptr<WatcherRun> run;  // the latest start's queue and stop signal
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;  // event tasks not yet joined
  EventStreamOptions streamOptions;

  std::atomic<bool> isWatching{false};
  std::atomic<int64_t> eventsHandled{0};
  std::atomic<int64_t> lastEventNanos{0};  // 0 before the first event

  // Joins the tasks that have ended (mu held).
  void reapTasks(bool all) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Watcher::Watcher(Index& index) : state_(std::make_unique<State>()), index_(index) {
  state_->run = std::make_shared<WatcherRun>();
}

Watcher::~Watcher() {
  std::lock_guard lock(state_->mu);
  stopLocked();
  {
    std::lock_guard active(activeWatcherMu);
    if (activeWatcher == this) {
      activeWatcher = nullptr;
      activeQueue.reset();
    }
  }
  // A task may still be finishing the event in hand; it uses this watcher, so wait for it.
  state_->reapTasks(true);
}

base::Error Watcher::Start(const std::string& path) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  stopLocked();
  s.reapTasks(false);
  s.watchedPath = base::CleanPath(path);
  auto run = std::make_shared<WatcherRun>();
  s.run = run;
  {
    std::lock_guard active(activeWatcherMu);
    activeWatcher = this;
    activeQueue = run;
  }
  std::string copy = s.watchedPath;
  s.stream = start_fsevents(copy.c_str(), s.streamOptions);
  if (!s.stream) return base::Error::New("invalid argument");
  s.isWatching = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, run, done] {
    processEvents(run);
    done->store(true);
  });
  s.tasks.push_back({std::move(t), std::move(done)});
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
  {
    std::lock_guard active(activeWatcherMu);
    if (activeWatcher == this) {
      activeWatcher = nullptr;
      activeQueue.reset();
    }
  }
  if (s.stream) stop_fsevents(std::move(s.stream));
  s.run->Stop();
}

WatcherStats Watcher::Stats() const {
  WatcherStats out;
  {
    std::lock_guard lock(state_->mu);
    out.watchedPath = state_->watchedPath;
  }
  out.isWatching = state_->isWatching.load();
  out.eventsHandled = state_->eventsHandled.load();
  int64_t ns = state_->lastEventNanos.load();
  if (ns != 0) {
    out.lastEventTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  }
  return out;
}

void goFSEventCallback(const char* path, uint32_t flags) {
  if (path == nullptr) return;
  fseventItem item{std::string(path), flags};
  std::shared_ptr<WatcherRun> queue;
  {
    std::lock_guard lock(activeWatcherMu);
    if (activeWatcher) queue = activeQueue;
  }
  if (queue) queue->Put(std::move(item));
}

void Watcher::processEvents(const std::shared_ptr<WatcherRun>& run) {
  for (;;) {
    fseventItem item;
    {
      std::unique_lock lock(run->mu);
      run->cv.wait(lock, [&] { return run->stopped || (!run->held && !run->items.empty()); });
      if (run->stopped) return;  // events still queued are abandoned
      item = std::move(run->items.front());
      run->items.pop_front();
    }
    handleItem(item.path);
  }
}

void Watcher::handleItem(const std::string& path) {
  state_->lastEventNanos.store(nowNanos());
  state_->eventsHandled.fetch_add(1);

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR: a folder above the path was replaced by a file, so the path is gone as well.
    if (errno != ENOENT && errno != ENOTDIR) return;
    index_.Remove(path);
    index_.RemovePrefix(path);
    if (const auto& content = index_.Content()) content->RemoveFile(path);
    return;
  }
  bool isDir = S_ISDIR(st.st_mode);
  auto rec = ExtractRecord(path);
  if (rec.ok()) {
    index_.AddOrUpdate(std::move(rec.value));
    if (!isDir) {
      if (const auto& content = index_.Content()) content->IndexFile(path);
    }
  }
  if (!isDir || base::HasSuffix(path, ".app")) return;
  walkSubtree(path);
}

void Watcher::walkSubtree(const std::string& folder) {
  struct Frame {
    std::string dir;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  // A walk of "/" itself (the root reported after lost events) leaves out what a whole-volume
  // scan leaves out: removable and network mounts would otherwise enter the index through it.
  const bool wholeVolume = folder == "/";
  std::vector<Frame> stack;
  stack.push_back({folder, listSorted(folder), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.next++];
    std::string path = base::JoinName(top.dir, e.name);
    if (skippedByWalk(path) || (wholeVolume && IsSkippedOnWholeVolume(path))) continue;
    if (e.isDir && e.name == ".git") continue;
    auto rec = ExtractRecord(path);
    if (rec.ok()) index_.AddOrUpdate(std::move(rec.value));
    if (!e.isDir || base::HasSuffix(e.name, ".app")) continue;
    std::vector<Entry> children = listSorted(path);
    stack.push_back({std::move(path), std::move(children), 0});  // `top` is not used after this
  }
}

std::unique_ptr<Watcher> NewWatcher(Index& index) { return std::make_unique<Watcher>(index); }

// ---------------------------------------------------------------------------------------------
// Test access.

void WatcherTestPeer::SetStreamOptions(Watcher& w, EventStreamOptions options) {
  std::lock_guard lock(w.state_->mu);
  w.state_->streamOptions = std::move(options);
}

void WatcherTestPeer::HoldEvents(Watcher& w, bool hold) {
  std::shared_ptr<WatcherRun> run;
  {
    std::lock_guard lock(w.state_->mu);
    run = w.state_->run;
  }
  {
    std::lock_guard lock(run->mu);
    run->held = hold;
  }
  run->cv.notify_all();
}

size_t WatcherTestPeer::QueueLength(Watcher& w) {
  std::shared_ptr<WatcherRun> run;
  {
    std::lock_guard lock(w.state_->mu);
    run = w.state_->run;
  }
  std::lock_guard lock(run->mu);
  return run->items.size();
}

int64_t WatcherTestPeer::Dropped(Watcher& w) {
  std::lock_guard lock(w.state_->mu);
  return w.state_->run->dropped.load();
}

size_t WatcherTestPeer::LiveTasks(Watcher& w) {
  std::lock_guard lock(w.state_->mu);
  size_t n = 0;
  for (const auto& t : w.state_->tasks) n += t.done->load() ? 0 : 1;
  return n;
}

std::optional<EventStreamInfo> WatcherTestPeer::StreamInfo(Watcher& w) {
  std::lock_guard lock(w.state_->mu);
  if (!w.state_->stream) return std::nullopt;
  return w.state_->stream->Info();
}

bool WatcherTestPeer::WaitStreamReady(Watcher& w, std::chrono::milliseconds timeout) {
  std::lock_guard lock(w.state_->mu);
  return w.state_->stream && w.state_->stream->WaitReady(timeout);
}

}  // namespace engine
