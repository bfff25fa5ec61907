#include "engine/scanner.h"

#include "engine/folder_listing.h"
#include "engine/walk_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/paths.h"

namespace engine {

namespace {

constexpr size_t kBatchSize = 1000;
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
// The status of the entry itself, as lstat reads it: no link followed, no automount triggered.
constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
// Folders up to this depth keep their descriptor open while their entries are visited, so that
// entries are read relative to it; deeper folders are closed once listed and their entries are
// reached by full path, so that no tree is deep enough to exhaust the process's descriptors.
constexpr size_t kMaxHeldFolders = 64;
// Walkers of one scan at most (the calling thread and its helpers).
constexpr unsigned kMaxWalkers = 8;


bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

// True when a depth-first walk with names in byte order meets path a before path b: paths
// compare name by name, so "/" sorts before every byte a name can hold ("x/y" before "x.y",
// and a folder before what lies inside it).
bool walkOrderLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool readStatus(int dirfd, const char* name, struct statx& st) {
  return ::statx(dirfd, name, kStatxFlags, kStatxMask, &st) == 0;
}

// Entries of one batch as the walk found them; the hand-over thread stores them in the index.
struct RawBatch {
  struct Entry {
    uint32_t off, len;
    bool isDir;
    int64_t size, createdAt, modifiedAt;
  };
  std::string paths;
  std::vector<Entry> entries;

  size_t size() const { return entries.size(); }
  void clear() {
    paths.clear();
    entries.clear();
  }
};

// Hands each batch to the index on a helper thread (as fields: the index keeps records in its own
// compact form), so that lower-casing and inserting overlap with the walk's system calls. Batches
// reach the index whole and in the order they were pushed. Without a helper thread (it could not
// be started) the work happens in push itself.
class Handover {
 public:
  explicit Handover(Index& index) : index_(index) {
    records_.reserve(kBatchSize);
    try {
      worker_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: push does the work.
    }
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() { finish(); }

  // A cleared batch to fill, recycled from earlier ones where possible.
  RawBatch take() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    RawBatch b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Queues a non-empty batch; waits while the queue is full.
  void push(RawBatch&& b) {
    if (!worker_.joinable()) {
      std::lock_guard lock(deliverMu_);  // several walkers may push
      deliver(b);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(b));
    cv_.notify_all();
  }

  // The last, partial batch of one walker: the partial batches of all walkers are joined, so
  // the index still receives full batches and only the very last one is smaller.
  void pushTail(RawBatch&& b) {
    std::vector<RawBatch> full;
    {
      std::lock_guard lock(mu_);
      for (const RawBatch::Entry& e : b.entries) {
        RawBatch::Entry moved = e;
        moved.off = static_cast<uint32_t>(tail_.paths.size());
        tail_.paths.append(b.paths, e.off, e.len);
        tail_.entries.push_back(moved);
        if (tail_.size() >= kBatchSize) full.push_back(std::exchange(tail_, RawBatch{}));
      }
    }
    for (RawBatch& f : full) push(std::move(f));
  }

  // Returns once every pushed batch, and the joined partial ones, are in the index.
  void finish() {
    RawBatch last;
    {
      std::lock_guard lock(mu_);
      last = std::exchange(tail_, RawBatch{});
    }
    if (last.size() > 0) push(std::move(last));
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

 private:
  static constexpr size_t kMaxQueued = 8;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      RawBatch b = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lock.unlock();
      deliver(b);
      b.clear();
      lock.lock();
      spare_.push_back(std::move(b));
    }
  }

  void deliver(const RawBatch& b) {
    records_.clear();
    for (const RawBatch::Entry& e : b.entries) {
      records_.push_back({std::string_view(b.paths).substr(e.off, e.len), e.size, e.createdAt, e.modifiedAt, e.isDir});
    }
    index_.BatchAddFields(records_);
    records_.clear();
  }

  Index& index_;
  std::vector<Index::Fields> records_;  // used by the delivering thread only
  std::mutex deliverMu_;            // deliveries without a helper thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RawBatch> queue_;
  std::vector<RawBatch> spare_;
  RawBatch tail_;  // the walkers' partial batches, joined
  bool done_ = false;
  std::jthread worker_;  // last: started after, and joined before, the members it uses
};

}  // namespace

// What the walkers of one scan share: the cancel token, the rules, the hand-over to the index and
// the folders handed from a busy walker to an idle one.
struct ScanShare {
  explicit ScanShare(Index& index, std::stop_token token) : stop(std::move(token)), handover(index) {}

