#include "engine/live/fanotify_stream.h"

#include "engine/live/stream_base.h"

namespace engine {
namespace {

constexpr uint64_t kFanotifyMask = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE |
                                   FAN_ATTRIB | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;

bool sameFsid(const fsid_t& a, const fsid_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class FanotifyStream final : public StreamBase {
 public:
  FanotifyStream(std::string root, const EventStreamOptions& o) : StreamBase(std::move(root), o) {}
  ~FanotifyStream() override { stopThread(); }

  // Marks every file system at and below the root; false (and nothing held) when fanotify is
  // not available or any mark is refused. No descriptor of a mount is kept: a mark belongs to
  // the file system, and the mounts are opened only while the events of one read are resolved,
  // so that the stream never keeps a file system from being unmounted.
  bool Open() {
    if (!resolveRoot()) return false;
    fd_ = UniqueFd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                   O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!fd_.valid() || !initWake()) return false;

    // The mount holding the root, and every mount below it.
    UniqueFd table = base::OpenMountInfoForPoll();
    const std::vector<base::MountEntry> entries = base::ReadMountInfo();
    base::MountEntry holder{.mountPoint = "/"};
    for (const base::MountEntry& m : entries) {
      if (base::IsUnder(realRoot_, m.mountPoint) && m.mountPoint.size() >= holder.mountPoint.size()) holder = m;
    }
    if (!addMount(holder.id, realRoot_, holder.mountPoint)) return false;
    for (const base::MountEntry& m : mountsBelowRoot(entries)) {
      if (m.mountPoint == holder.mountPoint) continue;
      if (!addMount(m.id, m.mountPoint, m.mountPoint)) return false;
    }
    if (table.valid()) followMounts(std::move(table), entries);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    return true;
  }

  EventStreamInfo Info() const override {
    return {.fanotify = true,
            .ready = ready_.load(),
            .watches = marks_.load(),
            .unwatched = 0,
            .overflows = overflows_.load(),
            .eventsRead = eventsRead_.load(),
            .delivered = delivered_.load()};
  }

 private:
  // One mount of a marked file system. One mark per file system covers every mount of it; each
  // mount is known, because a folder's handle names a place in the file system, which each
  // mount (a bind mount of a subfolder, a second mount) shows at a path of its own.
  struct MountOf {
    int id;  // the mount's ID in the mount table
    fsid_t fsid;
    std::string openAt;  // a folder of the mount to open it by
    std::string point;   // where the mount shows the file system
  };

  // Knows the mount with the given ID, opened by the folder openAt, and marks its file system
  // unless a known mount shows it already. False when the folder cannot be read or the mark is
  // refused.
  bool addMount(int id, const std::string& openAt, const std::string& point) {
    struct statfs sfs;
    if (::statfs(openAt.c_str(), &sfs) != 0) return false;
    bool known = false;
    for (const MountOf& m : mounts_) known = known || sameFsid(m.fsid, sfs.f_fsid);
    if (!known &&
        ::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, AT_FDCWD, openAt.c_str()) != 0) {
      return false;
    }
    mounts_.push_back({id, sfs.f_fsid, openAt, point});
    countMarks();
    return true;
  }
  void countMarks() {
    int64_t n = 0;
    for (size_t i = 0; i < mounts_.size(); ++i) {
      bool first = true;
      for (size_t j = 0; j < i; ++j) first = first && !sameFsid(mounts_[j].fsid, mounts_[i].fsid);
      n += first;
    }
    marks_.store(n);
  }

  // A file system mounted below the root after the start: marked (a refusal is told in a
  // warning line, and its changes then go unseen), then the mount point handed on as a new
  // folder, so the watcher walks it. Events made on it before the mark are covered by that walk, which comes after.
  void mounted(const base::MountEntry& m, const std::string& path) override {
    if (!addMount(m.id, m.mountPoint, m.mountPoint)) {
      const int err = errno;
      char line[512];
      std::snprintf(line, sizeof line, "Warning: FSEvents on %s: changes on the file system mounted at %s are not followed: %s",
                    root_.c_str(), m.mountPoint.c_str(), std::strerror(err));
      warn_(line);
    }
    deliver(path, FAN_CREATE | FAN_ONDIR);
  }
  // Unmounted: the mount is forgotten (the kernel ends the mark with the file system), and the
  // folder it covered is handed on, so the records of what was mounted there go.
  void unmounted(const base::MountEntry& m, const std::string& path) override {
    std::erase_if(mounts_, [&](const MountOf& k) { return k.id == m.id && k.point == m.mountPoint; });
    countMarks();
    deliver(path, FAN_DELETE | FAN_ONDIR);
  }

  void run(std::stop_token st) {
    markReady();
    alignas(fanotify_event_metadata) char buf[64 * 1024];
    while (waitReadable(fd_.get(), st)) {
      for (;;) {
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) break;
        handleBuffer(buf, n);
        flush();
        if (st.stop_requested()) return;
      }
    }
  }

