#include "engine/record.h"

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

// Lays out one record and its text in a single allocation. Each text field is either a range of
// text already placed (path, lower-cased path) or appended after it.
struct RecordBuilder {
  struct Span {
    uint32_t off = 0, len = 0;
  };

  std::string_view path;
  std::string pathLowerOwned;
  bool lowerShared = false;
  // Fields given as text, placed after the path (and lower-cased path) unless they alias a range.
  std::string tail;
  Span name, nameLower, ext, snippet;
  bool nameInPath = false;

  uint32_t pathLowerOff() const { return lowerShared ? 0 : static_cast<uint32_t>(path.size()); }
  uint32_t tailOff() const {
    return static_cast<uint32_t>(path.size() + (lowerShared ? 0 : pathLowerOwned.size()));
  }
  Span append(std::string_view s) {
    Span sp{static_cast<uint32_t>(tailOff() + tail.size()), static_cast<uint32_t>(s.size())};
    tail.append(s);
    return sp;
  }

  void setPath(std::string_view p) {
    path = p;
    pathLowerOwned = base::ToLower(p);
    lowerShared = pathLowerOwned == p;
    if (lowerShared) pathLowerOwned.clear();
  }
  std::string_view pathLower() const { return lowerShared ? path : pathLowerOwned; }
  // The text a span refers to, before the record is built.
  std::string_view textAt(Span sp) const {
    if (sp.off >= tailOff()) return std::string_view(tail).substr(sp.off - tailOff(), sp.len);
    if (sp.off >= pathLowerOff() && !lowerShared) return pathLower().substr(sp.off - pathLowerOff(), sp.len);
    return path.substr(sp.off, sp.len);
  }

  RecordPtr build(int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir) {
    const size_t total = tailOff() + tail.size();
    void* mem = ::operator new(sizeof(FileRecord) + total);
    auto* r = new (mem) FileRecord();
    char* d = r->data();
    std::memcpy(d, path.data(), path.size());
    if (!lowerShared) std::memcpy(d + path.size(), pathLowerOwned.data(), pathLowerOwned.size());
    std::memcpy(d + tailOff(), tail.data(), tail.size());
    r->pathLen_ = static_cast<uint32_t>(path.size());
    r->pathLowerOff_ = pathLowerOff();
    r->pathLowerLen_ = static_cast<uint32_t>(pathLower().size());
    r->nameOff_ = name.off;
    r->nameLen_ = name.len;
    r->nameLowerOff_ = nameLower.off;
    r->nameLowerLen_ = nameLower.len;
    r->extOff_ = ext.off;
    r->extLen_ = ext.len;
    r->snippetOff_ = snippet.off;
    r->snippetLen_ = snippet.len;
    r->isDir_ = isDir;
    r->nameInPath_ = nameInPath;
    r->size_ = size;
    r->createdAt_ = createdAt;
    r->modifiedAt_ = modifiedAt;
    return RecordPtr(r);
  }
};

namespace {

// Where the last element of path lies: [start, end). Returns false for the two special cases
// (empty path, path of slashes only), where the name is "." or "/".
struct NameRange {
  size_t start, end;
};

NameRange lastElement(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) {
    // "" -> "." (not in the path); "///" -> "/" (the first byte).
    return path.empty() ? NameRange{0, 0} : NameRange{0, 1};
  }
  size_t slash = path.rfind('/', end - 1);
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {start, end};
}