  std::stop_token stop;
  WalkRules rules;
  std::atomic<bool> cancelled{false};
  Handover handover;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, size_t>> folders;  // (path, depth) waiting for a walker
  // The folder entered last in walk order, over the walkers that have finished: the walkers
  // enter folders side by side, so the last one any of them entered changes from run to run.
  std::string lastFolder;
  int walkers = 1;
  int idle = 0;
  std::atomic<int> hungry{0};  // idle walkers, read without the lock

  // Hands the folder at path to an idle walker; false when none is idle any more.
  bool share(const std::string& path, size_t depth) {
    {
      std::lock_guard lock(mu);
      if (idle == 0) return false;
      folders.emplace_back(path, depth);
    }
    cv.notify_one();
    return true;
  }
};

// One walker of a scan: depth first, names in byte order, with its own batch and per-depth
// scratch space. A folder met while another walker is idle is handed to that walker whole.
struct Scanner::Walk {
  // Scratch space of one folder level, reused by every folder at that depth.
  struct Level {
    FolderNames listing;
    std::string path;  // the path of the entry being visited at this level
  };

  Scanner& s;
  ScanShare& sh;
  const WalkRules& rules;
  RawBatch batch;
  std::string lastFolder;  // the folder this walker entered last in walk order
  std::deque<Level> levels;  // a deque keeps references to earlier levels valid as it grows
  std::unique_ptr<char[]> direntBuf{new char[kFolderReadBuffer]};

  Walk(Scanner& scanner, ScanShare& share) : s(scanner), sh(share), rules(share.rules), batch(share.handover.take()) {
    batch.entries.reserve(kBatchSize);
  }

  // One whole scan of root, on the calling thread and as many helpers as pay; true when it was
  // cancelled. Every batch is in the index when it returns.
  static bool Run(Scanner& scanner, std::stop_token token, const std::string& root) {
    ScanShare sh(scanner.index_, std::move(token));
    sh.rules = WalkRules::ForScan(root);
    Walk first(scanner, sh);
    if (first.root(root)) {
      const unsigned hw = std::thread::hardware_concurrency();
      const int helpers = static_cast<int>(std::clamp(hw, 1u, kMaxWalkers)) - 1;
      std::vector<std::jthread> threads;
      {
        std::lock_guard lock(sh.mu);
        sh.walkers = 1 + helpers;
      }
      for (int i = 0; i < helpers; ++i) {
        try {
          threads.emplace_back([&scanner, &sh] {
            Walk w(scanner, sh);
            w.serve();
          });
        } catch (const std::system_error&) {
          std::lock_guard lock(sh.mu);
          --sh.walkers;  // one helper fewer
        }
      }
      sh.cv.notify_all();
      first.serve();
      for (auto& t : threads) t.join();
      // Once every walker is done, the scan's current folder is the one a single walk would
      // have entered last.
      scanner.setCurrentPath(sh.lastFolder);
    } else {
      sh.handover.pushTail(std::move(first.batch));
    }
    sh.handover.finish();
    return sh.cancelled.load();
  }

  // Takes folders off the shared list and walks them until every walker is idle and the list
  // is empty. The first walker finds the root's folder there.
  void serve() {
    for (;;) {
      std::pair<std::string, size_t> job;
      {
        std::unique_lock lock(sh.mu);
        ++sh.idle;
        sh.hungry.store(sh.idle, std::memory_order_relaxed);
        if (sh.idle == sh.walkers) sh.cv.notify_all();
        sh.cv.wait(lock, [&] { return !sh.folders.empty() || sh.idle == sh.walkers; });
        if (sh.folders.empty()) break;  // nobody has anything left to hand out
        job = std::move(sh.folders.back());
        sh.folders.pop_back();
        --sh.idle;
        sh.hungry.store(sh.idle, std::memory_order_relaxed);
      }
      walkShared(job.first, job.second);
    }
    sh.handover.pushTail(std::move(batch));
    std::lock_guard lock(sh.mu);
    if (walkOrderLess(sh.lastFolder, lastFolder)) sh.lastFolder = std::move(lastFolder);
  }

