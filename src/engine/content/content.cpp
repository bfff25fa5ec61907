// The content index: texts, token lists and the token-to-paths map of the text files below the
// configured folders, rebuilt in the background and patched one file at a time.

#include "engine/content/content.h"

#include "base/fd.h"
#include "engine/store/record.h"
#include "engine/scan/tree_walk.h"
#include "engine/scan/walk_rules.h"

#include <absl/container/flat_hash_map.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/content/content_text.h"

namespace engine {

namespace {

constexpr int64_t kDefaultMaxSizeBytes = 2 * 1024 * 1024;
constexpr int64_t kNoTime = INT64_MIN;

// One generation of the three maps: contentCache (path -> text), fileTokens (path -> its
// distinct tokens) and postings (token -> paths). Paths and tokens are interned as small
// integers so that a (file, token) pair costs 8 bytes rather than two strings; the observable
// maps are the same. Not thread-safe: the indexer guards the live generation with its lock, and
// a rebuild fills a private one.
class contentStore {
 public:
  struct Doc {
    std::string path;
    std::string text;              // contentCache entry
    std::vector<uint32_t> tokens;  // fileTokens entry (term ids); empty means no entry
    FoldKind fold;                 // how lower-casing moves the text's bytes
  };

  void Reserve(size_t docs) {
    docs_.reserve(docs);
    byPath_.reserve(docs);
  }

  // Stores text and tokens under path, replacing any entry of that path.
  void Put(const std::string& path, std::string text, const std::vector<std::string>& tokens) {
    Remove(path);
    uint32_t id;
    if (!freeDocs_.empty()) {
      id = freeDocs_.back();
      freeDocs_.pop_back();
    } else {
      id = static_cast<uint32_t>(docs_.size());
      docs_.emplace_back();
    }
    auto doc = std::make_unique<Doc>();
    doc->path = path;
    doc->fold = ClassifyFold(text);
    doc->text = std::move(text);
    doc->tokens.reserve(tokens.size());
    for (const std::string& tok : tokens) {
      uint32_t tid = internTerm(tok);
      terms_[tid].docs.push_back(id);
      doc->tokens.push_back(tid);
    }
    textBytes_ += doc->text.size();
    docs_[id] = std::move(doc);
    byPath_.emplace(docs_[id]->path, id);
  }

  // removeFileLocked: drops path's text and token list and takes it out of every posting set.
  void Remove(std::string_view path) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return;
    const uint32_t id = it->second;
    byPath_.erase(it);
    for (uint32_t tid : docs_[id]->tokens) {
      std::vector<uint32_t>& posting = terms_[tid].docs;
      // Recently stored files sit at the back of their posting lists.
      auto pos = std::find(posting.rbegin(), posting.rend(), id);
      if (pos != posting.rend()) {
        *pos = posting.back();
        posting.pop_back();
      }
      if (posting.empty()) releaseTerm(tid);
    }
    textBytes_ -= docs_[id]->text.size();
    docs_[id].reset();
    freeDocs_.push_back(id);
  }

  // Returns unused capacity of the posting lists after a bulk build.
  void Compact() {
    for (Term& t : terms_) t.docs.shrink_to_fit();
  }

  size_t Docs() const { return byPath_.size(); }
  size_t Terms() const { return termIds_.size(); }
  size_t TextBytes() const { return textBytes_; }
  // Stored files sit in slots 0 .. Slots()-1; some slots are empty.
  size_t Slots() const { return docs_.size(); }

  // Calls f(doc) for the stored files of slots [begin, end) until f returns false.
  template <class F>
  void ForEachDoc(size_t begin, size_t end, F&& f) const {
    for (size_t i = begin; i < end; ++i)
      if (docs_[i] && !f(*docs_[i])) return;
  }

 private:
  struct Term {
    std::string name;
    std::vector<uint32_t> docs;  // postings entry (doc ids), unordered
  };

  uint32_t internTerm(const std::string& tok) {
    auto [it, inserted] = termIds_.try_emplace(tok, 0);
    if (!inserted) return it->second;
    uint32_t tid;
    if (!freeTerms_.empty()) {
      tid = freeTerms_.back();
      freeTerms_.pop_back();
    } else {
      tid = static_cast<uint32_t>(terms_.size());
      terms_.emplace_back();
    }
    terms_[tid].name = tok;
    it->second = tid;
    return tid;
  }

