// FileRecord: one file or folder of the name index.
//
// A record is immutable once made and shared by whoever holds it (a scan's batch, a search page,
// a reply); it lives until its last RecordPtr goes away. The index itself keeps records in a
// more compact form (engine/store.h) and makes FileRecords for the pages it returns; records
// whose name or extension the path does not give are kept as they are. All text of a record
// (path, its lower-cased copy, name, extension, excerpt) lives in one allocation right behind the
// record's fields. Name and NameLower are views into Path and PathLower, Ext a view into
// NameLower, and PathLower shares Path's bytes when the path is already lower-case. The fields
// take 64 bytes.
//
// RecordPtr is an intrusive, thread-safe reference count (like std::shared_ptr<const FileRecord>,
// without the separate control block). Any thread may copy and read records without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct statx;

namespace engine {

class RecordPtr;

class FileRecord {
 public:
  std::string_view Path() const { return {data() + pathOff(), pathLen_}; }
  std::string_view Name() const { return {data() + nameOff_, nameLen_}; }
  std::string_view Ext() const {
    return {data() + (extAliased_ ? nameLowerOff_ + nameLowerLen_ - extLen_ : tailOff()), extLen_};
  }
  int64_t Size() const { return size_; }
  int64_t CreatedAt() const { return createdAt_; }
  int64_t ModifiedAt() const { return modifiedAt_; }
  bool IsDir() const { return isDir_; }
  std::string_view Snippet() const;
  std::string_view NameLower() const { return {data() + nameLowerOff_, nameLowerLen_}; }
  // First in the record's text, right behind the fields: the search loop reads the fields and
  // this text from adjacent memory.
  std::string_view PathLower() const { return {data(), pathLowerLen_}; }
  // True when NameLower lies inside PathLower, so a substring found in the name is also found
  // in the path and matching may search the path alone.
  bool NameInPath() const { return nameInPath_; }

  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

 private:
  friend class RecordPtr;
  friend struct RecordBuilder;
  FileRecord() = default;
  ~FileRecord() = default;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
  // Text layout: PathLower, Path (absent when equal to PathLower), then the texts that are not
  // ranges of those two, in this order: Ext, Name, NameLower, snippet (length-prefixed).
  uint32_t pathOff() const { return lowerShared_ ? 0 : pathLowerLen_; }
  uint32_t tailOff() const { return pathOff() + pathLen_; }

  // The fields a name search reads for every record (the lower-cased path's length and the
  // flags) come last, right before the text, so they share cache lines with PathLower.
  int64_t size_ = 0, createdAt_ = 0, modifiedAt_ = 0;
  mutable std::atomic<uint32_t> refs_{0};
  uint32_t pathLen_ = 0;
  uint32_t nameOff_ = 0, nameLen_ = 0;
  uint32_t nameLowerOff_ = 0, nameLowerLen_ = 0;
  uint32_t extLen_ = 0;
  uint32_t pathLowerLen_ = 0;
  bool isDir_ : 1 = false;
  bool lowerShared_ : 1 = false;  // Path and PathLower are the same bytes
  bool nameInPath_ : 1 = false;   // Name and NameLower are ranges of Path and PathLower
  bool extAliased_ : 1 = false;   // Ext is the end of NameLower
  bool hasSnippet_ : 1 = false;
};

// Shared owner of an immutable FileRecord.
class RecordPtr {
 public:
  RecordPtr() = default;
  RecordPtr(std::nullptr_t) {}
  RecordPtr(const RecordPtr& o) : p_(o.p_) { retain(); }
  RecordPtr(RecordPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RecordPtr& operator=(const RecordPtr& o) {
    RecordPtr(o).swap(*this);
    return *this;
  }
  RecordPtr& operator=(RecordPtr&& o) noexcept {
    RecordPtr(std::move(o)).swap(*this);
    return *this;
  }
  ~RecordPtr() { release(); }

  // Another owner of r, which some RecordPtr must already hold (a snapshot list, for example).
  static RecordPtr Share(const FileRecord* r) { return RecordPtr(const_cast<FileRecord*>(r)); }

  const FileRecord* get() const { return p_; }
  const FileRecord* operator->() const { return p_; }
  const FileRecord& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const RecordPtr& o) const { return p_ == o.p_; }
  void swap(RecordPtr& o) noexcept { std::swap(p_, o.p_); }

 private:
  friend struct RecordBuilder;
  explicit RecordPtr(FileRecord* p) : p_(p) { retain(); }
  void retain() const {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release();
  FileRecord* p_ = nullptr;
};

// Makes a record for path: Name is the last element (trailing "/" dropped; "." for an empty
// path, "/" for a path of slashes), Ext the lower-cased text after the last "." of Name (empty
// for folders and for names without a dot or ending in one), lower-cased copies computed once.
RecordPtr NewFileRecord(std::string_view path, int64_t size, int64_t createdAt,
                        int64_t modifiedAt, bool isDir);

// Makes a record with Name and Ext exactly as given (the index cache file stores them).
RecordPtr MakeStoredRecord(std::string_view path, std::string_view name, std::string_view ext,
                           int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir);

// A copy of rec (lower-cased copies included) that carries snippet; used for content results.
RecordPtr WithSnippet(const FileRecord& rec, std::string_view snippet);

// Reads the status of the entry at path itself (a final symbolic link is not followed) and makes
// its record; the birth time stands in for CreatedAt where the file system reports one (a birth
// time of 0 counts as none), else the modification time. On failure returns the status call's error ("lstat PATH: ...").
base::Result<RecordPtr> ExtractRecord(const std::string& path);

// Reads the status of the entry name relative to the open folder dirfd (with AT_FDCWD, name is a
// path), as every reader of a record's fields does: the entry itself (a final link not
// followed, no automount triggered), with its type, mode, size, modification and birth times.
// Returns 0, or -1 with errno set, as statx.
int ReadEntryStatus(int dirfd, const char* name, struct statx& st);

// The fields of a record as a status read (ReadEntryStatus) gives them: the birth time stands in
// for CreatedAt where the file system reports one (a birth time of 0 counts as none), else the
// modification time.
struct RecordFields {
  int64_t size = 0, created = 0, modified = 0;
  bool isDir = false;
};
RecordFields FieldsOf(const struct statx& st);

}  // namespace engine