  void entered(const std::string& folder) {
    s.setCurrentPath(folder);
    if (walkOrderLess(lastFolder, folder)) lastFolder.assign(folder);
  }

  // Every visit first asks whether the scan was cancelled: that ends the whole walk, every walker's.
  bool cancelRequested() {
    if (sh.stop.stop_requested()) sh.cancelled.store(true);
    return sh.cancelled.load(std::memory_order_relaxed);
  }

  void handOver() {
    if (batch.size() == 0) return;
    sh.handover.push(std::move(batch));
    batch = sh.handover.take();
    batch.entries.reserve(kBatchSize);
  }

  void addRecord(const std::string& path, const struct statx& st, bool isDir, bool countBytes) {
    const int64_t modified = st.stx_mtime.tv_sec;
    // A birth time of 0 (files written by image tools carry it) is unknown, like a missing one.
    const int64_t created =
        (st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0 ? static_cast<int64_t>(st.stx_btime.tv_sec) : modified;
    const int64_t size = static_cast<int64_t>(st.stx_size);
    batch.entries.push_back({static_cast<uint32_t>(batch.paths.size()), static_cast<uint32_t>(path.size()),
                             isDir, size, created, modified});
    batch.paths.append(path);
    s.scanned_.fetch_add(1, std::memory_order_relaxed);
    if (countBytes) s.bytes_.fetch_add(size, std::memory_order_relaxed);
    if (batch.size() >= kBatchSize) handOver();
  }

  // The root: read without following a link; a file or a link is the only entry visited. True
  // when it is a folder, which is then on the shared list for the first walker to take.
  bool root(const std::string& root) {
    if (cancelRequested()) return false;
    struct statx st {};
    if (!readStatus(AT_FDCWD, root.c_str(), st)) return false;
    const bool isDir = S_ISDIR(st.stx_mode);
    if (isDir) entered(root);
    addRecord(root, st, isDir, !isDir);
    if (isDir) sh.folders.emplace_back(root, 0);
    return isDir;
  }

  // A folder taken off the shared list, reached by its path.
  void walkShared(const std::string& path, size_t depth) {
    if (path.size() < PATH_MAX) {
      walkFolder(AT_FDCWD, path.c_str(), path, depth);
    } else {
      walkFolder(base::OpenFolder(path), path, depth);
    }
  }

  // A folder met in a listing: handed to an idle walker when there is one, else walked here.
  bool enter(int dirfd, const char* name, const std::string& path, size_t depth) {
    if (sh.hungry.load(std::memory_order_relaxed) > 0 && sh.share(path, depth)) return !cancelRequested();
    return walkFolder(dirfd, name, path, depth);
  }

  // Lists the folder name (relative to dirfd), whose path is path, and visits its entries in
  // byte order of their names. Returns false when the walk must end.
  bool walkFolder(int dirfd, const char* name, const std::string& path, size_t depth) {
    return walkFolder(base::UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), path,
                      depth);
  }

  bool walkFolder(base::UniqueFd fd, const std::string& path, size_t depth) {
    while (levels.size() <= depth) levels.emplace_back();
    Level& level = levels[depth];

    int err = fd.get() < 0 ? errno : ReadFolderNames(fd.get(), direntBuf.get(), level.listing);
    if (err != 0) {
      // A listing error is a visit of its own, so cancellation is tested first. Without
      // permission nothing below is visited; after any other error the entries read so far are.
      if (cancelRequested()) return false;
      if (fd.get() < 0 || isPermissionError(err)) return true;
    }

    FolderNames& ls = level.listing;
    std::sort(ls.items.begin(), ls.items.end(),
              [&ls](const FolderNames::Item& a, const FolderNames::Item& b) { return ls.name(a) < ls.name(b); });

    // Entries below "/" are "/name", below "." just "name", below any other folder "folder/name".
    std::string& child = level.path;
    if (path == ".") {
      child.clear();
    } else {
      child.assign(path);
      if (child.back() != '/') child.push_back('/');
    }
    const size_t prefixLen = child.size();

    const bool byFullPath = depth >= kMaxHeldFolders;
    if (byFullPath) fd.reset();
    for (const FolderNames::Item& it : ls.items) {
      child.resize(prefixLen);
      child.append(ls.name(it));
      const bool more = byFullPath ? visitEntry(AT_FDCWD, child.c_str(), ls.name(it), it.type, child, depth)
                                   : visitEntry(fd.get(), ls.cname(it), ls.name(it), it.type, child, depth);
      if (!more) return false;
    }
    return true;
  }