  void releaseTerm(uint32_t tid) {
    termIds_.erase(terms_[tid].name);
    terms_[tid] = Term{};
    freeTerms_.push_back(tid);
  }

  std::vector<std::unique_ptr<Doc>> docs_;  // slots; null when free
  std::vector<uint32_t> freeDocs_;
  absl::flat_hash_map<std::string_view, uint32_t> byPath_;  // views into the Doc's own path
  std::vector<Term> terms_;                                 // slots; empty name when free
  std::vector<uint32_t> freeTerms_;
  absl::flat_hash_map<std::string, uint32_t> termIds_;
  size_t textBytes_ = 0;
};

// A reader-writer lock on which a waiting writer holds back new readers. std::shared_mutex on
// glibc lets readers in while a writer waits, so back-to-back content searches (each holds the
// read lock for its whole scan) could keep a rebuild's swap, IndexFile and Configure waiting for
// as long as the searches go on. Meets the SharedMutex requirements used with std::unique_lock
// and std::shared_lock; not recursive.
class writerFirstMutex {
 public:
  writerFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~writerFirstMutex() { pthread_rwlock_destroy(&lock_); }
  writerFirstMutex(const writerFirstMutex&) = delete;
  writerFirstMutex& operator=(const writerFirstMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatLocalTime(int64_t nanos) {
  std::time_t secs = static_cast<std::time_t>(nanos / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

__attribute__((format(printf, 2, 3))) void debugLine(bool on, const char* fmt, ...) {
  if (!on) return;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n >= 0) {
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), fmt, again);
    line.resize(static_cast<size_t>(n));
    base::LogLine(line);
  }
  va_end(again);
}

// The home folder from HOME; empty when unknown.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string expandAndClean(std::string_view entry) {
  std::string path(entry);
  if (!entry.empty() && entry[0] == '~') {
    std::string home = homeFolder();
    if (!home.empty()) path = base::JoinPath(home, entry.substr(1));
  }
  return base::CleanPath(path);
}

// True when path equals folder or lies below it.
bool inFolder(std::string_view path, std::string_view folder) {
  if (folder == "/") return base::HasPrefix(path, "/");
  if (!base::HasPrefix(path, folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}


// Sleeps for d, or less when the run is cancelled meanwhile.
void pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// The text files below one content folder worth indexing, in the order a depth-first walk with
// names in byte order meets them; links never followed.
class candidateWalk {
 public:
  candidateWalk(int64_t limit, std::stop_token stop, std::vector<std::string>& out)
      : limit_(limit), stop_(std::move(stop)), out_(out) {}

  void Run(const std::string& root) {
    if (stop_.stop_requested()) return;
    struct statx st {};
    if (ReadEntryStatus(AT_FDCWD, root.c_str(), st) != 0) return;
    if (!S_ISDIR(st.stx_mode)) {
      consider(root, base::BaseName(root), st);
      return;
    }
    if (rules_.Visit(root, base::BaseName(root), true) != WalkRules::Verdict::Walk) return;
    const size_t first = out_.size();
    WalkTree(root, {.threads = 1, .stop = stop_}, [this](WalkFolder& f) { return visitFolder(f); });
    // The walk lists a folder's files before it enters its subfolders; the candidates go in
    // the order the walk met them by name.
    std::sort(out_.begin() + static_cast<std::ptrdiff_t>(first), out_.end(),
              [](const std::string& a, const std::string& b) { return WalkOrderLess(a, b); });
  }

 private:
  // A file with a text extension and a size within the limit is a candidate.
  void consider(const std::string& path, std::string_view name, const struct statx& st) {
    if (!isTextExtension(extensionKey(name))) return;
    const int64_t size = static_cast<int64_t>(st.stx_size);
    if (size > 0 && size <= limit_) out_.push_back(path);
  }

  // False once the run is cancelled: the walk stops.
  bool visitFolder(WalkFolder& f) {
    struct statx st {};
    for (size_t i = 0; i < f.Count(); ++i) {
      if (f.StopRequested()) return false;
      const std::string_view name = f.Name(i);
      // Anything but a plain folder or file has its status read.
      const uint8_t type = f.Type(i);
      bool haveStatus = false;
      bool isDir = type == DT_DIR;
      if (type != DT_DIR && type != DT_REG) {
        if (ReadEntryStatus(f.Fd(), f.CName(i), st) != 0) continue;
        haveStatus = true;
        isDir = S_ISDIR(st.stx_mode);
      }
      if (isDir) {
        if (rules_.Visit(f.ChildPath(i), name, true) == WalkRules::Verdict::Walk) f.Enter(i);
        continue;
      }
      if (!isTextExtension(extensionKey(name))) continue;
      if (!haveStatus && ReadEntryStatus(f.Fd(), f.CName(i), st) != 0) continue;
      consider(f.ChildPath(i), name, st);
    }
    return true;
  }

  const WalkRules rules_ = WalkRules::ForContent();
  int64_t limit_;
  std::stop_token stop_;
  std::vector<std::string>& out_;
};

class contentIndexer final : public ContentIndexer {
 public:
  contentIndexer() : store_(std::make_unique<contentStore>()) {}

  void Configure(bool enabled, const std::vector<std::string>& dirs, int64_t maxSizeKB) override {
    std::vector<std::string> cleaned;
    cleaned.reserve(dirs.size());
    for (const std::string& d : dirs) {
      std::string_view trimmed = base::TrimSpace(d);
      if (trimmed.empty()) continue;
      cleaned.push_back(expandAndClean(trimmed));
    }
    // KB beyond the 64-bit byte range are no real limit: cap instead of overflowing.
    int64_t limit = kDefaultMaxSizeBytes;
    if (maxSizeKB >= 1) limit = maxSizeKB > INT64_MAX / 1024 ? INT64_MAX : maxSizeKB * 1024;
    std::unique_lock lock(mu_);
    enabled_ = enabled;
    dirs_ = std::move(cleaned);
    maxSizeBytes_ = limit;
  }

  bool IsEnabled() const override {
    std::shared_lock lock(mu_);
    return enabled_;
  }

  void SetDebugLogging(bool on) override { debugLogging_.store(on); }
  bool IsDebugLogging() const override { return debugLogging_.load(); }

  ContentStats Stats() const override {
    std::shared_lock lock(mu_);
    ContentStats s;
    s.enabled = enabled_;
    s.folders = dirs_;
    s.docs = static_cast<int64_t>(store_->Docs());
    s.terms = static_cast<int64_t>(store_->Terms());
    s.indexing = isIndexing_.load();
    int64_t t = lastIndexTime_.load();
    if (t != kNoTime) s.lastIndexTime = formatLocalTime(t);
    return s;
  }

  void Reindex(std::stop_token stop) override;
  void Cancel() override {
    std::unique_lock lock(mu_);
    if (cancelFunc_) cancelFunc_->request_stop();
  }
  void IndexFile(const std::string& path) override;
  void RemoveFile(const std::string& path) override {
    std::unique_lock lock(mu_);
    store_->Remove(path);
  }
  std::vector<ContentMatch> SearchContent(std::string_view query, std::string_view scope,
                                          int64_t limit) const override;

 private:
  // Clears the busy flag at the end of run, unless a newer run has started since.
  void finishRun(uint64_t run) {
    std::unique_lock lock(mu_);
    if (runSeq_ == run) isIndexing_.store(false);
  }

  mutable writerFirstMutex mu_;
  bool enabled_ = false;
  std::vector<std::string> dirs_;
  int64_t maxSizeBytes_ = kDefaultMaxSizeBytes;
  std::unique_ptr<contentStore> store_;  // postings, fileTokens, contentCache
  std::atomic<bool> isIndexing_{false};
  std::atomic<bool> debugLogging_{true};
  std::atomic<int64_t> lastIndexTime_{kNoTime};  // nanoseconds since 1970
  std::optional<std::stop_source> cancelFunc_;   // the run started last
  uint64_t runSeq_ = 0;                          // number of runs started
};

void contentIndexer::Reindex(std::stop_token callerStop) {
  std::stop_source own;
  uint64_t run;
  std::vector<std::string> dirs;
  int64_t limit;
  {
    std::unique_lock lock(mu_);
    if (!enabled_ || dirs_.empty()) {
      auto empty = std::make_unique<contentStore>();
      store_.swap(empty);
      lock.unlock();
      return;  // the old maps are freed here, outside the lock
    }
    if (cancelFunc_) cancelFunc_->request_stop();
    cancelFunc_.emplace();
    own = *cancelFunc_;
    run = ++runSeq_;
    dirs = dirs_;
    limit = maxSizeBytes_;
    // Set while the lock is held: set after it, a run superseded and finished in between
    // could leave the flag set for good.
    isIndexing_.store(true);
  }
  struct RunEnd {
    contentIndexer* self;
    uint64_t run;
    ~RunEnd() { self->finishRun(run); }
  } runEnd{this, run};
  const std::stop_token stop = own.get_token();
  // The caller's stop cancels this run as a newer run would.
  std::stop_callback forward(callerStop, [own]() mutable { own.request_stop(); });
  const bool debug = debugLogging_.load();

  if (debug) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i > 0) list += ' ';
      list += dirs[i];
    }
    list += ']';
    debugLine(true,
              "[ContentIndex] Starting content re-indexing for %d folder(s): %s (max size: %s)",
              static_cast<int>(dirs.size()), list.c_str(), formatBytes(limit).c_str());
  }

