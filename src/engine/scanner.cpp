#include "engine/scanner.h"

#include "engine/walk_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
constexpr size_t kDirentBufferSize = 64 * 1024;
// Folders up to this depth keep their descriptor open while their entries are visited, so that
// entries are read relative to it; deeper folders are closed once listed and their entries are
// reached by full path, so that no tree is deep enough to exhaust the process's descriptors.
constexpr size_t kMaxHeldFolders = 64;


bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

bool readStatus(int dirfd, const char* name, struct statx& st) {
  return ::statx(dirfd, name, kStatxFlags, kStatxMask, &st) == 0;
}

// The layout of one getdents64 entry.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// One folder's listing: the names back to back (each ended by a NUL, so it can be passed to
// the *at calls), and where each lies.
struct Listing {
  struct Item {
    uint32_t off, len;
    uint8_t type;
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
  const char* cname(const Item& it) const { return names.data() + it.off; }
};

// Reads every entry of the open folder fd into out ("." and ".." left out). Returns 0, or the
// errno that stopped the listing (the entries read before it stay in out).
int listFolder(int fd, char* buf, Listing& out) {
  out.names.clear();
  out.items.clear();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, kDirentBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = std::strlen(nm);
      out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(len), d->d_type});
      out.names.append(nm, len + 1);
    }
  }
}

// Entries of one batch as the walk found them; their records are built on the hand-over thread.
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

// Builds the records of each batch and hands them to the index on a helper thread, so that
// lower-casing, allocating and inserting overlap with the walk's system calls. Batches reach the
// index whole and in the order they were pushed. Without a helper thread (it could not be
// started) the work happens in push itself.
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
      deliver(b);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(b));
    cv_.notify_all();
  }

  // Returns once every pushed batch is in the index.
  void finish() {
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
      records_.push_back(NewFileRecord(std::string_view(b.paths).substr(e.off, e.len), e.size,
                                       e.createdAt, e.modifiedAt, e.isDir));
    }
    index_.BatchAdd(records_);
    records_.clear();
  }

  Index& index_;
  std::vector<RecordPtr> records_;  // used by the delivering thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RawBatch> queue_;
  std::vector<RawBatch> spare_;
  bool done_ = false;
  std::jthread worker_;  // last: started after, and joined before, the members it uses
};

}  // namespace

// One scan's walk: the batch, the cancel token and per-depth scratch space.
struct Scanner::Walk {
  // Scratch space of one folder level, reused by every folder at that depth.
  struct Level {
    Listing listing;
    std::string path;  // the path of the entry being visited at this level
  };

  Scanner& s;
  std::stop_token stop;
  WalkRules rules;
  bool cancelled = false;
  Handover handover;
  RawBatch batch;
  std::deque<Level> levels;  // a deque keeps references to earlier levels valid as it grows
  std::unique_ptr<char[]> direntBuf{new char[kDirentBufferSize]};

  Walk(Scanner& scanner, std::stop_token token)
      : s(scanner), stop(std::move(token)), handover(scanner.index_), batch(handover.take()) {
    batch.entries.reserve(kBatchSize);
  }

  // Rule 1 of every visit: a cancelled scan ends the whole walk.
  bool cancelRequested() {
    if (stop.stop_requested()) cancelled = true;
    return cancelled;
  }

  void handOver() {
    if (batch.size() == 0) return;
    handover.push(std::move(batch));
    batch = handover.take();
    batch.entries.reserve(kBatchSize);
  }

  // Hands over the last batch and waits until every batch is in the index.
  void finish() {
    handOver();
    handover.finish();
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

  // The root: read without following a link; a file or a link is the only entry visited.
  void run(const std::string& root) {
    if (cancelRequested()) return;
    rules = WalkRules::ForScan(root);
    struct statx st {};
    if (!readStatus(AT_FDCWD, root.c_str(), st)) return;
    const bool isDir = S_ISDIR(st.stx_mode);
    if (isDir) s.setCurrentPath(root);
    addRecord(root, st, isDir, !isDir);
    if (isDir) walkFolder(AT_FDCWD, root.c_str(), root, 0);
  }

  // Lists the folder name (relative to dirfd), whose path is path, and visits its entries in
  // byte order of their names. Returns false when the walk must end.
  bool walkFolder(int dirfd, const char* name, const std::string& path, size_t depth) {
    if (levels.size() <= depth) levels.emplace_back();
    Level& level = levels[depth];

    base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = fd.get() < 0 ? errno : listFolder(fd.get(), direntBuf.get(), level.listing);
    if (err != 0) {
      // A listing error is a visit of its own, so cancellation is tested first. Without
      // permission nothing below is visited; after any other error the entries read so far are.
      if (cancelRequested()) return false;
      if (fd.get() < 0 || isPermissionError(err)) return true;
    }

    Listing& ls = level.listing;
    std::sort(ls.items.begin(), ls.items.end(),
              [&ls](const Listing::Item& a, const Listing::Item& b) { return ls.name(a) < ls.name(b); });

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
    for (const Listing::Item& it : ls.items) {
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
      s.setCurrentPath(path);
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
    if (isDir) return walkFolder(dirfd, cname, path, depth + 1);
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

base::Error Scanner::Scan(const std::string& root, bool clear) {
  // Step 1: cancel the latest scan and hand this one its cancel handle and its turn.
  std::stop_token token;
  uint64_t turn;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->request_stop();
    cancel_.emplace();
    token = cancel_->get_token();
    turn = nextTurn_++;
  }

  // Step 2: wait until every scan that began earlier has returned.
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

  Walk walk(*this, token);
  walk.run(r);
  walk.finish();
  if (walk.cancelled) return base::Error::New("context canceled");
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
