// StreamBase: the frame the inotify and fanotify streams share, private to them: the reader
// thread, its wake-up descriptor for stopping, the ready flag, the mount table it follows and the
// delivery of events (repeats within one read merged) to the callbacks. Not for other callers.
#pragma once

#include "engine/live/event_stream.h"
#include "engine/scan/walk_rules.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstddef>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/free_memory.h"
#include "base/log.h"
#include "base/mounts.h"
#include "base/paths.h"

namespace engine {

using base::UniqueFd;

static_assert(IN_ISDIR == kEventIsDir && FAN_ONDIR == kEventIsDir);

inline void defaultWarn(const std::string& line) { base::ConsoleLine(line); }

// The reader thread's common frame: a wake-up descriptor for stopping, the ready flag and the
// delivery of events to the callback.
class StreamBase : public EventStream {
 public:
  StreamBase(std::string root, const EventStreamOptions& o)
      : root_(std::move(root)),
        rules_(WalkRules::ForWatches(root_)),
        callback_(o.callback ? o.callback : [](const char*, uint32_t) {}),
        lost_(o.lost ? o.lost : [](const std::string&, const char*) {}),
        warn_(o.warn ? o.warn : std::function<void(const std::string&)>(defaultWarn)),
        readyCallback_(o.ready) {}

  bool WaitReady(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(readyMu_);
    return readyCv_.wait_for(lock, timeout, [&] { return ready_.load(); });
  }

