#include "engine/live/inotify_stream.h"

#include <dirent.h>

#include <array>

#include "engine/live/stream_base.h"
#include "engine/live/watched_folders.h"
#include "engine/scan/tree_walk.h"

namespace engine {
namespace {

constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

int64_t readMaxUserWatches() {
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  int64_t n = 0;
  if (f >> n && n > 0) return n;
  return 8192;  // the kernel's historical default
}

class InotifyStream final : public StreamBase {
 public:
  InotifyStream(std::string root, const EventStreamOptions& o) : StreamBase(std::move(root), o) {
    limit_ = o.maxUserWatches > 0 ? o.maxUserWatches : readMaxUserWatches();
    cap_ = limit_ / 2;
    cpuShare_ = o.unwatchedCpuShare;
    maxReads_ = o.unwatchedReadsPerSecond;
  }
  ~InotifyStream() override {
    {
      // A look waiting for a mark the reader will not read any more gives up.
      std::lock_guard lock(mapMu_);
      closing_.store(true);
    }
    appliedCv_.notify_all();
    stopThread();
    for (std::jthread* t : {&setup_, &checker_}) {
      if (!t->joinable()) continue;
      t->request_stop();
      t->join();
    }
  }

  // Opens the instance and watches the root itself; false when the path cannot be watched.
  bool Open() {
    if (cap_ < 1) return false;
    fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.valid() || !initWake()) return false;
    int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kInotifyMask);
    if (wd < 0) return false;
    setWatch(wd, root_);
    openMarks();
    if (char* real = ::realpath(root_.c_str(), nullptr)) {
      realRoot_ = real;
      std::free(real);
    } else {
      realRoot_ = root_;
    }
    struct stat st;
    rootIsDir_ = ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (rootIsDir_) {
      UniqueFd table = base::OpenMountInfoForPoll();
      if (table.valid() && resolveRoot()) followMounts(std::move(table), base::ReadMountInfo());
    }
    setup_ = std::jthread([this](std::stop_token st) { setUpWatches(st); });
    checker_ = std::jthread([this](std::stop_token st) { checkUnwatched(st); });
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    return true;
  }

  EventStreamInfo Info() const override {
    return {.fanotify = false,
            .ready = ready_.load(),
            .watches = watches_.load(),
            .unwatched = unwatchedCount_.load(),
            .settingUp = !ready_.load() || pendingSetUp_.load() > 0,
            .unwatchedFolderRound = roundMs_[0].load() / 1000.0,
            .unwatchedEntryRound = roundMs_[1].load() / 1000.0,
            .overflows = overflows_.load(),
            .eventsRead = eventsRead_.load(),
            .delivered = delivered_.load()};
  }

 private:
  // A folder seen leaving its place: the matching arrival (same cookie) renames its watches,
  // otherwise they go at the end of the read.
  struct MovedFolder {
    uint32_t cookie;
    std::string path;
    std::vector<int> wds;  // its watches and those below it when it left
    uint64_t seq;          // its place in the order the folder renames were read (renameSeq_)
    uint64_t applied;      // the renames applied to the tables when it left (applied_)
  };

  // What a folder's status says of its entries: its modification time, which any entry made,
  // removed or renamed in it changes.
  using Stamp = WatchedFolders::Stamp;
  static Stamp stampOf(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

  // Work for the set-up thread: walking a tree to watch it takes as long as the tree is big, so
  // the reader hands it over and goes on reading. The event that asked for it is handed on once
  // the watches are set, so the watcher's walk of the folder cannot miss a later change.
  struct SetUp {
    enum class Kind { Folder, Readable, Overflow } kind;
    std::string path;
    uint32_t flags = 0;
    uint64_t seq = 0;  // the folder renames applied to the tables when path was known (applied_)
    // Renames (by their reading place) of folders that had left path, the name this job's folder
    // took, before the reader saw their arrival: they concern the folder that had the name, not
    // this one.
    std::vector<uint64_t> shown = {};
  };
  // A folder rename applied to the tables: set-up work that knew a path below `from` before it
  // finds the folder below `to` (an empty `to`: moved out of the tree). Notes are kept in the
  // order they were applied, which is the order of the renames' second halves; `from` is the
  // folder's path just before, so that a rename of a folder above it applied between the two
  // halves is taken into account.
  struct RenameNote {
    uint64_t seq;      // its place in that order (applied_ once applied)
    uint64_t readSeq;  // its first half's place in the order of reading (renameSeq_)
    std::string from, to;
  };
  // A folder the set-up found missing where its path said: a rename not read yet may have taken
  // it elsewhere, and the reader looks for it there once it reads the rename.
  struct Missing {
    std::string path;
    uint64_t drains;  // drains_ when it was found missing
  };

  void run(std::stop_token st) {
    alignas(inotify_event) char buf[64 * 1024];
    while (waitReadable(fd_.get(), st)) {
      for (;;) {
        ssize_t n;
        {
          // Read and applied under the one lock: whoever holds it and finds the kernel's queue
          // empty knows the watch tables are the disk as it is now (see placeLocked).
          std::lock_guard map(mapMu_);
          n = ::read(fd_.get(), buf, sizeof buf);
          if (n > 0) handleBufferLocked(buf, static_cast<size_t>(n));
        }
        appliedCv_.notify_all();
        if (n <= 0) break;
        flush();
        if (st.stop_requested()) return;
      }
      drained();
    }
  }

  // Where the folder open as fd is now, as the watch tables name paths. The kernel gives the
  // folder's path at the moment it is asked (/proc/self/fd); the tables name paths as of the
  // events applied so far. The two agree when no event waits to be read (the reader is held off
  // by mapMu_). Otherwise the question is bracketed by two marks in the event queue (see
  // bracketLocked): when no folder rename was read between them, the kernel's answer shows every
  // rename read before the first mark, and it is brought up to the renames applied since.
  // Failing both (a rename between the marks each time, marks lost to an overflow, or a path
  // longer than PATH_MAX), gives guess, the path it was opened by brought up to the renames read;
  // such a filing is checked later (checkPlaced). False when the folder is gone or out of the
  // tree. lock holds mapMu_.
  bool placeLocked(std::unique_lock<std::mutex>& lock, int fd, std::string& guess, uint64_t& seq) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string now;
    if (!kernelPath(link, now)) return translateLocked(guess, seq);
    if (queuedNone()) return fromKernelPath(std::move(now), applied_, guess, seq);
    for (int attempt = 0; attempt < kBracketTries; ++attempt) {
      uint64_t at = 0;
      std::vector<uint64_t> shown;
      const Bracket b = bracketLocked(lock, [&] { return kernelPath(link, now); }, at, shown);
      if (b == Bracket::Unavailable) break;
      if (b == Bracket::Held) {
        if (!fromKernelPath(std::move(now), at, guess, seq)) return false;
        return translateLocked(guess, seq, shown);
      }
    }
    return translateLocked(guess, seq);
  }