// Places name, nameLower and ext, aliasing the path's bytes wherever the text is already there.
// nameStart is the position of name inside the path, or npos when it is not a range of it.
void placeName(RecordBuilder& b, std::string_view name, size_t nameStart) {
  if (nameStart != std::string_view::npos) {
    b.name = {static_cast<uint32_t>(nameStart), static_cast<uint32_t>(name.size())};
    // Lower-casing never joins bytes across an ASCII "/", and the name is bounded by "/" or the
    // ends of the path, so the lower-cased name sits at the lower-cased prefix's length.
    size_t lowerStart = b.lowerShared ? nameStart : base::ToLower(b.path.substr(0, nameStart)).size();
    std::string nameLower = b.lowerShared ? std::string() : base::ToLower(name);
    size_t lowerLen = b.lowerShared ? name.size() : nameLower.size();
    b.nameLower = {static_cast<uint32_t>(b.pathLowerOff() + lowerStart), static_cast<uint32_t>(lowerLen)};
    b.nameInPath = true;
  } else {
    b.name = b.append(name);
    b.nameLower = b.append(base::ToLower(name));
    b.nameInPath = false;
  }
}

}  // namespace

RecordPtr NewFileRecord(std::string_view path, int64_t size, int64_t createdAt,
                        int64_t modifiedAt, bool isDir) {
  RecordBuilder b;
  b.setPath(path);
  NameRange nr = lastElement(path);
  std::string_view name;
  if (path.empty()) {
    placeName(b, ".", std::string_view::npos);
    name = ".";
  } else {
    name = path.substr(nr.start, nr.end - nr.start);
    placeName(b, name, nr.start);
  }
  if (!isDir) {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
      // The extension is the lower-cased text after the last dot: the tail of the lower-cased
      // name after its last dot ("." is ASCII, so lower-casing keeps it in place).
      uint32_t extLen = static_cast<uint32_t>(base::ToLower(name.substr(dot + 1)).size());
      b.ext = {b.nameLower.off + b.nameLower.len - extLen, extLen};
    }
  }
  b.snippet = {b.tailOff() + static_cast<uint32_t>(b.tail.size()), 0};
  return b.build(size, createdAt, modifiedAt, isDir);
}

RecordPtr MakeStoredRecord(std::string_view path, std::string_view name, std::string_view ext,
                           int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir) {
  RecordBuilder b;
  b.setPath(path);
  NameRange nr = lastElement(path);
  bool aliased = !path.empty() && path.substr(nr.start, nr.end - nr.start) == name;
  placeName(b, name, aliased ? nr.start : std::string_view::npos);
  // The stored extension is kept as stored; it aliases the end of the lower-cased name when it
  // is the text after that name's last dot, which is the usual case.
  std::string_view nameLower = b.textAt(b.nameLower);
  size_t dot = nameLower.rfind('.');
  if (!ext.empty() && dot != std::string_view::npos && nameLower.substr(dot + 1) == ext) {
    b.ext = {b.nameLower.off + static_cast<uint32_t>(dot + 1), static_cast<uint32_t>(ext.size())};
  } else if (!ext.empty()) {
    b.ext = b.append(ext);
  }
  b.snippet = {b.tailOff() + static_cast<uint32_t>(b.tail.size()), 0};
  return b.build(size, createdAt, modifiedAt, isDir);
}

RecordPtr WithSnippet(const FileRecord& rec, std::string_view snippet) {
  RecordBuilder b;
  b.path = rec.Path();
  b.lowerShared = rec.PathLower() == rec.Path();
  if (!b.lowerShared) b.pathLowerOwned = std::string(rec.PathLower());
  b.name = b.append(rec.Name());
  b.nameLower = b.append(rec.NameLower());
  b.ext = b.append(rec.Ext());
  b.snippet = b.append(snippet);
  b.nameInPath = false;
  return b.build(rec.Size(), rec.CreatedAt(), rec.ModifiedAt(), rec.IsDir());
}

base::Result<RecordPtr> ExtractRecord(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return {nullptr, base::Error::FromErrno(errno, "lstat", path)};
  }
  int64_t modified = st.stx_mtime.tv_sec;
  int64_t created = (st.stx_mask & STATX_BTIME) ? static_cast<int64_t>(st.stx_btime.tv_sec) : modified;
  bool isDir = S_ISDIR(st.stx_mode);
  return {NewFileRecord(path, static_cast<int64_t>(st.stx_size), created, modified, isDir), {}};
}

}  // namespace engine
