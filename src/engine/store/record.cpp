#include "engine/store/record.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/text.h"

namespace engine {

void RecordPtr::release() {
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p_->~FileRecord();
    ::operator delete(static_cast<void*>(p_));
  }
  p_ = nullptr;
}

static_assert(sizeof(FileRecord) == 64, "the search loop counts on compact record fields");

std::string_view FileRecord::Snippet() const {
  if (!hasSnippet_) return {};
  // The snippet follows the last text of the record that is not a range of the paths.
  uint32_t off = nameInPath_ ? tailOff() + (extAliased_ ? 0 : extLen_) : nameLowerOff_ + nameLowerLen_;
  uint32_t len;
  std::memcpy(&len, data() + off, sizeof len);
  return {data() + off + sizeof len, len};
}

// Lays out one record and its text in a single allocation: PathLower, Path unless it equals
// PathLower, then whichever of Ext, Name and NameLower are not ranges of the paths, then the
// snippet. Fields given as ranges alias the path text; the rest is copied.
struct RecordBuilder {
  std::string_view path;
  std::string lowerOwned;
  bool lowerShared = false;

  // The name: a range of the path (and its lower-cased copy), or text of its own.
  bool nameInPath = false;
  size_t nameStart = 0, nameLen = 0, lowerStart = 0, lowerLen = 0;
  std::string nameText, nameLowerText;

  // The extension: the end of NameLower, or text of its own.
  bool extAliased = false;
  std::string extText;
  size_t extLen = 0;

  std::string_view snippet;

  std::string_view pathLower() const { return lowerShared ? path : std::string_view(lowerOwned); }
  std::string_view nameLower() const {
    return nameInPath ? pathLower().substr(lowerStart, lowerLen) : std::string_view(nameLowerText);
  }

  void setPath(std::string_view p) {
    path = p;
    lowerOwned = base::ToLower(p);
    lowerShared = lowerOwned == p;
    if (lowerShared) lowerOwned.clear();
  }
  void setPathWithLower(std::string_view p, std::string_view lower) {
    path = p;
    lowerShared = lower == p;
    if (!lowerShared) lowerOwned = std::string(lower);
  }
  // The name is path[start, start + len), bounded by "/" or the ends of the path.
  void setNameRange(size_t start, size_t len) {
    nameInPath = true;
    nameStart = start;
    nameLen = len;
    if (lowerShared) {
      lowerStart = start;
      lowerLen = len;
    } else {
      // Lower-casing never joins bytes across an ASCII "/", so the lower-cased name sits at the
      // length of the lower-cased prefix.
      lowerStart = base::ToLower(path.substr(0, start)).size();
      lowerLen = base::ToLower(path.substr(start, len)).size();
    }
  }
  void setNameText(std::string_view name, std::string_view lower) {
    nameInPath = false;
    nameText = std::string(name);
    nameLowerText = std::string(lower);
  }
  void setExt(std::string_view ext) {
    extLen = ext.size();
    extAliased = ext.empty() || nameLower().ends_with(ext);
    if (!extAliased) extText = std::string(ext);
  }

  RecordPtr build(int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir) {
    const std::string_view lower = pathLower();
    const size_t pathOff = lowerShared ? 0 : lower.size();
    const size_t tailOff = pathOff + path.size();
    size_t total = tailOff + (extAliased ? 0 : extLen);
    const size_t nameOff = nameInPath ? pathOff + nameStart : total;
    if (!nameInPath) total += nameText.size();
    const size_t nameLowerOff = nameInPath ? lowerStart : total;
    if (!nameInPath) total += nameLowerText.size();
    const size_t snippetOff = total;
    if (!snippet.empty()) total += sizeof(uint32_t) + snippet.size();

    void* mem = ::operator new(sizeof(FileRecord) + total);
    auto* r = new (mem) FileRecord();
    char* d = r->data();
    std::memcpy(d, lower.data(), lower.size());
    if (!lowerShared) std::memcpy(d + pathOff, path.data(), path.size());
    if (!extAliased) std::memcpy(d + tailOff, extText.data(), extLen);
    if (!nameInPath) {
      std::memcpy(d + nameOff, nameText.data(), nameText.size());
      std::memcpy(d + nameLowerOff, nameLowerText.data(), nameLowerText.size());
    }
    if (!snippet.empty()) {
      uint32_t len = static_cast<uint32_t>(snippet.size());
      std::memcpy(d + snippetOff, &len, sizeof len);
      std::memcpy(d + snippetOff + sizeof len, snippet.data(), snippet.size());
    }
    r->pathLen_ = static_cast<uint32_t>(path.size());
    r->pathLowerLen_ = static_cast<uint32_t>(lower.size());
    r->nameOff_ = static_cast<uint32_t>(nameOff);
    r->nameLen_ = static_cast<uint32_t>(nameInPath ? nameLen : nameText.size());
    r->nameLowerOff_ = static_cast<uint32_t>(nameLowerOff);
    r->nameLowerLen_ = static_cast<uint32_t>(nameInPath ? lowerLen : nameLowerText.size());
    r->extLen_ = static_cast<uint32_t>(extLen);
    r->isDir_ = isDir;
    r->lowerShared_ = lowerShared;
    r->nameInPath_ = nameInPath;
    r->extAliased_ = extAliased;
    r->hasSnippet_ = !snippet.empty();
    r->size_ = size;
    r->createdAt_ = createdAt;
    r->modifiedAt_ = modifiedAt;
    return RecordPtr(r);
  }
};