  std::vector<std::string> candidates;
  for (const std::string& d : dirs) candidateWalk(limit, stop, candidates).Run(d);
  const size_t n = candidates.size();
  debugLine(debug, "[ContentIndex] Found %zu matching text files for content indexing", n);

  auto fresh = std::make_unique<contentStore>();
  fresh->Reserve(n);
  const auto pauseTime = RebuildPause(n);
  for (size_t i = 0; i < n; ++i) {
    if (stop.stop_requested()) {
      debugLine(debug, "[ContentIndex] Re-indexing cancelled.");
      return;
    }
    TextFile f = ReadTextFile(candidates[i], limit);
    size_t bytes = f.ok ? f.content.size() : 0;
    if (f.ok) fresh->Put(candidates[i], std::move(f.content), f.tokens);
    if (debug) {
      std::string name(base::BaseName(candidates[i]));
      debugLine(true, "[ContentIndex] [%zu/%zu - %zu%%] Indexed: %s (%s)", i + 1, n,
                (i + 1) * 100 / n, name.c_str(), formatBytes(static_cast<int64_t>(bytes)).c_str());
    }
    pause(stop, pauseTime);
  }
  if (n == 0 && stop.stop_requested()) {
    debugLine(debug, "[ContentIndex] Re-indexing cancelled.");
    return;
  }
  fresh->Compact();
  const size_t docs = fresh->Docs();
  const size_t terms = fresh->Terms();
  {
    std::unique_lock lock(mu_);
    // A run superseded after its last file swaps nothing either: the newest run wins.
    if (stop.stop_requested()) {
      lock.unlock();
      debugLine(debug, "[ContentIndex] Re-indexing cancelled.");
      return;
    }
    store_.swap(fresh);
    lastIndexTime_.store(nowNanos());
  }
  fresh.reset();  // the previous maps, freed outside the lock
  debugLine(
      debug,
      "[ContentIndex] Background content indexing completed. Total files: %zu, unique tokens: %zu",
      docs, terms);
}