  // Records in the buffer follow each other without padding, so every field is copied out
  // rather than read in place.
  void handleBuffer(const char* buf, ssize_t len) {
    // The mounts opened to resolve this read's events are closed at its end.
    opened_.clear();
    opened_.resize(mounts_.size());
    struct CloseAtEnd {
      std::vector<OpenMount>& opened;
      ~CloseAtEnd() { opened.clear(); }
    } closeAtEnd{opened_};
    size_t n = static_cast<size_t>(len);
    for (size_t off = 0; off + sizeof(fanotify_event_metadata) <= n;) {
      fanotify_event_metadata md;
      std::memcpy(&md, buf + off, sizeof md);
      if (md.event_len < sizeof md || off + md.event_len > n) break;
      const char* ev = buf + off;
      off += md.event_len;
      ++read_;
      if (md.vers != FANOTIFY_METADATA_VERSION) continue;
      if (md.fd >= 0) ::close(md.fd);
      uint32_t flags = static_cast<uint32_t>(md.mask);
      if (md.mask & FAN_Q_OVERFLOW) {
        overflows_.fetch_add(1);
        reportLost(root_, "the kernel's event queue overflowed");
        continue;
      }
      std::vector<std::string> paths;
      for (size_t i = md.metadata_len; i + sizeof(fanotify_event_info_header) <= md.event_len;) {
        fanotify_event_info_header hdr;
        std::memcpy(&hdr, ev + i, sizeof hdr);
        if (hdr.len == 0 || i + hdr.len > md.event_len) break;
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
          paths = resolve(ev + i, hdr.len);
          break;
        }
        i += hdr.len;
      }
      for (std::string& path : paths) {
        // Keep only the watched tree, named as the caller named the root.
        if (!base::IsUnder(path, realRoot_)) continue;
        if (rules_.LeavesOutTree(path)) continue;
        deliver(shownPath(std::move(path)), flags);
      }
    }
  }

  // Every path of the entry: the folder's path (through its handle) joined with the entry's
  // name, as each mount of its file system shows it; none when the folder is gone or lies on a
  // file system this stream did not mark. rec is one DFID_NAME record.
  std::vector<std::string> resolve(const char* rec, size_t recLen) {
    std::vector<std::string> out;
    const size_t fsidOff = offsetof(fanotify_event_info_fid, fsid);
    const size_t fhOff = offsetof(fanotify_event_info_fid, handle);
    if (recLen < fhOff + sizeof(file_handle)) return out;
    fsid_t fsid;
    std::memcpy(&fsid, rec + fsidOff, sizeof fsid);
    file_handle head;
    std::memcpy(&head, rec + fhOff, sizeof head);
    const size_t handleEnd = fhOff + sizeof(file_handle) + head.handle_bytes;
    if (head.handle_bytes > MAX_HANDLE_SZ || handleEnd >= recLen) return out;
    alignas(file_handle) char fhBuf[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(fhBuf, rec + fhOff, sizeof(file_handle) + head.handle_bytes);
    std::string_view name(rec + handleEnd, ::strnlen(rec + handleEnd, recLen - handleEnd));
    for (size_t i = 0; i < mounts_.size(); ++i) {
      const MountOf& m = mounts_[i];
      if (!sameFsid(m.fsid, fsid)) continue;
      const int mountFd = openMount(i);
      if (mountFd < 0) continue;
      UniqueFd dfd(::open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(fhBuf), O_PATH | O_CLOEXEC));
      if (!dfd.valid()) continue;
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dfd.get());
      char target[PATH_MAX];
      ssize_t len = ::readlink(link, target, sizeof target);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof target) continue;
      std::string dir(target, static_cast<size_t>(len));
      if (dir.empty() || dir[0] != '/' || base::HasSuffix(dir, " (deleted)")) continue;
      // A folder outside what this mount shows comes back as some other path.
      if (!base::IsUnder(dir, m.point)) continue;
      std::string path = name.empty() || name == "." ? dir : base::JoinName(dir, name);
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    return out;
  }

  // The mount mounts_[i] opened for the current read (at its first use); -1 when it cannot be,
  // or when what its folder shows now is another file system (a mount over it not read yet).
  int openMount(size_t i) {
    OpenMount& o = opened_[i];
    if (!o.tried) {
      o.tried = true;
      UniqueFd fd(::open(mounts_[i].openAt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct statfs sfs;
      if (fd.valid() && ::fstatfs(fd.get(), &sfs) == 0 && sameFsid(sfs.f_fsid, mounts_[i].fsid)) o.fd = std::move(fd);
    }
    return o.fd.get();
  }

  UniqueFd fd_;
  std::vector<MountOf> mounts_;  // reader thread only, once the stream runs
  struct OpenMount {
    bool tried = false;
    UniqueFd fd;
  };
  std::vector<OpenMount> opened_;  // per mount of mounts_, during one read
  std::atomic<int64_t> marks_{0};  // file systems marked
};

}  // namespace

std::unique_ptr<EventStream> OpenFanotifyStream(const std::string& root, const EventStreamOptions& options) {
  auto fs = std::make_unique<FanotifyStream>(root, options);
  if (!fs->Open()) return nullptr;
  return fs;
}

}  // namespace engine