 protected:
  bool initWake() {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_.valid();
  }
  void markReady() {
    {
      std::lock_guard lock(readyMu_);
      ready_ = true;
    }
    readyCv_.notify_all();
    if (readyCallback_) readyCallback_();
  }
  // Stops the reader thread and waits for it; called first by every destructor.
  void stopThread() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;
    thread_.join();
  }
  // Waits until fd is readable (true) or the stream is stopped (false). A change of the mount
  // table below the root, when followed, is handled meanwhile.
  bool waitReadable(int fd, const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mountTable_.get(), POLLPRI, 0}};
      int r = ::poll(fds, mountTable_.valid() ? 3 : 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (fds[2].revents & (POLLPRI | POLLERR)) {
        mountTableChanged();
        flush();
      }
      if (fds[0].revents & POLLIN) return true;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
    return false;
  }

  // Resolves the root's links (mount points are named without them); false when it is gone.
  bool resolveRoot() {
    char* real = ::realpath(root_.c_str(), nullptr);
    if (!real) return false;
    realRoot_ = real;
    std::free(real);
    return true;
  }
  // A path below the real root as the caller named the root.
  std::string shownPath(std::string path) const {
    if (realRoot_ == root_) return path;
    std::string rest = path.substr(realRoot_ == "/" ? 0 : realRoot_.size());
    path = root_ == "/" ? rest : root_ + rest;
    return path.empty() ? root_ : path;
  }
  // The mounts of table that a walk of the root enters: those strictly below it, but for the
  // kernel's pseudo file systems and what the whole-volume rules leave out.
  std::vector<base::MountEntry> mountsBelowRoot(const std::vector<base::MountEntry>& table) const {
    std::vector<base::MountEntry> out;
    for (const base::MountEntry& m : table) {
      if (m.mountPoint == realRoot_ || !base::IsUnder(m.mountPoint, realRoot_)) continue;
      if (base::IsPseudoFileSystem(m.fsType) || rules_.LeavesOutTree(m.mountPoint)) continue;
      out.push_back(m);
    }
    return out;
  }
  // Follows the mount table from now on: the mounts below the root in table are the known
  // ones, and a later mount or unmount below the root reaches mounted() or unmounted() on the
  // reader thread. resolveRoot() first; the descriptor is opened before table was read, so that
  // no change between the two is missed. Without the table to poll, nothing is followed.
  void followMounts(base::UniqueFd table, const std::vector<base::MountEntry>& entries) {
    mountTable_ = std::move(table);
    knownMounts_ = mountsBelowRoot(entries);
  }
  // A file system mounted at m.mountPoint (path: as the root names it) below the root, or one
  // unmounted from there; the stream watches what is there now and reports the folder, so that
  // the watcher makes the index equal to it.
  virtual void mounted(const base::MountEntry& m, const std::string& path) = 0;
  virtual void unmounted(const base::MountEntry& m, const std::string& path) = 0;
  // Events of one read are collected and handed on together. A path that comes again later in
  // the same read is handed on once, at its last place, with the flags of all its events: the
  // watcher looks at the path on disk when it handles it, which is after every one of those
  // events, so the earlier calls would only repeat the work (a new file alone brings a create,
  // a modify and a close-after-write).
  void deliver(std::string path, uint32_t flags) { batch_.push_back({std::move(path), flags}); }
  // Changes at or below folder may have gone unreported; told in order with the events.
  void reportLost(std::string folder, const char* why) {
    batch_.push_back({std::move(folder), 0, false, why});
  }
  // The table changed: the mounts gone below the root are told first (the deepest first), then
  // the new ones (each after the mounts above it). A mount is known by its ID and its mount
  // point, so a file system mounted again at the same place is both, and so is a mount moved
  // to another place (it keeps its ID).
  void mountTableChanged() {
    std::vector<base::MountEntry> now = mountsBelowRoot(base::ReadMountInfo());
    auto has = [](const std::vector<base::MountEntry>& list, const base::MountEntry& m) {
      return std::any_of(list.begin(), list.end(),
                         [&](const base::MountEntry& k) { return k.id == m.id && k.mountPoint == m.mountPoint; });
    };
    for (auto it = knownMounts_.rbegin(); it != knownMounts_.rend(); ++it) {
      if (!has(now, *it)) unmounted(*it, shownPath(it->mountPoint));
    }
    for (const base::MountEntry& m : now) {
      if (!has(knownMounts_, m)) mounted(m, shownPath(m.mountPoint));
    }
    knownMounts_ = std::move(now);
  }
  void flush() {
    eventsRead_.fetch_add(static_cast<int64_t>(read_), std::memory_order_relaxed);
    read_ = 0;
    std::lock_guard lock(deliverMu_);
    if (batch_.size() == 1 && !batch_[0].lost) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      callback_(batch_[0].path.c_str(), batch_[0].flags);
    } else if (!batch_.empty()) {
      last_.clear();
      for (size_t i = 0; i < batch_.size(); ++i) {
        if (batch_[i].lost) continue;
        auto [it, fresh] = last_.try_emplace(batch_[i].path, i);
        if (!fresh) {
          batch_[i].flags |= batch_[it->second].flags;
          batch_[it->second].skip = true;
          it->second = i;
        }
      }
      for (const auto& e : batch_) {
        if (e.skip) continue;
        if (e.lost) {
          lost_(e.path, e.lost);
          continue;
        }
        delivered_.fetch_add(1, std::memory_order_relaxed);
        callback_(e.path.c_str(), e.flags);
      }
    }
    batch_.clear();
  }

  const std::string root_;
  std::string realRoot_;  // root_ with its links resolved
  // What the stream leaves alone: for a whole-volume root, the scanner's exclusions for "/".
  const WalkRules rules_;
  std::function<void(const char*, uint32_t)> callback_;
  std::function<void(const std::string&, const char*)> lost_;
  std::function<void(const std::string&)> warn_;
  std::function<void()> readyCallback_;
  // Held while the callbacks run: a stream with a second thread of its own still calls them one
  // at a time.
  std::mutex deliverMu_;
  UniqueFd wake_;
  // The mount table, polled for changes, and the mounts below the root it held when last read
  // (reader thread only, once the stream runs).
  UniqueFd mountTable_;
  std::vector<base::MountEntry> knownMounts_;
  std::atomic<bool> ready_{false};
  mutable std::mutex readyMu_;
  mutable std::condition_variable readyCv_;
  std::atomic<int64_t> overflows_{0};
  std::atomic<int64_t> eventsRead_{0}, delivered_{0};
  size_t read_ = 0;  // events of the current read (reader thread only)
  struct Pending {
    std::string path;
    uint32_t flags;
    bool skip = false;
    const char* lost = nullptr;  // a loss report (why), not an event
  };
  std::vector<Pending> batch_;  // reader thread only
  absl::flat_hash_map<std::string_view, size_t> last_;
  std::jthread thread_;  // last member: stopped before the others go away
};

}  // namespace engine