void contentIndexer::IndexFile(const std::string& path) {
  int64_t limit;
  {
    std::unique_lock lock(mu_);
    if (!enabled_ || dirs_.empty()) return;
    bool inside = std::any_of(dirs_.begin(), dirs_.end(),
                              [&](const std::string& d) { return inFolder(path, d); });
    if (!inside) return;
    store_->Remove(path);
    limit = maxSizeBytes_;
  }
  if (!isTextExtension(extensionKey(path))) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (st.st_size == 0 || st.st_size > limit) return;
  TextFile f = ReadTextFile(path, limit);
  if (!f.ok) return;
  std::unique_lock lock(mu_);
  store_->Put(path, std::move(f.content), f.tokens);  // replaces an entry stored meanwhile
}

// Workers of one content search; read once.
const unsigned kSearchWorkers = std::max(1u, std::thread::hardware_concurrency());
// Below this much stored text one thread scans faster than several can be started.
constexpr size_t kParallelSearchBytes = 8 << 20;

// The query's terms, ready to be tried on one stored text after another.
class queryMatcher {
 public:
  explicit queryMatcher(std::vector<std::string> terms) : terms_(std::move(terms)) {
    allAscii_ = std::all_of(terms_.begin(), terms_.end(), [](const std::string& t) {
      return std::all_of(t.begin(), t.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
  }

  // The excerpt around the first hit when the text holds every term.
  std::optional<std::string> Match(const contentStore::Doc& doc) const {
    constexpr size_t npos = std::string_view::npos;
    const std::string_view text = doc.text;
    size_t bestPos = npos;
    size_t bestLen = 0;
    auto keep = [&](size_t p, size_t len) {
      if (p < bestPos) {  // equal positions: the earlier term stays
        bestPos = p;
        bestLen = len;
      }
    };
    if (allAscii_ && doc.fold != FoldKind::kShifting) {
      // Positions in the text are positions in its lower-cased form: fold ASCII on the fly.
      for (const std::string& t : terms_) {
        size_t p = FindFoldedAscii(text, t);
        if (p == npos) return std::nullopt;
        keep(p, t.size());
      }
    } else if (doc.fold == FoldKind::kAscii) {
      return std::nullopt;  // a term with a byte from 0x80 up never occurs in an ASCII text
    } else {
      // Reused across texts and searches of this thread: no allocation once warm.
      thread_local std::string lowered;
      LowerInto(text, lowered);
      const std::string_view low = lowered;
      for (const std::string& t : terms_) {
        size_t p = low.find(t);
        if (p == npos) return std::nullopt;
        keep(p, t.size());
      }
      if (doc.fold == FoldKind::kShifting) {
        // Map the hit back onto the stored text, so that the excerpt shows it.
        size_t start = MapLoweredPos(text, bestPos);
        size_t end = MapLoweredPos(text, bestPos + bestLen);
        bestPos = start;
        bestLen = end - start;
      }
    }
    return ExtractSnippet(text, static_cast<int64_t>(bestPos), static_cast<int64_t>(bestLen));
  }

 private:
  std::vector<std::string> terms_;
  bool allAscii_ = true;
};

std::vector<ContentMatch> contentIndexer::SearchContent(std::string_view query,
                                                        std::string_view scope,
                                                        int64_t limit) const {
  std::vector<ContentMatch> matches;
  std::shared_lock lock(mu_);  // held for the whole scan, by the workers' caller
  if (!enabled_ || dirs_.empty()) return matches;
  std::vector<std::string> terms = parseQueryTokens(query);
  if (terms.empty()) return matches;
  while (!scope.empty() && scope.back() == '/') scope.remove_suffix(1);
  const queryMatcher matcher(std::move(terms));
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;

  auto scan = [&](size_t begin, size_t end, std::vector<ContentMatch>& out,
                  std::atomic<size_t>* found) {
    store_->ForEachDoc(begin, end, [&](const contentStore::Doc& doc) {
      if (found && found->load(std::memory_order_relaxed) >= want) return false;
      if (!scope.empty() && !base::HasPrefix(doc.path, scope)) return true;
      std::optional<std::string> snippet = matcher.Match(doc);
      if (!snippet) return true;
      out.push_back({doc.path, std::move(*snippet)});
      if (found) return found->fetch_add(1, std::memory_order_relaxed) + 1 < want;
      return out.size() < want;
    });
  };

  const size_t slots = store_->Slots();
  if (kSearchWorkers == 1 || store_->TextBytes() < kParallelSearchBytes) {
    scan(0, slots, matches, nullptr);
    return matches;
  }
  // Large indexes: the slots are split among workers, which stop once enough files matched.
  std::atomic<size_t> found{0};
  std::vector<std::vector<ContentMatch>> parts(kSearchWorkers);
  const size_t chunk = (slots + kSearchWorkers - 1) / kSearchWorkers;
  {
    std::vector<std::jthread> workers;
    for (size_t w = 1; w < kSearchWorkers && w * chunk < slots; ++w) {
      auto part = [&, w] { scan(w * chunk, std::min(slots, (w + 1) * chunk), parts[w], &found); };
      try {
        workers.emplace_back(part);
      } catch (const std::system_error&) {
        part();  // no thread to be had: this share is scanned here, and the search still answers
      }
    }
    scan(0, std::min(slots, chunk), parts[0], &found);
  }
  for (auto& part : parts)
    for (auto& m : part) {
      if (matches.size() == want) break;
      matches.push_back(std::move(m));
    }
  return matches;
}

}  // namespace

std::shared_ptr<ContentIndexer> NewContentIndexer() { return std::make_shared<contentIndexer>(); }

std::chrono::milliseconds RebuildPause(size_t n) {
  if (n <= 100) return std::chrono::milliseconds(25);
  if (n <= 500) return std::chrono::milliseconds(10);
  return std::chrono::milliseconds(1);
}

}  // namespace engine