  // The kernel's path for a descriptor link, into out; false when it cannot be read whole.
  static bool kernelPath(const char* link, std::string& out) {
    char target[PATH_MAX];
    const ssize_t len = ::readlink(link, target, sizeof target);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof target) return false;
    out.assign(target, static_cast<size_t>(len));
    return true;
  }

  // The kernel's path now, true as of the renames applied when applied_ was at: into path and
  // seq, named as the caller named the root. False when it is deleted or out of the tree.
  bool fromKernelPath(std::string now, uint64_t at, std::string& path, uint64_t& seq) const {
    if (base::HasSuffix(now, " (deleted)")) return false;
    if (!base::IsUnder(now, realRoot_)) return false;
    if (realRoot_ != root_) {
      // Named as the caller named the root ("." included).
      const std::string rest =
          realRoot_ == "/" ? now.substr(1) : now.size() > realRoot_.size() ? now.substr(realRoot_.size() + 1) : "";
      now = rest.empty() ? root_ : base::JoinName(root_, rest);
    }
    path = std::move(now);
    seq = at;
    return true;
  }

  // Marks in the event queue. Each mark is a write to one of two private pipes that the stream
  // watches, alternately (the kernel merges an event with an identical one queued just
  // before it); the reader counts them in the order they were written, and notes for each the
  // folder renames read and applied before it. A look at the disk made between two marks, when
  // no folder rename was read between the two, shows every rename read before the first: those
  // applied by then, and those whose second half was still to come.
  enum class Bracket { Held, Moved, Unavailable };
  static constexpr int kBracketTries = 4;
  static constexpr size_t kMarkRing = 256;

  // Makes the marks' pipes and watches; without them every look outside a quiet moment is a
  // guess checked later. Before the reader starts.
  void openMarks() {
    for (int i = 0; i < 2; ++i) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
      markPipes_[i][0] = UniqueFd(ends[0]);
      markPipes_[i][1] = UniqueFd(ends[1]);
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", ends[1]);
      const int wd = ::inotify_add_watch(fd_.get(), self, IN_MODIFY);
      if (wd < 0) return;
      markWds_[i] = wd;
    }
    marksOn_ = true;
  }

  // Queues mark number marksWritten_ (a byte written to its pipe, and read back so that the
  // pipe never fills); false when it could not be written. mapMu_ held.
  bool writeMarkLocked() {
    const UniqueFd* ends = markPipes_[marksWritten_ % 2];
    char byte = 0;
    if (::write(ends[1].get(), &byte, 1) != 1) return false;
    ssize_t n = ::read(ends[0].get(), &byte, 1);
    (void)n;
    ++marksWritten_;
    return true;
  }

  // One mark read by the reader (the event's wd is a mark's). mapMu_ held.
  void markReadLocked() {
    const size_t i = marksRead_ % kMarkRing;
    seqAtMark_[i] = renameSeq_.load();
    appliedAtMark_[i] = applied_;
    pendingAtMark_[i].clear();
    for (const MovedFolder& m : movedFrom_) pendingAtMark_[i].push_back(m.seq);
    ++marksRead_;
  }

  // Runs look between two marks, then waits (mapMu_ released meanwhile) until the reader has read
  // the second. Held, with at set to the renames applied up to the first mark and shown to those
  // read but not yet applied then (by their reading place), when no folder rename was read
  // between them; Moved when one was, or a wait ran long; Unavailable when marks
  // cannot be used now (none, an overflow lost some and events are still queued, look failed,
  // the stream stops). lock holds mapMu_.
  template <typename Look>
  Bracket bracketLocked(std::unique_lock<std::mutex>& lock, Look look, uint64_t& at, std::vector<uint64_t>& shown) {
    if (!marksOn_ || closing_.load()) return Bracket::Unavailable;
    if (marksLost_) {
      // Marks written before an overflow may never be read: counting starts again once none is
      // left in the queue.
      if (!queuedNone()) return Bracket::Unavailable;
      marksRead_ = marksWritten_;
      marksLost_ = false;
      ++markEpoch_;
    }
    const uint64_t epoch = markEpoch_;
    const uint64_t first = marksWritten_;
    if (!writeMarkLocked()) return Bracket::Unavailable;
    const bool looked = look();
    const uint64_t second = marksWritten_;
    if (!writeMarkLocked()) return Bracket::Unavailable;
    if (!looked) return Bracket::Unavailable;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (marksRead_ <= second) {
      if (closing_.load() || markEpoch_ != epoch || marksLost_) return Bracket::Unavailable;
      if (appliedCv_.wait_until(lock, deadline) == std::cv_status::timeout && marksRead_ <= second) {
        return Bracket::Moved;
      }
    }
    if (markEpoch_ != epoch || marksRead_ - first > kMarkRing) return Bracket::Moved;
    if (seqAtMark_[second % kMarkRing] != seqAtMark_[first % kMarkRing]) return Bracket::Moved;
    at = appliedAtMark_[first % kMarkRing];
    shown = pendingAtMark_[first % kMarkRing];
    return Bracket::Held;
  }

  // A watch just filed, with its folder's inode: checked later (checkPlaced). mapMu_ held.
  void notePlacedLocked(int wd, uint64_t ino) {
    placed_.push_back({wd, ino, std::chrono::steady_clock::now()});
    placedCount_.store(static_cast<int64_t>(placed_.size()));
  }
  void notePlacedLocked(int wd, int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) notePlacedLocked(wd, st.st_ino);
  }

  // The watches filed at least kCheckPlacedAfter ago, once every event queued by now is
  // applied: the folder at each one's path must be its folder. A rename whose folder had moved
  // before the kernel queued its event (a filing that looked at the disk in that moment) is
  // applied to it a second time; such a watch is found here, and the folder that holds its path
  // is walked again, which files the watches below it where their folders are and has the
  // watcher compare that folder with the disk. Set-up thread only.
  void checkPlaced() {
    if (placedCount_.load() == 0) return;
    std::vector<std::string> again;
    {
      std::lock_guard lock(mapMu_);
      if (!queuedNone()) return;  // tried again after the next job or wait
      const auto now = std::chrono::steady_clock::now();
      std::string path;
      // At most a thousand status reads while the reader waits for the lock; the rest next time.
      int reads = 0;
      std::erase_if(placed_, [&](const Placed& p) {
        if (now - p.at < kCheckPlacedAfter || reads >= 1000) return false;
        if (!folders_.PathOf(p.wd, path)) return true;
        struct statx sx;
        ++reads;
        if (base::StatxPath(path, STATX_INO, sx) == 0 && sx.stx_ino == p.ino) return true;
        std::string parent = path == root_ ? root_ : base::DirName(path);
        if (std::find(again.begin(), again.end(), parent) == again.end()) again.push_back(std::move(parent));
        return true;
      });
      placedCount_.store(static_cast<int64_t>(placed_.size()));
      for (std::string& dir : again) queueSetUp({SetUp::Kind::Folder, std::move(dir), IN_CREATE | IN_ISDIR, applied_});
    }
  }

  // True when the kernel holds no event for the reader.
  bool queuedNone() const {
    int queued = 0;
    return ::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0;
  }
  // Waits for the reader to apply its next read, at most 20 ms and what is left of wait (which
  // it spends); false when nothing is left. lock holds mapMu_.
  bool awaitOnce(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds& wait) {
    if (wait.count() <= 0) return false;
    const auto t0 = std::chrono::steady_clock::now();
    appliedCv_.wait_for(lock, std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(20)));
    wait -= std::chrono::steady_clock::now() - t0;
    return true;
  }
  // Waits until every event the kernel has queued is applied, within what is left of wait.
  void awaitAppliedLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds& wait) {
    while (!queuedNone() && awaitOnce(lock, wait)) {
    }
  }

  // The kernel's queue was found empty. A folder found missing before the previous drain was
  // not moved by a rename the reader has yet to read: every event from before then has been read.
  void drained() {
    std::lock_guard lock(mapMu_);
    ++drains_;
    std::erase_if(missing_, [&](const Missing& m) { return m.drains + 2 <= drains_; });
  }

  // Hands job to the set-up thread, after the events read before it: those are delivered
  // first, so that the job's own event keeps its place after them.
  void setUpLater(SetUp job) {
    job.seq = applied_;
    for (const MovedFolder& m : movedFrom_) {
      if (m.path == job.path) job.shown.push_back(m.seq);
    }
    flush();
    queueSetUp(std::move(job));
  }
  // Hands job (its seq set) to the set-up thread; counted as pending until it is done.
  void queueSetUp(SetUp job) {
    pendingSetUp_.fetch_add(1);
    {
      std::lock_guard lock(setupMu_);
      setupQueue_.push_back(std::move(job));
    }
    setupCv_.notify_one();
  }

  // The set-up thread: the whole tree first (then the stream is ready), then each folder the
  // reader hands over.
  void setUpWatches(std::stop_token st) {
    if (rootIsDir_) {
      std::string root = root_;
      watchTree(root, 0, st, /*rootAdded=*/true);
      // The walk's listings and pending paths are freed by now; glibc keeps freed memory
      // unless asked to give it back.
      base::GiveBackFreeMemory();
    }
    markReady();
    for (;;) {
      SetUp job;
      uint64_t oldest = UINT64_MAX;  // the oldest path any set-up work knows: a queued job's,
      {                              // or, for jobs to come, the renames applied by now
        std::unique_lock lock(setupMu_);
        for (const SetUp& j : setupQueue_) oldest = std::min(oldest, j.seq);
      }
      {
        std::lock_guard map(mapMu_);
        oldest = std::min(oldest, applied_);
        while (!renames_.empty() && renames_.front().seq <= oldest) renames_.pop_front();
      }
      {
        std::unique_lock lock(setupMu_);
        if (placedCount_.load() > 0) {
          // Watches filed lately are checked once the events of that moment are applied.
          if (!setupCv_.wait_for(lock, st, kCheckPlacedAfter, [&] { return !setupQueue_.empty(); })) {
            if (st.stop_requested()) return;
            lock.unlock();
            checkPlaced();
            continue;
          }
        } else if (!setupCv_.wait(lock, st, [&] { return !setupQueue_.empty(); })) {
          return;
        }
        job = std::move(setupQueue_.front());
        setupQueue_.pop_front();
      }
      checkPlaced();
      switch (job.kind) {
        case SetUp::Kind::Folder: {
          // Folders of it left without a watch (the limit is reached) change unseen: the watcher
          // compares the folder with the disk now, which is all that can be done for them. The
          // event is handed on under the folder's path now: it may have been renamed meanwhile.
          const int64_t missed = watchTree(job.path, job.seq, st, false, job.shown);
          handOn(job.path, job.flags, missed > 0 ? "a folder could not be watched" : nullptr);
          break;
        }
        case SetUp::Kind::Readable: {
          // A folder without a watch changed its permissions: when it has become readable, it is
          // watched from now on and compared with the disk.
          watchTree(job.path, job.seq, st, false, job.shown);
          bool watched;
          {
            std::lock_guard lock(mapMu_);
            watched = watchedLocked(job.path);
          }
          handOn(job.path, job.flags, watched ? "a folder became readable" : nullptr);
          break;
        }
        case SetUp::Kind::Overflow: {
          // Events were lost: make sure every folder is watched again, then report the root, so
          // the watcher compares the whole tree with the disk.
          std::string root = root_;
          if (rootIsDir_) watchTree(root, job.seq, st, true);
          handOn(root_, 0, "the kernel's event queue overflowed");
          break;
        }
      }
      pendingSetUp_.fetch_sub(1);
      if (st.stop_requested()) return;
    }
  }

  // The rolling look at the folders without a watch, on a thread of its own, so that neither
  // the set-up work (however much is queued) nor the reader holds it up. Two kinds of turn take
  // turns: one reads the next folders' own status (an entry made, removed or renamed changes its
  // modification time), the other reads the next folders' entries (a file written in place
  // changes only its own status). An entry change is the common case and a status read is cheap,
  // so the status turns get enough of the processor share to go round every folder in
  // kFolderRound (see folderShare); the entry turns get the rest. After each turn the thread
  // rests long enough to keep to its share of a processor and to its reads a second, so that a
  // disk with many such folders costs lag, not processor time.
  void checkUnwatched(std::stop_token st) {
    if (maxReads_ <= 0 || cpuShare_ <= 0) return;
    // A turn ends after this much processor time, or this many status reads.
    constexpr double kTurnCpu = 0.001;
    constexpr int64_t kTurnReads = 4096;
    struct Cursor {
      size_t at = 0;
      std::chrono::steady_clock::time_point since{};
    } cursors[2];
    // Each kind's processor time divided by its share, less the other's: the kind behind goes
    // next, so each gets its share whatever the split was before.
    double ahead[2] = {0, 0};
    // The processor time one look of each kind takes, on average, for the split; a first guess
    // until turns have measured it.
    double perLook[2] = {2e-6, 2e-5};
    Batch batch;
    ParentFolders parents;
    // The thread's processor time counted so far: each turn is charged with what the thread
    // took since the last one ended, its waking up included, so that it keeps to its share.
    double counted = threadCpuSeconds();
    for (;;) {
      {
        std::unique_lock lock(checkMu_);
        if (!checkCv_.wait(lock, st, [&] { return unwatchedCount_.load() > 0; })) return;
      }
      const double folderPart = folderShare(static_cast<double>(unwatchedCount_.load()) * perLook[0]);
      const double shares[2] = {folderPart, cpuShare_ - folderPart};
      const bool entries = ahead[1] < ahead[0];
      const auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = threadCpuSeconds();
      Cursor& c = cursors[entries];
      int64_t reads = 0, looks = 0;
      while (reads < kTurnReads && threadCpuSeconds() - cpu0 < kTurnCpu && !st.stop_requested()) {
        {
          // The next folders of the list, few when their entries are read.
          std::lock_guard lock(mapMu_);
          const size_t n = folders_.unwatched();
          if (n == 0) break;
          batch.clear(folders_.Generation(), applied_);
          const size_t want = entries ? 4 : 64;
          while (batch.looks.size() < want) {
            if (c.at >= n) {
              if (!batch.looks.empty()) break;
              // A round ends: every folder that stayed on the list was looked at.
              const auto now = std::chrono::steady_clock::now();
              if (c.since != std::chrono::steady_clock::time_point{}) {
                roundMs_[entries].store(std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count());
              }
              c.since = now;
              c.at = 0;
            }
            if (c.since == std::chrono::steady_clock::time_point{}) c.since = std::chrono::steady_clock::now();
            batch.add(folders_, c.at++);
          }
        }
        reads += entries ? lookAtEntries(batch, parents) : lookAtStatus(batch, parents);
        looks += static_cast<int64_t>(batch.looks.size());
      }
      parents.clear();  // no folder is held open while the thread rests
      const double cpu1 = threadCpuSeconds();
      const double busy = cpu1 - counted;
      counted = cpu1;
      if (looks > 0) perLook[entries] = 0.75 * perLook[entries] + 0.25 * busy / static_cast<double>(looks);
      ahead[entries] += busy / shares[entries];
      const double behind = std::min(ahead[0], ahead[1]);
      ahead[0] -= behind;
      ahead[1] -= behind;
      // Rest: the turn's processor time is at most the share of the time it and the rest take,
      // and its reads at most the reads a second allowed.
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double rest = std::max(busy / cpuShare_, static_cast<double>(reads) / static_cast<double>(maxReads_)) - took;
      if (rest > 0) {
        std::unique_lock lock(checkMu_);
        checkCv_.wait_for(lock, st, std::chrono::duration<double>(rest), [] { return false; });
      }
      if (st.stop_requested()) return;
    }
  }

  // A status read: the item itself, never a link's target or an automount, and no round trip to
  // a network file system's server for fresh figures.
  static constexpr int kStatusFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

  // The time a round of the folders' own status should take at most: a change of an entry is
  // then seen within five seconds, with room for the watcher to read the folder. Any shorter
  // and the entry turns, which cost ten or more times as much a folder, get too little.
  static constexpr double kFolderRound = 4.0;

  // The part of the processor share that goes to the folders' own status, given the processor
  // time a round of them takes: enough for a round in kFolderRound, but at least a fifth of the
  // share and at most nineteen twentieths, so that the entries are still read in turn however many
  // folders there are.
  double folderShare(double roundCpu) const {
    return std::clamp(roundCpu / kFolderRound, cpuShare_ * 0.2, cpuShare_ * 0.95);
  }

  // The warning's words on the lag of a change in a folder without a watch, given how many
  // such folders there are and what reading their entries took in the walk (reads and processor
  // time), at the cost of each kind of look measured now (see lookCpu); when none could be
  // measured, a status look costs what a read of the walk took, an entry look what a folder did.
  std::string lagWords(int64_t folders, int64_t reads, double cpu) {
    if (maxReads_ <= 0 || cpuShare_ <= 0 || folders <= 0) return "";
    const double count = static_cast<double>(folders);
    auto [statusLook, entryLook] = lookCpu();
    if (statusLook <= 0 && reads > 0) statusLook = cpu / static_cast<double>(reads);
    if (entryLook <= 0) entryLook = cpu / count;
    const double folderCpu = count * statusLook, entryCpu = count * entryLook;
    const double part = folderShare(folderCpu);
    const double perSecond = static_cast<double>(maxReads_);
    const double folderLag = std::max(folderCpu / part, count / perSecond);
    const double entryLag = std::max(entryCpu / (cpuShare_ - part), (count + static_cast<double>(reads)) / perSecond);
    char words[160];
    std::snprintf(words, sizeof words,
                  "; they are looked at in turn: a change there is seen within about %.0f s, a file's "
                  "size or time within about %.0f s",
                  std::max(1.0, std::ceil(folderLag)), std::max(1.0, std::ceil(entryLag)));
    return words;
  }

  // The processor time a status look and an entry look take now, the handles on the folders
  // that hold them included: the rolling look's own steps over runs of folders side by side in
  // the list (as it reads them) spread over all of it, so that they are not all in the
  // processor's caches; the entries of the first folder of each run are read.
  std::pair<double, double> lookCpu() {
    constexpr size_t kRuns = 64, kRun = 16;
    Batch status, entries;
    {
      std::lock_guard lock(mapMu_);
      const size_t n = folders_.unwatched();
      if (n == 0) return {0, 0};
      status.clear(folders_.Generation(), applied_);
      entries.clear(folders_.Generation(), applied_);
      for (size_t r = 0; r < kRuns; ++r) {
        const size_t first = r * n / kRuns;
        for (size_t i = first, end = std::min(n, first + kRun); i < end; ++i) status.add(folders_, i);
        entries.add(folders_, first);
      }
    }
    ParentFolders parents;
    const double cpu0 = threadCpuSeconds();
    lookAtStatus(status, parents);
    const double cpu1 = threadCpuSeconds();
    parents.clear();
    lookAtEntries(entries, parents);
    const double cpu2 = threadCpuSeconds();
    parents.clear();
    return {status.looks.empty() ? 0 : (cpu1 - cpu0) / static_cast<double>(status.looks.size()),
            entries.looks.empty() ? 0 : (cpu2 - cpu1) / static_cast<double>(entries.looks.size())};
  }

  // The folders of one turn's step: each by the folder that holds it (WatchedFolders' number),
  // its own name and its stamp when last looked at, with the paths of the folders that hold
  // them, as the table had them when the step was taken.
  struct Look {
    uint32_t parent;
    uint32_t name;  // the place of its name, ended by a NUL, in Batch::names
    Stamp seen;
  };
  struct Batch {
    std::vector<Look> looks;
    std::string names;
    std::vector<std::pair<uint32_t, std::string>> parents;
    size_t parentCount = 0;  // parents in use; the strings of the others are kept for reuse
    uint64_t generation = 0, seq = 0;

    void clear(uint64_t gen, uint64_t renames) {
      looks.clear();
      names.clear();
      parentCount = 0;
      generation = gen;
      seq = renames;
    }
    // Adds the marked folder at place i of folders' list (mapMu_ held).
    void add(const WatchedFolders& folders, size_t i) {
      Look l;
      std::string_view name;
      if (!folders.UnwatchedNameAt(i, l.parent, name, l.seen)) return;
      l.name = static_cast<uint32_t>(names.size());
      names.append(name);
      names.push_back('\0');
      looks.push_back(l);
      if (l.parent == WatchedFolders::kNoFolder || parentPath(l.parent)) return;
      if (parentCount == parents.size()) parents.emplace_back();
      parents[parentCount].first = l.parent;
      folders.FolderPath(l.parent, parents[parentCount].second);
      ++parentCount;
    }
    const std::string* parentPath(uint32_t parent) const {
      for (size_t i = parentCount; i-- > 0;) {
        if (parents[i].first == parent) return &parents[i].second;
      }
      return nullptr;
    }
    const char* name(const Look& l) const { return names.data() + l.name; }
    // The look's folder's whole path.
    std::string path(const Look& l) const {
      const std::string* p = parentPath(l.parent);
      if (p) return base::JoinName(*p, name(l));
      return *name(l) ? std::string(name(l)) : std::string("/");
    }
  };

  // Open handles on the folders that hold the folders looked at, a few at a time, so that a
  // folder's own status, or its opening, costs a lookup of its name alone. Held for one turn.
  class ParentFolders {
   public:
    // The handle on parent (number of generation gen, at path), opened when not held; -1 when
    // it cannot be opened. reads counts the openings.
    int get(uint32_t parent, uint64_t gen, const std::string& path, int64_t& reads) {
      for (Held& h : held_) {
        if (h.fd.valid() && h.parent == parent && h.gen == gen) return h.fd.get();
      }
      Held& h = held_[next_];
      next_ = (next_ + 1) % held_.size();
      ++reads;
      h.fd = base::OpenFolder(path);
      h.parent = parent;
      h.gen = gen;
      return h.fd.get();
    }
    void clear() {
      for (Held& h : held_) h.fd.reset();
    }

   private:
    struct Held {
      uint32_t parent = 0;
      uint64_t gen = 0;
      UniqueFd fd;
    };
    // Enough for the folders above a folder in a deep tree, whose marks the walk left mixed.
    std::array<Held, 16> held_;
    size_t next_ = 0;
  };

  // Reads each folder's own status through the folder that holds it; one whose modification
  // time changed, or that is gone, or that could take a free watch, is looked at whole (see
  // lookAt). Returns the status reads taken.
  int64_t lookAtStatus(const Batch& batch, ParentFolders& parents) {
    int64_t reads = 0;
    for (const Look& l : batch.looks) {
      const std::string* parentPath = batch.parentPath(l.parent);
      if (parentPath && watches_.load() >= cap_) {
        const int dir = parents.get(l.parent, batch.generation, *parentPath, reads);
        struct statx sx;
        ++reads;
        if (dir >= 0 &&
            ::statx(dir, batch.name(l), kStatusFlags, STATX_MTIME, &sx) == 0 &&
            l.seen.SameTime(Stamp{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec})) {
          continue;
        }
      }
      reads += lookAt(batch.path(l), batch.seq);  // changed, or gone: a full look
    }
    return reads;
  }

  // Reads each folder's stamp, entries included, through the folder that holds it; one whose
  // stamp changed, or that is gone, or that could take a free watch, is looked at whole (see
  // lookAt). Returns the status reads taken.
  int64_t lookAtEntries(const Batch& batch, ParentFolders& parents) {
    int64_t reads = 0;
    for (const Look& l : batch.looks) {
      const std::string* parentPath = batch.parentPath(l.parent);
      if (parentPath && watches_.load() >= cap_) {
        const int dir = parents.get(l.parent, batch.generation, *parentPath, reads);
        ++reads;
        UniqueFd fd(dir >= 0 ? ::openat(dir, batch.name(l), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
        Stamp now;
        if (fd.valid() && readStamp(fd.get(), now, nullptr, reads) && now == l.seen) continue;
      }
      reads += lookAt(batch.path(l), batch.seq);
    }
    return reads;
  }

  static double threadCpuSeconds() {
    timespec ts;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Looks at one folder without a watch at path (known when applied_ was seq), its entries
  // included, and gives it a watch when one is free. A change since its stamp in the table, or
  // the folder gone, is reported as lost, and folders made in it are handed to the set-up thread
  // (they are watched, or put on the list, and then handed on as new). Returns the status reads
  // it took.
  int64_t lookAt(const std::string& path, uint64_t seq) {
    int64_t reads = 1;
    UniqueFd fd = base::OpenFolder(path);
    int wd = -1;
    if (fd.valid() && watches_.load() < cap_) {
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
      wd = ::inotify_add_watch(fd_.get(), self, kInotifyMask | IN_ONLYDIR);
    }
    Stamp now;
    std::vector<std::string> dirs;
    const bool there = fd.valid() && readStamp(fd.get(), now, &dirs, reads);
    bool changed = !there;
    {
      std::unique_lock lock(mapMu_);
      std::string placed = path;
      uint64_t placedSeq = seq;
      if (wd >= 0 && !placeLocked(lock, fd.get(), placed, placedSeq)) {
        if (!folders_.Has(wd)) ::inotify_rm_watch(fd_.get(), wd);
        wd = -1;
      }
      Stamp* known = folders_.FindUnwatched(path);
      if (!known || (wd >= 0 && placed != path)) {
        // Renamed or watched meanwhile: looked at again under its new path, if any.
        if (wd >= 0 && !folders_.Has(wd)) ::inotify_rm_watch(fd_.get(), wd);
        return reads;
      }
      if (there) {
        changed = now != *known;
        *known = now;
      }
      if (wd >= 0) {
        setWatch(wd, path);  // takes it off the list
        notePlacedLocked(wd, fd.get());
      } else if (!there) {
        folders_.EraseUnwatched(path);
        countUnwatched();
      }
      if (changed) {
        // Folders made in it since: watched, or put on this list, by the set-up thread, and
        // then handed on as new.
        for (const std::string& name : dirs) {
          std::string child = base::JoinName(path, name);
          if (watchedLocked(child) || folders_.IsUnwatched(child)) continue;
          queueSetUp({SetUp::Kind::Folder, std::move(child), IN_CREATE | IN_ISDIR, seq});
        }
      }
    }
    if (changed) handOn(path, 0, "a folder without a watch changed");
    return reads;
  }

  // The stamp of the open folder fd: its modification time and a digest of its entries (each
  // entry's name, inode and kind, and a file's size and modification time, summed so that the
  // order of the listing does not matter). A folder in it counts by its name and its inode as
  // the listing gives them, without a status read: its own changes are its own look's business.
  // The names of the folders in it go to dirs, when given. reads counts the status reads and
  // listings. False when fd's own status cannot be read.
  static bool readStamp(int fd, Stamp& out, std::vector<std::string>* dirs, int64_t& reads) {
    struct stat st;
    ++reads;
    if (::fstat(fd, &st) != 0) return false;
    out = stampOf(st);
    thread_local base::FolderNames names;
    ++reads;
    base::ReadFolderNames(fd, names);
    uint64_t sum = 0;
    for (const base::FolderNames::Item& it : names.items) {
      const std::string_view name = names.name(it);
      if (it.type != DT_DIR) {
        struct statx sx;
        ++reads;
        if (::statx(fd, names.cname(it), kStatusFlags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME, &sx) != 0) {
          continue;  // gone since the listing
        }
        if (!S_ISDIR(sx.stx_mode)) {
          sum += absl::HashOf(name, sx.stx_ino, sx.stx_mode & S_IFMT, sx.stx_size, sx.stx_mtime.tv_sec,
                              sx.stx_mtime.tv_nsec);
          continue;
        }
      }
      sum += absl::HashOf(name, it.ino, 1);
      if (dirs) dirs->emplace_back(name);
    }
    out.entries = sum == 0 ? 1 : sum;  // 0 means "not read"
    if (names.names.capacity() > base::kFolderReadBuffer) names = base::FolderNames();
    return true;
  }

  // A file system mounted below the root: the folders it shows are watched, then the mount
  // point is handed on as a new folder, so the watcher walks it. Unmounted: the folder it
  // covered is watched again and handed on, so the records of what was mounted there go. (The
  // watches on an unmounted file system end by themselves, each with its path's own event.)
  void mounted(const base::MountEntry&, const std::string& path) override {
    setUpLater({SetUp::Kind::Folder, path, IN_CREATE | IN_ISDIR});
  }
  void unmounted(const base::MountEntry&, const std::string& path) override {
    setUpLater({SetUp::Kind::Folder, path, IN_DELETE | IN_ISDIR});
  }

  // Hands one event (or, with lost, a loss report) on from the set-up thread.
  void handOn(const std::string& path, uint32_t flags, const char* lost) {
    std::lock_guard lock(deliverMu_);
    if (lost) {
      lost_(path, lost);
    } else {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      callback_(path.c_str(), flags);
    }
  }

  // One read's events. The watch tables are held for the whole read, so that the set-up thread
  // sees each folder move of it whole (its place in the order of renames fixed at the move's
  // first half); the callbacks made meanwhile never wait.
  void handleBufferLocked(const char* buf, size_t n) {
    for (size_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      ++read_;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: make sure every folder is watched again and report the root, so
        // the watcher compares the whole tree with the disk.
        overflows_.fetch_add(1);
        marksLost_ = true;
        setUpLater({SetUp::Kind::Overflow, root_});
        continue;
      }
      if (marksOn_ && (ev->wd == markWds_[0] || ev->wd == markWds_[1])) {
        markReadLocked();
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dropWatch(ev->wd);
        continue;
      }
      std::string path;
      if (!folders_.PathOf(ev->wd, path)) continue;
      if (ev->len) path = base::JoinName(path, ev->name);
      const bool watched = ev->len && watchedLocked(path);
      // The root's own entries include the folders a whole-volume index leaves out ("/media").
      if (rules_.LeavesOutTree(path)) continue;
      if (ev->len && (ev->mask & IN_ISDIR)) {
        if (ev->mask & IN_MOVED_FROM) {
          movedFrom_.push_back({ev->cookie, path, watchesUnder(path), renameSeq_.load() + 1, applied_});
          renameSeq_.fetch_add(1);
        } else if (ev->mask & IN_MOVED_TO) {
          // A folder moved within the tree keeps its watches under the new name; one from
          // elsewhere (or not watched yet) is watched first and handed on after.
          if (!movedInLocked(ev->cookie, path)) {
            setUpLater({SetUp::Kind::Folder, std::move(path), ev->mask});
            continue;
          }
        } else if (ev->mask & IN_CREATE) {
          setUpLater({SetUp::Kind::Folder, std::move(path), ev->mask});
          continue;
        } else if ((ev->mask & IN_ATTRIB) && !watched && watches_.load() < cap_) {
          setUpLater({SetUp::Kind::Readable, std::move(path), ev->mask});
          continue;
        }
      }
      deliver(std::move(path), ev->mask);
    }
    // A folder moved out of the tree: its watches would report paths that no longer exist.
    // Only the watches it had when it left go; a folder that took its name later in this read
    // has watches of its own under the same path.
    for (const MovedFolder& m : movedFrom_) {
      const std::string from = pathNowLocked(m);
      unwatch(m, from);
      noteRenameLocked(m.seq, from, {});
    }
    movedFrom_.clear();
  }

  // Notes that the folder from became to (empty: left the tree), a rename read at the place
  // readSeq, for the set-up work under way, and has the folders below from that the set-up
  // found missing watched under their new paths. mapMu_ held; reader thread only.
  void noteRenameLocked(uint64_t readSeq, const std::string& from, const std::string& to) {
    renames_.push_back({++applied_, readSeq, from, to});
    if (renames_.size() > kMaxRenameNotes) renames_.pop_front();
    // Folders without a watch below it are looked at under their new paths.
    if (folders_.unwatched() > 0) {
      folders_.MoveUnwatched(from, to);
      countUnwatched();
    }
    std::vector<std::string> refound;
    for (auto it = missing_.begin(); it != missing_.end();) {
      if (base::IsUnder(it->path, from)) {
        if (!to.empty()) refound.push_back(to + it->path.substr(from.size()));
        it = missing_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::string& path : refound) setUpLater({SetUp::Kind::Folder, std::move(path), IN_CREATE | IN_ISDIR});
  }

  // Brings path, known when applied_ was seq, up to the renames applied since, and seq with it;
  // renames it already shows (by their reading place) are left out. False when a rename took it
  // out of the tree. mapMu_ held.
  bool translateLocked(std::string& path, uint64_t& seq, const std::vector<uint64_t>& shown = {}) const {
    const uint64_t now = applied_;
    if (seq < now && !renames_.empty()) {
      // Notes are numbered one after the other: the first one after seq is found by its number.
      const uint64_t first = renames_.front().seq;
      for (size_t i = seq >= first ? seq + 1 - first : 0; i < renames_.size(); ++i) {
        const RenameNote& r = renames_[i];
        if (!base::IsUnder(path, r.from)) continue;
        if (std::find(shown.begin(), shown.end(), r.readSeq) != shown.end()) continue;
        if (r.to.empty()) return false;
        path = r.to + path.substr(r.from.size());
      }
    }
    seq = now;
    return true;
  }

  // The arrival of a folder that left its place in this read: its watches take the new name.
  // False when it came from elsewhere, or had no watches to move. mapMu_ held.
  bool movedInLocked(uint32_t cookie, const std::string& path) {
    for (auto it = movedFrom_.begin(); it != movedFrom_.end(); ++it) {
      if (it->cookie != cookie) continue;
      const bool had = !it->wds.empty();
      const std::string from = pathNowLocked(*it);
      renameTree(*it, from, path);
      const MovedFolder m = std::move(*it);
      movedFrom_.erase(it);
      noteRenameLocked(m.seq, from, path);
      return had;
    }
    return false;
  }

  // Puts the folder at path, read as stamp, on the list of folders without a watch. mapMu_ held.
  void noteUnwatchedLocked(const std::string& path, const Stamp& stamp) {
    folders_.SetUnwatched(path, stamp);
    countUnwatched();
  }
  // The number of folders without a watch changed; the rolling look wakes up when there are
  // some. mapMu_ held.
  void countUnwatched() {
    const int64_t n = static_cast<int64_t>(folders_.unwatched());
    // The rolling look waits only for the list to stop being empty; waking it at every change
    // would cost it processor time while it rests (a walk changes the count at every folder).
    if (unwatchedCount_.exchange(n) == 0 && n > 0) {
      std::lock_guard lock(checkMu_);
      checkCv_.notify_all();
    }
  }

  // Records the watch wd on path (replacing what either was known as before). mapMu_ held, or
  // the stream not yet running. Another watch known under this path belongs to a folder that
  // has left it; that watch keeps its old path until it is removed (at the end of the read that
  // saw it leave).
  void setWatch(int wd, const std::string& path) {
    if (folders_.Set(wd, path)) watches_.fetch_add(1);
    if (folders_.EraseUnwatched(path)) {
      countUnwatched();
    }
  }
  void dropWatch(int wd) {
    if (folders_.Drop(wd)) watches_.fetch_sub(1);
  }
  // True when path has a watch. mapMu_ held.
  bool watchedLocked(const std::string& path) const { return folders_.Watched(path); }

  // The watches of dir and of every folder below it: a subtree of the watched folders, so a
  // folder move costs the folders it holds, not every watch of the stream.
  std::vector<int> watchesUnder(const std::string& dir) const { return folders_.Under(dir); }

  // The path of the folder m now, as the tables name it: the folders above it may have moved
  // between the two halves of its own rename. mapMu_ held.
  std::string pathNowLocked(const MovedFolder& m) const {
    std::string from = m.path;
    uint64_t seq = m.applied;
    translateLocked(from, seq);
    return from;
  }

  // The watches of m that are still below from (its path now) move below to.
  void renameTree(const MovedFolder& m, const std::string& from, const std::string& to) {
    std::string path;
    for (int wd : m.wds) {
      if (folders_.PathOf(wd, path) && base::IsUnder(path, from)) {
        setWatch(wd, to + path.substr(from.size()));
      }
    }
  }

  // The watches of m that are still below from (its path now) go; a watch that a re-walk has
  // since found at another place in the tree stays.
  void unwatch(const MovedFolder& m, const std::string& from) {
    std::string path;
    for (int wd : m.wds) {
      if (!folders_.PathOf(wd, path) || !base::IsUnder(path, from)) continue;
      ::inotify_rm_watch(fd_.get(), wd);
      dropWatch(wd);
    }
  }

  // One set-up walk's state: its folders' filed paths by depth (a folder's subfolders are
  // named below the path its own watch was filed at), and what it left without a watch.
  struct WatchWalk {
    struct Level {
      std::string path;
      uint64_t seq;
    };
    std::vector<Level> placed;
    bool rootAdded = false;
    // Once this walk reaches the cap (or the kernel says no), the rest is only counted; a
    // later walk tries again, as deleted folders give their watches back.
    bool full = false;
    bool refusedNow = false;
    int64_t missed = 0;
    // How long, in all, the walk may wait for the reader to catch up before it files a folder
    // (see placeLocked): a walk under a steady stream of events does not wait at every folder.
    std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
    // What reading the folders left without a watch took, for the lag the warning names.
    int64_t unwatchedReads = 0;
    double unwatchedCpu = 0;
  };
  // What became of one folder of the walk.
  enum class Filed { Watched, Unwatched, Dropped };

  // Adds a watch on dir (unless rootAdded) and on every folder below it, links not followed,
  // through the one tree walker on this thread. dir was known when applied_ was seq (the renames
  // shown concern the folder that had its name before); on return it is the folder's path now.
  // Each folder below it is opened relative to its parent, so it is whatever folder has that
  // name there now, and it is filed at the path the kernel gives for it (placeLocked), so that a
  // rename of a folder above it, read before or after, does not misplace it.
  // Once the cap is reached or the kernel refuses, the rest of the tree is only counted.
  // Returns the number of folders left unwatched.
  int64_t watchTree(std::string& dir, uint64_t seq, const std::stop_token& st, bool rootAdded,
                    const std::vector<uint64_t>& shown = {}) {
    WatchWalk w;
    w.rootAdded = rootAdded;
    UniqueFd top;
    {
      std::unique_lock lock(mapMu_);
      // The top of the walk is named by an event read a while ago and no inode says which
      // folder it was: it is opened once every event queued by now is applied, when its path
      // brought up to the renames read is where that folder is (another folder may have taken
      // its old name meanwhile).
      if (!rootAdded) awaitAppliedLocked(lock, w.wait);
      std::string now = dir;
      if (!translateLocked(now, seq, shown)) return 0;  // moved out of the tree
      dir = std::move(now);
      if (rules_.LeavesOutTree(dir)) return 0;
      // The root may be given as a link to a folder; the folders below it are never links.
      top = base::OpenFolder(dir, /*followLast=*/dir == root_);
      if (!top.valid()) {
        // Gone, unless a rename the reader has yet to read took it elsewhere: the reader looks
        // for it there when it reads one.
        if (errno == ENOENT || errno == ENOTDIR) missing_.push_back({dir, drains_});
        return 0;
      }
    }
    w.placed.push_back({dir, seq});
    TreeWalkOptions options;
    options.threads = 1;
    options.stop = st;
    // Each folder is filed before it is listed: an entry made after the listing is then one its
    // watch reports.
    options.beforeListing = [&](int fd, const std::string& walked, size_t depth) {
      return fileWalked(w, fd, walked, depth);
    };
    WalkTreeFrom(std::move(top), 0, dir, options, [&](WalkFolder& f) {
      enterSubfolders(w, f);
      return true;
    });
    dir = w.placed.front().path;
    if (w.missed > 0) warnUnwatched(w);
    return w.missed;
  }

  // Files one folder of the walk, open as fd (its path walked, depth levels below the top), at
  // the path the kernel gives for it: a watch, or a place on the list of folders without one.
  // Its guess is its name below the path its parent was filed at. False when it is not
  // watchable, is gone or has left the tree meanwhile: that ends its branch (a folder renamed
  // after its parent was listed is one the parent's watch reports).
  bool fileWalked(WatchWalk& w, int fd, const std::string& walked, size_t depth) {
    if (depth > 0) {
      w.placed.resize(depth + 1);
      const WatchWalk::Level& parent = w.placed[depth - 1];
      const size_t slash = walked.rfind('/');
      w.placed[depth] = {base::JoinName(parent.path, slash == std::string::npos ? walked : walked.substr(slash + 1)),
                         parent.seq};
    } else if (w.rootAdded) {
      return true;  // watched already
    }
    WatchWalk::Level& at = w.placed[depth];
    return fileFolder(w, fd, at.path, at.seq) != Filed::Dropped;
  }

  // Enters the subfolders of a filed folder, named below its filed path, unless the rules leave
  // them out. An entry of unknown type proves itself a folder, or not, when it is opened.
  void enterSubfolders(const WatchWalk& w, WalkFolder& f) {
    if (f.Fd() < 0) return;  // not opened: not filed either
    const std::string& at = w.placed[f.Depth()].path;
    std::string child;
    for (size_t i = 0; i < f.Count(); ++i) {
      const uint8_t type = f.Type(i);
      if (type != DT_DIR && type != DT_UNKNOWN) continue;
      child = base::JoinName(at, f.Name(i));
      if (!rules_.LeavesOutTree(child)) f.Enter(i);
    }
  }

  // Gives the open folder fd a watch filed where the kernel says it is, or, past the cap, puts
  // it on the list of folders without one. path (known when applied_ was seq) becomes its
  // filed path. Dropped when it is not watchable, gone, out of the tree or left out by the rules.
  Filed fileFolder(WatchWalk& w, int fd, std::string& path, uint64_t& seq) {
    if (w.full || watches_.load() >= cap_) {
      w.full = true;
      return fileUnwatched(w, fd, path, seq);
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int wd = ::inotify_add_watch(fd_.get(), self, kInotifyMask | IN_ONLYDIR);
    const int err = errno;
    if (wd < 0) {
      if (err != ENOSPC && err != ENOMEM) return Filed::Dropped;  // not watchable
      w.full = true;
      w.refusedNow = true;
      return fileUnwatched(w, fd, path, seq);
    }
    std::unique_lock lock(mapMu_);
    if (!placeLocked(lock, fd, path, seq) || rules_.LeavesOutTree(path)) {
      // Gone, or moved out of the tree, while it was being watched.
      if (!folders_.Has(wd)) ::inotify_rm_watch(fd_.get(), wd);
      return Filed::Dropped;
    }
    // Filed where the folder is, not where its path said when it was opened: a rename made
    // before the open but read after it is then not applied a second time.
    setWatch(wd, path);
    notePlacedLocked(wd, fd);
    return Filed::Watched;
  }

  // A folder beyond the cap: its stamp, entries included, is what later looks compare with,
  // noted at the path the kernel gives for it. Its subfolders are walked all the same, so that
  // each of them is noted too. Dropped when it is gone or out of the tree.
  Filed fileUnwatched(WatchWalk& w, int fd, std::string& path, uint64_t& seq) {
    ++w.missed;
    Stamp stamp;
    const double cpu0 = threadCpuSeconds();
    const bool read = readStamp(fd, stamp, nullptr, w.unwatchedReads);
    w.unwatchedCpu += threadCpuSeconds() - cpu0;
    // The stamp's listing read the folder to its end; the walk lists it again from the start.
    ::lseek(fd, 0, SEEK_SET);
    if (!read) return Filed::Unwatched;
    std::unique_lock lock(mapMu_);
    if (!placeLocked(lock, fd, path, seq)) return Filed::Dropped;
    noteUnwatchedLocked(path, stamp);
    return Filed::Unwatched;
  }

  // Says once per stream that folders are left without a watch, and what looking at them costs.
  void warnUnwatched(const WatchWalk& w) {
    if (warned_) return;
    warned_ = true;
    const std::string lag = lagWords(w.missed, w.unwatchedReads, w.unwatchedCpu);
    char line[768];
    std::snprintf(line, sizeof line,
                  "Warning: FSEvents on %s: %s (fs.inotify.max_user_watches = %lld, this "
                  "stream takes at most %lld); %lld folders are not watched%s",
                  root_.c_str(),
                  w.refusedNow ? "the kernel refused more inotify watches" : "inotify watch limit reached",
                  static_cast<long long>(limit_), static_cast<long long>(cap_), static_cast<long long>(w.missed),
                  lag.c_str());
    warn_(line);
  }

  UniqueFd fd_;
  int64_t limit_ = 0, cap_ = 0;
  bool rootIsDir_ = false;
  // The watches, kept by the reader and the set-up thread together.
  std::mutex mapMu_;
  std::condition_variable appliedCv_;  // the reader applied what it read
  std::string realRoot_;               // the root with its links resolved, as the kernel names it
  // Each watch's folder, each watched folder's watch, and the folders left without a watch (the
  // limit reached) with their status when last looked at.
  WatchedFolders folders_;
  std::vector<MovedFolder> movedFrom_;            // folders moved away in the current read
  // Folder renames read, for the set-up work that knew older paths; the set-up clears them when
  // it has nothing queued.
  static constexpr size_t kMaxRenameNotes = 100000;
  std::deque<RenameNote> renames_;
  std::atomic<uint64_t> renameSeq_{0};  // written by the reader only, with mapMu_ held
  uint64_t applied_ = 0;                // the folder renames applied to the tables; mapMu_
  std::vector<Missing> missing_;
  uint64_t drains_ = 0;
  // The marks in the event queue (bracketLocked): their pipes and watches, the marks written and
  // read, and the renames read up to each of the last kMarkRing marks. mapMu_, except the pipes
  // and watches, set before the reader starts.
  UniqueFd markPipes_[2][2];
  int markWds_[2] = {-1, -1};
  bool marksOn_ = false;
  uint64_t marksWritten_ = 0, marksRead_ = 0;
  uint64_t seqAtMark_[kMarkRing] = {};
  uint64_t appliedAtMark_[kMarkRing] = {};
  std::vector<uint64_t> pendingAtMark_[kMarkRing];
  bool marksLost_ = false;  // an overflow may have lost some
  uint64_t markEpoch_ = 0;  // counting started again
  std::atomic<bool> closing_{false};  // times the reader found the kernel's queue empty
  // The set-up thread's work.
  std::mutex setupMu_;
  std::condition_variable_any setupCv_;
  std::deque<SetUp> setupQueue_;
  bool warned_ = false;  // set-up thread only
  std::atomic<int64_t> watches_{0};
  std::atomic<int64_t> unwatchedCount_{0};
  std::atomic<int64_t> pendingSetUp_{0};  // set-up jobs queued or in hand
  // Watches filed lately, to be checked (checkPlaced).
  struct Placed {
    int wd;
    uint64_t ino;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::milliseconds kCheckPlacedAfter{20};
  std::vector<Placed> placed_;  // mapMu_
  std::atomic<int64_t> placedCount_{0};
  // The rolling look at the folders without a watch: its budget, its wake-up, and the length of
  // its last full rounds of folder reads and of entry reads, in milliseconds.
  double cpuShare_ = 0;
  int64_t maxReads_ = 0;
  std::mutex checkMu_;
  std::condition_variable_any checkCv_;
  std::atomic<int64_t> roundMs_[2] = {0, 0};
  std::jthread setup_;  // started before, and stopped after, the reader thread
  std::jthread checker_;
};

}  // namespace

std::unique_ptr<EventStream> OpenInotifyStream(const std::string& root, const EventStreamOptions& options) {
  auto in = std::make_unique<InotifyStream>(root, options);
  if (!in->Open()) return nullptr;
  return in;
}

}  // namespace engine
