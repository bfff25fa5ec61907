#include "engine/scan/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "engine/store/record.h"
#include "engine/scan/tree_walk.h"
#include "engine/scan/walk_rules.h"

namespace engine {

namespace {

constexpr size_t kBatchSize = 1000;

bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

// Records as a walker read them, a batch at a time: the paths back to back and each record's
// fields. A full batch also holds the fields as the index takes them (pointing into its paths).
struct Batch {
  struct Entry {
    uint32_t off, len;
    RecordFields f;
  };
  std::string paths;
  std::vector<Entry> entries;
  std::vector<Index::Fields> fields;

  size_t size() const { return entries.size(); }
  void add(std::string_view path, const RecordFields& f) {
    entries.push_back({static_cast<uint32_t>(paths.size()), static_cast<uint32_t>(path.size()), f});
    paths.append(path);
  }
  // Fills fields; paths must not change afterwards.
  void seal() {
    fields.clear();
    for (const Entry& e : entries) {
      fields.push_back({std::string_view(paths).substr(e.off, e.len), e.f.size, e.f.created, e.f.modified, e.f.isDir});
    }
  }
  void clear() {
    paths.clear();
    entries.clear();
    fields.clear();
  }
};

// Hands the records of a scan's walkers to the index a thousand at a time. Each walker fills
// batches of its own and stores its full ones in the index itself, when the index's lock is
// free; while another walker holds it, the walker goes on walking with the batch kept (up to a
// few, then it waits), so walkers do not queue behind one another at the index. What is left at
// the end is stored, the walkers' partial batches joined, so the index still receives full
// batches and only the very last one is smaller.
class Feed {
 public:
  Feed(Index& index, unsigned walkers) : index_(index), walkers_(walkers) {}

  // Adds a record read by walker worker.
  void add(unsigned worker, std::string_view path, const RecordFields& f) {
    Walker& w = walkers_[worker];
    w.filling.add(path, f);
    if (w.filling.size() < kBatchSize) return;
    w.filling.seal();
    w.full.push_back(std::move(w.filling));
    w.filling = w.take();
    while (!w.full.empty()) {
      Batch& b = w.full.front();
      if (w.full.size() > kMaxKept) {
        index_.BatchAddFields(b.fields);
      } else if (!index_.TryBatchAddFields(b.fields)) {
        return;
      }
      w.recycle(std::move(b));
      w.full.pop_front();
    }
  }

  // Stores what the walkers kept; called once they have all finished.
  void finish() {
    Batch joined;
    for (Walker& w : walkers_) {
      for (Batch& b : w.full) index_.BatchAddFields(b.fields);
      w.full.clear();
      for (const Batch::Entry& e : w.filling.entries) {
        joined.add(std::string_view(w.filling.paths).substr(e.off, e.len), e.f);
        if (joined.size() >= kBatchSize) {
          joined.seal();
          index_.BatchAddFields(joined.fields);
          joined.clear();
        }
      }
      w.filling.clear();
    }
    joined.seal();
    index_.BatchAddFields(joined.fields);
  }

 private:
  // Full batches a walker keeps while the index is busy before it waits for the index.
  static constexpr size_t kMaxKept = 8;

  // Apart in memory: each is written by its own walker.
  struct alignas(64) Walker {
    Batch filling;
    std::deque<Batch> full;
    std::vector<Batch> spare;

    Batch take() {
      if (spare.empty()) return {};
      Batch b = std::move(spare.back());
      spare.pop_back();
      return b;
    }
    void recycle(Batch&& b) {
      b.clear();
      spare.push_back(std::move(b));
    }
  };

  Index& index_;
  std::vector<Walker> walkers_;
};

}  // namespace

// One scan of a tree: the visitor of the tree walk, which reads every entry's status, records
// it and enters folders by the scan's rules.
struct Scanner::Walk {
  Scanner& s;
  const WalkRules rules;
  Feed& feed;

