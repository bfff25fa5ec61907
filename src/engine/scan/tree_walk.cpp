#include "engine/scan/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace engine {

namespace {

// Folders up to this depth keep their descriptor open while their subfolders are walked.
constexpr size_t kHeldLevels = 64;
// Walkers of one walk at most.
constexpr unsigned kMaxWalkers = 8;

// Opens the folder name relative to the open folder dirfd, never through a link.
base::UniqueFd openChild(int dirfd, const char* name) {
  return base::UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder waiting for a walker: its path and depth, opened already (or the open's errno).
struct Job {
  std::string path;
  size_t depth = 0;
  base::UniqueFd fd;
  int err = 0;
};

}  // namespace

bool WalkOrderLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

unsigned WalkersForLargeTree() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWalkers); }

const std::string& WalkFolder::ChildPath(size_t i) {
  // Entries below "/" are "/name", below "." just "name", below any other folder "folder/name".
  if (path_ == ".") {
    child_.clear();
  } else {
    child_.assign(path_);
    if (child_.empty() || child_.back() != '/') child_.push_back('/');
  }
  child_.append(Name(i));
  return child_;
}

void WalkFolder::MarkEntered(size_t i) {
  const std::string& p = ChildPath(i);
  if (WalkOrderLess(lastEntered_, p)) lastEntered_.assign(p);
}

// What the walkers of one walk share: the visitor, the stop, and the folders handed from a busy
// walker to an idle one.
struct WalkShare {
  const FolderVisitor& visit;
  std::stop_token stop;
  const std::function<bool(int, const std::string&, size_t)>& beforeListing;
  std::atomic<bool> ended{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;
  // The folder entered last in walk order, over the walkers that have finished.
  std::string lastEntered;
  int walkers = 1;
  int idle = 0;
  std::atomic<int> hungry{0};  // idle walkers, read without the lock

  bool endRequested() {
    if (stop.stop_requested()) ended.store(true, std::memory_order_relaxed);
    return ended.load(std::memory_order_relaxed);
  }

  // Hands the folder to an idle walker; false (job untouched) when none is idle any more.
  bool share(Job& job) {
    {
      std::lock_guard lock(mu);
      if (idle == 0) return false;
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return true;
  }
};

// One walker: depth first, names in byte order, with per-depth scratch space.
struct TreeWalker {
  struct Level {
    base::FolderNames names;
    std::vector<uint32_t> enter;
    std::string child;
  };

  WalkShare& sh;
  unsigned worker;
  std::string lastEntered;
  std::deque<Level> levels;  // a deque keeps references to earlier levels valid as it grows
  std::unique_ptr<char[]> buf{new char[base::kFolderReadBuffer]};

  // Takes folders off the shared list and walks them until every walker is idle and the list
  // is empty.
  void serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(sh.mu);
        ++sh.idle;
        sh.hungry.store(sh.idle, std::memory_order_relaxed);
        if (sh.idle == sh.walkers) sh.cv.notify_all();
        sh.cv.wait(lock, [&] { return !sh.jobs.empty() || sh.idle == sh.walkers; });
        if (sh.jobs.empty()) break;  // nobody has anything left to hand out
        job = std::move(sh.jobs.back());
        sh.jobs.pop_back();
        --sh.idle;
        sh.hungry.store(sh.idle, std::memory_order_relaxed);
      }
      if (!sh.ended.load(std::memory_order_relaxed)) walk(std::move(job.fd), job.err, job.path, job.depth);
    }
    std::lock_guard lock(sh.mu);
    if (WalkOrderLess(sh.lastEntered, lastEntered)) sh.lastEntered = std::move(lastEntered);
  }

  // Lists and visits the folder at path (open as fd, or not opened for err), then walks the
  // subfolders the visitor entered. False when the walk must end.
  bool walk(base::UniqueFd fd, int err, const std::string& path, size_t depth) {
    if (sh.endRequested()) return false;
    if (fd.valid() && sh.beforeListing && !sh.beforeListing(fd.get(), path, depth)) return true;
    if (WalkOrderLess(lastEntered, path)) lastEntered.assign(path);
    while (levels.size() <= depth) levels.emplace_back();
    Level& level = levels[depth];
    level.names.items.clear();
    level.names.names.clear();
    level.enter.clear();
    if (fd.valid()) {
      err = base::ReadFolderNames(fd.get(), buf.get(), level.names);
      base::FolderNames& ls = level.names;
      std::sort(ls.items.begin(), ls.items.end(), [&ls](const base::FolderNames::Item& a, const base::FolderNames::Item& b) {
        return ls.name(a) < ls.name(b);
      });
    }
    {
      WalkFolder folder(path, depth, worker, fd.get(), err, level.names, level.enter, level.child, lastEntered,
                        sh.stop);
      if (!sh.visit(folder)) {
        sh.ended.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    if (level.enter.empty()) return true;
    std::sort(level.enter.begin(), level.enter.end());
    level.enter.erase(std::unique(level.enter.begin(), level.enter.end()), level.enter.end());
    // Deep folders are closed before their subfolders are walked; those are opened by path.
    if (depth >= kHeldLevels) fd.reset();
    std::string childPath;
    for (uint32_t i : level.enter) {
      if (sh.endRequested()) return false;
      const base::FolderNames& ls = level.names;
      const base::FolderNames::Item& it = ls.items[i];
      if (path != ".") {
        childPath.assign(path);
        if (childPath.empty() || childPath.back() != '/') childPath.push_back('/');
      } else {
        childPath.clear();
      }
      childPath.append(ls.name(it));
      base::UniqueFd child = fd.valid() ? openChild(fd.get(), ls.cname(it)) : base::OpenFolder(childPath);
      const int childErr = child.valid() ? 0 : errno;
      if (sh.hungry.load(std::memory_order_relaxed) > 0) {
        Job job{childPath, depth + 1, std::move(child), childErr};
        if (sh.share(job)) continue;
        child = std::move(job.fd);
      }
      if (!walk(std::move(child), childErr, childPath, depth + 1)) return false;
    }
    return true;
  }
};

TreeWalkResult WalkTree(const std::string& root, const TreeWalkOptions& options, const FolderVisitor& visit) {
  base::UniqueFd fd = base::OpenFolder(root, options.followRootLink);
  const int err = fd.valid() ? 0 : errno;
  return WalkTreeFrom(std::move(fd), err, root, options, visit);
}

TreeWalkResult WalkTreeFrom(base::UniqueFd fd, int err, const std::string& root, const TreeWalkOptions& options,
                            const FolderVisitor& visit) {
  WalkShare sh{visit, options.stop, options.beforeListing};
  const int helpers = static_cast<int>(std::clamp(options.threads, 1u, kMaxWalkers)) - 1;
  TreeWalker first{sh, 0};
  if (helpers == 0) {
    first.walk(std::move(fd), err, root, 0);
    return {sh.ended.load() || sh.stop.stop_requested(), std::move(first.lastEntered)};
  }
  sh.jobs.push_back(Job{root, 0, std::move(fd), err});
  {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(sh.mu);
      sh.walkers = 1 + helpers;
    }
    for (int i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back([&sh, i] {
          TreeWalker w{sh, static_cast<unsigned>(i + 1)};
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
  }
  return {sh.ended.load() || sh.stop.stop_requested(), std::move(sh.lastEntered)};
}

}  // namespace engine