  // One entry of a listed folder, reached as cname relative to dirfd. Returns false when the walk
  // must end.
  bool visitEntry(int dirfd, const char* cname, std::string_view name, uint8_t type,
                  const std::string& path, size_t depth) {
    if (cancelRequested()) return false;
    if (rules.Visit(path, name, false) == WalkRules::Verdict::Skip) return true;

    struct statx st {};
    bool haveStatus = false, statusOk = false;
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // The listing does not say what the entry is: its status does.
      haveStatus = true;
      statusOk = readStatus(dirfd, cname, st);
      isDir = statusOk && S_ISDIR(st.stx_mode);
    }

    if (isDir) {
      entered(path);
      const WalkRules::Verdict verdict = rules.Visit(path, name, true);
      if (verdict == WalkRules::Verdict::Skip) return true;
      if (verdict == WalkRules::Verdict::RecordOnly) {
        // An application bundle is one record; its contents are never visited.
        if (!haveStatus) statusOk = readStatus(dirfd, cname, st);
        if (statusOk) addRecord(path, st, true, false);
        return true;
      }
    }

    if (!haveStatus) statusOk = readStatus(dirfd, cname, st);
    if (statusOk) addRecord(path, st, isDir, !isDir);
    // A folder whose status failed is still entered.
    if (isDir) return enter(dirfd, cname, path, depth + 1);
    return true;
  }
};

Scanner::Scanner(Index& index) : index_(index) {}
Scanner::~Scanner() = default;

std::unique_ptr<Scanner> NewScanner(Index& index) { return std::make_unique<Scanner>(index); }

void Scanner::waitForTurn(uint64_t turn) {
  std::unique_lock lock(scanMu_);
  scanCv_.wait(lock, [&] { return servingTurn_ == turn; });
}

void Scanner::endTurn() {
  {
    std::lock_guard lock(scanMu_);
    ++servingTurn_;
  }
  scanCv_.notify_all();
}

void Scanner::setCurrentPath(const std::string& path) {
  std::lock_guard lock(mu_);
  currentPath_.assign(path);
}

base::Error Scanner::Scan(const std::string& root, bool clear, std::stop_token stop) {
  // Cancel the latest scan and hand this one its cancel handle and its turn.
  std::stop_source own;
  uint64_t turn;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->request_stop();
    cancel_.emplace();
    own = *cancel_;
    turn = nextTurn_++;
  }
  const std::stop_token token = own.get_token();
  // The caller's stop cancels this scan as a newer scan would.
  std::stop_callback forward(stop, [own]() mutable { own.request_stop(); });

  // Wait until every scan that began earlier has returned.
  waitForTurn(turn);
  struct TurnEnd {
    Scanner& s;
    ~TurnEnd() { s.endTurn(); }
  } turnEnd{*this};

  if (clear) index_.Clear();

  scanned_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    rootPath_ = root;
  }
  isScanning_.store(true);
  // Cleared before the turn passes on, so it never clears the flag of the scan after this one.
  struct ScanningEnd {
    std::atomic<bool>& flag;
    ~ScanningEnd() { flag.store(false); }
  } scanningEnd{isScanning_};

  const std::string r = base::CleanPath(root);
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0) {
    return base::Error::Wrap("invalid root path", base::Error::FromErrno(errno, "stat", r));
  }

  if (Walk::Run(*this, token, r)) return base::Error::New("context canceled");
  return {};
}

void Scanner::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->request_stop();
}

ScannerStats Scanner::Stats() const {
  ScannerStats st;
  st.scanned = scanned_.load(std::memory_order_relaxed);
  st.bytes = bytes_.load(std::memory_order_relaxed);
  st.isScanning = isScanning_.load();
  std::lock_guard lock(mu_);
  st.currentPath = currentPath_;
  st.rootPath = rootPath_;
  return st;
}

bool Scanner::IsScanning() const { return isScanning_.load(); }

}  // namespace engine