namespace {

// Where the last element of path lies: [start, end). For the two special cases (empty path,
// path of slashes only) the name is "." (not in the path) or "/" (its first byte).
struct NameRange {
  size_t start, end;
};

NameRange lastElement(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? NameRange{0, 0} : NameRange{0, 1};
  size_t slash = path.rfind('/', end - 1);
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {start, end};
}

// The lower-cased text after the last "." of name; empty when there is none or it ends name.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  return base::ToLower(name.substr(dot + 1));
}

}  // namespace

RecordPtr NewFileRecord(std::string_view path, int64_t size, int64_t createdAt,
                        int64_t modifiedAt, bool isDir) {
  RecordBuilder b;
  b.setPath(path);
  std::string_view name = ".";
  if (path.empty()) {
    b.setNameText(".", ".");
  } else {
    NameRange nr = lastElement(path);
    name = path.substr(nr.start, nr.end - nr.start);
    b.setNameRange(nr.start, nr.end - nr.start);
  }
  b.setExt(isDir ? std::string() : extensionOf(name));
  return b.build(size, createdAt, modifiedAt, isDir);
}

RecordPtr MakeStoredRecord(std::string_view path, std::string_view name, std::string_view ext,
                           int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir) {
  RecordBuilder b;
  b.setPath(path);
  NameRange nr = lastElement(path);
  if (!path.empty() && path.substr(nr.start, nr.end - nr.start) == name) {
    b.setNameRange(nr.start, nr.end - nr.start);
  } else {
    b.setNameText(name, base::ToLower(name));
  }
  b.setExt(ext);
  return b.build(size, createdAt, modifiedAt, isDir);
}

RecordPtr WithSnippet(const FileRecord& rec, std::string_view snippet) {
  RecordBuilder b;
  b.setPathWithLower(rec.Path(), rec.PathLower());
  b.setNameText(rec.Name(), rec.NameLower());
  b.setExt(rec.Ext());
  b.snippet = snippet;
  return b.build(rec.Size(), rec.CreatedAt(), rec.ModifiedAt(), rec.IsDir());
}

namespace {
// What every read of a record's fields asks of statx.
constexpr unsigned kRecordStatusMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
}  // namespace

int ReadEntryStatus(int dirfd, const char* name, struct statx& st) {
  return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, kRecordStatusMask, &st);
}

RecordFields FieldsOf(const struct statx& st) {
  const int64_t modified = st.stx_mtime.tv_sec;
  // A birth time of 0 (files written by image tools carry it) is unknown, like a missing one.
  const int64_t created = (st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0
                              ? static_cast<int64_t>(st.stx_btime.tv_sec)
                              : modified;
  return {static_cast<int64_t>(st.stx_size), created, modified, S_ISDIR(st.stx_mode)};
}

base::Result<RecordPtr> ExtractRecord(const std::string& path) {
  struct statx st {};
  // Through folder handles when the path is too long to be used whole.
  if (base::StatxPath(path, kRecordStatusMask, st) != 0) {
    return {nullptr, base::Error::FromErrno(errno, "lstat", path)};
  }
  const RecordFields f = FieldsOf(st);
  return {NewFileRecord(path, f.size, f.created, f.modified, f.isDir), {}};
}

}  // namespace engine