  void add(unsigned worker, std::string_view path, RecordFields f, bool isDir) {
    f.isDir = isDir;  // as the listing has it
    feed.add(worker, path, f);
    if (!isDir) s.bytes_.fetch_add(f.size, std::memory_order_relaxed);
  }

  // The entries of one folder. Returns false when the walk must end.
  bool visit(WalkFolder& folder) {
    s.setCurrentPath(folder.Path());
    // Without permission nothing below is visited; after any other listing error the entries
    // read so far are.
    if (folder.Fd() < 0 || isPermissionError(folder.Error())) return true;
    const int fd = folder.Fd();
    const unsigned worker = folder.Worker();
    int64_t recorded = 0;
    struct statx st {};
    for (size_t i = 0; i < folder.Count(); ++i) {
      if (folder.StopRequested()) {
        s.scanned_.fetch_add(recorded, std::memory_order_relaxed);
        return false;
      }
      const std::string_view name = folder.Name(i);
      const std::string& path = folder.ChildPath(i);
      if (rules.Visit(path, name, false) == WalkRules::Verdict::Skip) continue;
      const uint8_t type = folder.Type(i);
      bool haveStatus = false, statusOk = false;
      bool isDir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        // The listing does not say what the entry is: its status does.
        haveStatus = true;
        statusOk = ReadEntryStatus(fd, folder.CName(i), st) == 0;
        isDir = statusOk && S_ISDIR(st.stx_mode);
      }
      if (isDir) {
        const WalkRules::Verdict verdict = rules.Visit(path, name, true);
        // A folder left out or kept whole still counts as entered.
        if (verdict != WalkRules::Verdict::Walk) folder.MarkEntered(i);
        if (verdict == WalkRules::Verdict::Skip) continue;
        if (verdict == WalkRules::Verdict::RecordOnly) {
          // An application bundle is one record; its contents are never visited.
          if (!haveStatus) statusOk = ReadEntryStatus(fd, folder.CName(i), st) == 0;
          if (statusOk) {
            add(worker, folder.ChildPath(i), FieldsOf(st), true);
            ++recorded;
          }
          continue;
        }
      }
      if (!haveStatus) statusOk = ReadEntryStatus(fd, folder.CName(i), st) == 0;
      if (statusOk) {
        add(worker, path, FieldsOf(st), isDir);
        ++recorded;
      }
      // A folder whose status failed is still entered.
      if (isDir) folder.Enter(i);
    }
    s.scanned_.fetch_add(recorded, std::memory_order_relaxed);
    return true;
  }

  // One whole scan of root, on the calling thread and as many helpers as pay; true when it was
  // cancelled. Every record is in the index when it returns.
  static bool Run(Scanner& scanner, std::stop_token token, const std::string& root) {
    if (token.stop_requested()) return true;
    // The root: read without following a link; a file or a link is the only entry visited.
    struct statx st {};
    if (ReadEntryStatus(AT_FDCWD, root.c_str(), st) != 0) return false;
    const RecordFields f = FieldsOf(st);
    const unsigned walkers = f.isDir ? WalkersForLargeTree() : 1;
    Feed feed(scanner.index_, walkers);
    feed.add(0, root, f);
    scanner.scanned_.fetch_add(1, std::memory_order_relaxed);
    if (!f.isDir) {
      scanner.bytes_.fetch_add(f.size, std::memory_order_relaxed);
      feed.finish();
      return false;
    }
    Walk walk{scanner, WalkRules::ForScan(root), feed};
    const TreeWalkResult r = WalkTree(root, {.threads = walkers, .stop = token},
                                      [&walk](WalkFolder& folder) { return walk.visit(folder); });
    // Once every walker is done, the scan's current folder is the one a single walk would have
    // entered last.
    scanner.setCurrentPath(r.lastEntered.empty() ? root : r.lastEntered);
    feed.finish();
    return r.cancelled;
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
