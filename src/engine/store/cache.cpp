// Index cache file: the stream codec and the file written from a view and read into a store (cache.h).

#include "engine/store/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "engine/store/store.h"

namespace engine {

namespace {

// Both directions go through buffers of this size.
constexpr size_t kBufferSize = 262144;

// Type codes of the field descriptions.
enum TypeCode : uint8_t {
  kString = 1,
  kInt64 = 2,            // zig-zag varint
  kBool = 3,             // a bit of the record's flag byte
  kPathDerivedString = 4,  // written only when its flag bit is set; else derived from Path
};

struct FieldDesc {
  std::string_view name;
  uint8_t type;
};

constexpr std::string_view kTypeName = "diskFileRecord";
constexpr FieldDesc kFields[] = {
    {"Path", kString},       {"Name", kPathDerivedString}, {"Ext", kPathDerivedString},
    {"Size", kInt64},        {"CreatedAt", kInt64},        {"ModifiedAt", kInt64},
    {"IsDir", kBool},
};
constexpr size_t kMaxFieldName = 64;

// Bits of a record's flag byte.
enum Flag : uint8_t { kIsDir = 1, kHasName = 2, kHasExt = 4 };
constexpr uint8_t kKnownFlags = kIsDir | kHasName | kHasExt;

// The smallest record: flags, a path length, one path byte and three one-byte integers. A list
// length is checked against this before any room is reserved for it.
constexpr uint64_t kMinRecordBytes = 6;
// No path, name or extension is longer than this; a longer length field means damage.
constexpr uint64_t kMaxStringBytes = 16u << 20;
// The size of a stream that is not a regular file, and the most records room is made for in
// advance when the size is not known.
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxUnboundedReserve = 1u << 16;

// ---------------------------------------------------------------------------------------------
// Output

// Collects the stream into a string, or writes it to a file descriptor through a buffer of
// kBufferSize bytes. After the first write error every later write is dropped; err() tells.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  Writer(int fd, std::string name)
      : fd_(fd), name_(std::move(name)), buf_(new char[kBufferSize]), pos_(buf_.get()),
        end_(buf_.get() + kBufferSize) {}

  void put(const void* p, size_t n) {
    if (out_) {
      out_->append(static_cast<const char*>(p), n);
    } else if (n <= static_cast<size_t>(end_ - pos_)) {
      std::memcpy(pos_, p, n);
      pos_ += n;
    } else {
      putSlow(static_cast<const char*>(p), n);
    }
  }
  void putByte(uint8_t b) { put(&b, 1); }
  void putUvarint(uint64_t v) {
    char tmp[10];
    size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<char>(v);
    put(tmp, n);
  }
  void putVarint(int64_t v) {
    putUvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }
  void putString(std::string_view s) {
    putUvarint(s.size());
    put(s.data(), s.size());
  }

  // Writes out what the buffer holds.
  base::Error flush() {
    if (out_ || !err_.ok()) return err_;
    writeAll(buf_.get(), static_cast<size_t>(pos_ - buf_.get()));
    pos_ = buf_.get();
    return err_;
  }
  const base::Error& err() const { return err_; }

 private:
  void putSlow(const char* p, size_t n) {
    if (!err_.ok()) return;
    size_t room = static_cast<size_t>(end_ - pos_);
    std::memcpy(pos_, p, room);
    pos_ += room;
    p += room;
    n -= room;
    if (!flush().ok()) return;
    if (n >= kBufferSize) {
      writeAll(p, n);
      return;
    }
    std::memcpy(pos_, p, n);
    pos_ += n;
  }
  void writeAll(const char* p, size_t n) {
    while (n > 0 && err_.ok()) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = base::Error::FromErrno(errno, "write", name_);
      } else if (w == 0) {
        err_ = base::Error::FromErrno(EIO, "write", name_);
      } else {
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
  }

  std::string* out_ = nullptr;
  int fd_ = -1;
  std::string name_;
  std::unique_ptr<char[]> buf_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  base::Error err_;
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The extension the record rule gives a name: the lower-cased text after its last dot; empty
// for folders and for names without a dot or ending in one.
std::string_view extSource(std::string_view name, bool isDir) {
  if (isDir) return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

// True when ext is what the record rule derives from name, so it need not be written.
bool extFollowsRule(std::string_view name, bool isDir, std::string_view ext) {
  std::string_view src = extSource(name, isDir);
  bool ascii = true;
  for (char c : src) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return base::ToLower(src) == ext;
  if (src.size() != ext.size()) return false;
  for (size_t i = 0; i < src.size(); ++i) {
    if (asciiLower(src[i]) != ext[i]) return false;
  }
  return true;
}

void writeTypeDescription(Writer& w) {
  w.putString(kTypeName);
  w.putUvarint(std::size(kFields));
  for (const FieldDesc& f : kFields) {
    w.putString(f.name);
    w.putUvarint(f.type);
  }
}

void writeRecord(Writer& w, const FileRecord& r) {
  const bool writeName = r.Name() != base::BaseName(r.Path());
  const bool writeExt = !extFollowsRule(r.Name(), r.IsDir(), r.Ext());
  uint8_t flags = (r.IsDir() ? kIsDir : 0) | (writeName ? kHasName : 0) | (writeExt ? kHasExt : 0);
  w.putByte(flags);
  w.putString(r.Path());
  if (writeName) w.putString(r.Name());
  if (writeExt) w.putString(r.Ext());
  w.putVarint(r.Size());
  w.putVarint(r.CreatedAt());
  w.putVarint(r.ModifiedAt());
}

void encodeStream(std::span<const RecordPtr> records, Writer& w) {
  writeTypeDescription(w);
  w.putUvarint(records.size());
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 8 < n) {
      // Records lie all over memory; fetch the next ones while this one is written.
      const char* p = reinterpret_cast<const char*>(records[i + 8].get());
      __builtin_prefetch(p);
      __builtin_prefetch(p + 64);
      __builtin_prefetch(p + 128);
    }
    writeRecord(w, *records[i]);
    // A failed write drops everything after it; stop early rather than encode for nothing.
    if ((i & 4095) == 0 && !w.err().ok()) return;
  }
}

// Writes every record of a view: records of the folder tree as their key and numbers (their
// Name and Ext are what the key gives), side records in full.
void encodeView(const StoreView& v, Writer& w) {
  writeTypeDescription(w);
  w.putUvarint(static_cast<uint64_t>(v.Count()));
  // Records go out folder by folder (a counting sort of the slots by folder id), so that a load
  // finds each folder once instead of once per record.
  const uint32_t slots = v.RecordSlots();
  std::vector<uint32_t> start(static_cast<size_t>(v.FolderSlots()) + 1, 0);
  for (uint32_t id = 0; id < slots; ++id) {
    const StoreView::RecordRef r = v.RecordRefAt(id);
    if (r.Live()) ++start[r.Folder() + 1];
  }
  for (size_t f = 1; f < start.size(); ++f) start[f] += start[f - 1];
  std::vector<uint32_t> order(start.back());
  for (uint32_t id = 0; id < slots; ++id) {
    const StoreView::RecordRef r = v.RecordRefAt(id);
    if (r.Live()) order[start[r.Folder()]++] = id;
  }
  start = {};
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t id = order[i];
    const StoreView::RecordRef r = v.RecordRefAt(id);
    std::string_view dir = v.FolderRefAt(r.Folder()).Path();
    std::string_view name = r.Name();
    w.putByte(r.IsDir() ? kIsDir : 0);
    w.putUvarint(dir.size() + 1 + name.size());
    w.put(dir.data(), dir.size());
    w.putByte('/');
    w.put(name.data(), name.size());
    w.putVarint(r.Size());
    w.putVarint(r.Created());
    w.putVarint(r.Modified());
    // A failed write drops everything after it; stop early rather than encode for nothing.
    if ((i & 4095) == 0 && !w.err().ok()) return;
  }
  for (const RecordPtr& r : v.Side()) writeRecord(w, *r);
}

// ---------------------------------------------------------------------------------------------
// Input

// Bytes of a stream held in memory, or read from a file descriptor through a buffer of
// kBufferSize bytes. size is the stream's length when known (a regular file), which bounds every
// length field; unknown sizes count as unbounded.
class Reader {
 public:
  explicit Reader(std::string_view data)
      : pos_(data.data()), end_(data.data() + data.size()), size_(data.size()),
        loaded_(data.size()) {}
  Reader(int fd, std::string name, uint64_t size)
      : fd_(fd), name_(std::move(name)), buf_(new char[kBufferSize]), pos_(buf_.get()),
        end_(buf_.get()), size_(size) {}

  // Bytes left in the stream as far as its size is known.
  uint64_t remaining() const {
    uint64_t consumed = loaded_ - static_cast<uint64_t>(end_ - pos_);
    return consumed >= size_ ? 0 : size_ - consumed;
  }
  bool sizeKnown() const { return size_ != kUnknownSize; }
  // A read error of the underlying file, if one happened.
  const base::Error& err() const { return err_; }

  bool readByte(uint8_t& b) {
    if (pos_ == end_ && !refill(1)) return false;
    b = static_cast<uint8_t>(*pos_++);
    return true;
  }

  enum class Varint { kOk, kEnd, kOverflow };
  Varint readUvarint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b;
      if (!readByte(b)) return Varint::kEnd;
      if (shift == 63 && b > 1) return Varint::kOverflow;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return Varint::kOk;
    }
    return Varint::kOverflow;
  }

  // Appends the next n bytes to out (n must have been checked against remaining()).
  bool readAppend(std::string& out, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !refill(1)) return false;
      size_t take = std::min(n, static_cast<size_t>(end_ - pos_));
      out.append(pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  // Makes at least want bytes available; false at the end of the stream or on a read error.
  bool refill(size_t want) {
    if (fd_ < 0) return false;
    size_t have = static_cast<size_t>(end_ - pos_);
    std::memmove(buf_.get(), pos_, have);
    pos_ = buf_.get();
    end_ = pos_ + have;
    while (have < want) {
      ssize_t n = ::read(fd_, buf_.get() + have, kBufferSize - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = base::Error::FromErrno(errno, "read", name_);
        return false;
      }
      if (n == 0) return false;
      have += static_cast<size_t>(n);
      end_ += n;
      loaded_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::string name_;
  std::unique_ptr<char[]> buf_;
  const char* pos_;
  const char* end_;
  uint64_t size_;
  uint64_t loaded_ = 0;  // bytes brought into the buffer so far
  base::Error err_;
};

// One record as decoded, before it becomes a FileRecord: its strings lie in the text its sink
// gives (an arena of every record's, or the record's own), the path at pathOff, the written
// name (if any) right after it, then the written extension.
struct StoredRecord {
  uint64_t pathOff;
  uint32_t pathLen, nameLen, extLen;
  uint8_t flags;
  int64_t size, createdAt, modifiedAt;
};

// Decodes one stream into StoredRecords. Every failure names the first fault; a read error of the
// file wins over the "unexpected end" it causes.
class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}

  // Decodes the stream into sink: sink.Begin(count, sizeKnown, bytesLeft) once the list length
  // is read (count is then bounded by the bytes left when sizeKnown), then for each record
  // sink.Text() (the string its texts are appended to) and sink.Add(record, text). Nothing the
  // sink was given counts when an error is returned.
  template <class Sink>
  base::Error decode(Sink& sink) {
    if (auto err = readTypeDescription()) return err;
    uint64_t count;
    if (auto err = readLength(count, "list length")) return err;
    if (count > r_.remaining() / kMinRecordBytes) {
      return fault("list length " + std::to_string(count) + " exceeds the data");
    }
    sink.Begin(count, r_.sizeKnown(), r_.remaining());
    for (uint64_t i = 0; i < count; ++i) {
      StoredRecord rec;
      std::string& text = sink.Text();
      if (auto err = readRecord(i, rec, text)) return err;
      sink.Add(rec, text);
    }
    uint8_t extra;
    if (r_.readByte(extra)) return fault("extra data after the list");
    if (!r_.err().ok()) return r_.err();
    return {};
  }

 private:
  base::Error fault(std::string msg) const {
    return r_.err().ok() ? base::Error::New(std::move(msg)) : r_.err();
  }
  base::Error endOfData() const { return fault("unexpected end of data"); }

  base::Error readLength(uint64_t& v, std::string_view what) {
    switch (r_.readUvarint(v)) {
      case Reader::Varint::kOk:
        return {};
      case Reader::Varint::kEnd:
        return endOfData();
      case Reader::Varint::kOverflow:
        break;
    }
    return fault(std::string(what) + " overflows 64 bits");
  }

  base::Error readVarint(int64_t& v, std::string_view what) {
    uint64_t u;
    if (auto err = readLength(u, what)) return err;
    v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return {};
  }

  // A length-prefixed string of at most max bytes, appended to out; its length goes to len.
  base::Error readString(std::string& out, uint64_t max, std::string_view what, uint32_t& len) {
    uint64_t n;
    if (auto err = readLength(n, what)) return err;
    if (n > max || n > r_.remaining()) {
      return fault(std::string(what) + " length " + std::to_string(n) + " exceeds the data");
    }
    if (!r_.readAppend(out, static_cast<size_t>(n))) return endOfData();
    len = static_cast<uint32_t>(n);
    return {};
  }

  base::Error readTypeDescription() {
    static const std::string kMismatch =
        "not an index stream: the type description differs from " + std::string(kTypeName);
    uint32_t len;
    scratch_.clear();
    if (auto err = readString(scratch_, kMaxFieldName, "type name", len)) return err;
    if (scratch_ != kTypeName) return fault(kMismatch);
    uint64_t fields;
    if (auto err = readLength(fields, "field count")) return err;
    if (fields != std::size(kFields)) return fault(kMismatch);
    for (const FieldDesc& f : kFields) {
      scratch_.clear();
      if (auto err = readString(scratch_, kMaxFieldName, "field name", len)) return err;
      uint64_t type;
      if (auto err = readLength(type, "field type")) return err;
      if (scratch_ != f.name || type != f.type) return fault(kMismatch);
    }
    return {};
  }

  base::Error readRecord(uint64_t i, StoredRecord& rec, std::string& arena) {
    if (!r_.readByte(rec.flags)) return endOfData();
    if (rec.flags & ~kKnownFlags) {
      return fault("record " + std::to_string(i) + ": unknown flags " + std::to_string(rec.flags));
    }
    rec.pathOff = arena.size();
    rec.nameLen = rec.extLen = 0;
    if (auto err = readString(arena, kMaxStringBytes, "path", rec.pathLen)) return err;
    if (rec.pathLen == 0) return fault("record " + std::to_string(i) + ": empty path");
    if (rec.flags & kHasName) {
      if (auto err = readString(arena, kMaxStringBytes, "name", rec.nameLen)) return err;
    }
    if (rec.flags & kHasExt) {
      if (auto err = readString(arena, kMaxStringBytes, "extension", rec.extLen)) return err;
    }
    if (auto err = readVarint(rec.size, "size")) return err;
    if (auto err = readVarint(rec.createdAt, "creation time")) return err;
    return readVarint(rec.modifiedAt, "modification time");
  }

  Reader& r_;
  std::string scratch_;
};

// The FileRecord of a decoded record: Name and Ext as stored, lower-cased copies made again.
RecordPtr buildRecord(const StoredRecord& s, const std::string& arena) {
  const std::string_view path(arena.data() + s.pathOff, s.pathLen);
  const bool isDir = s.flags & kIsDir;
  if (!(s.flags & (kHasName | kHasExt))) {
    // Name and Ext are what the path gives: the ordinary record constructor derives both.
    return NewFileRecord(path, s.size, s.createdAt, s.modifiedAt, isDir);
  }
  std::string_view name = (s.flags & kHasName)
                              ? std::string_view(arena.data() + s.pathOff + s.pathLen, s.nameLen)
                              : base::BaseName(path);
  std::string derivedExt;
  std::string_view ext;
  if (s.flags & kHasExt) {
    ext = std::string_view(arena.data() + s.pathOff + s.pathLen + s.nameLen, s.extLen);
  } else {
    derivedExt = base::ToLower(extSource(name, isDir));
    ext = derivedExt;
  }
  return MakeStoredRecord(path, name, ext, s.size, s.createdAt, s.modifiedAt, isDir);
}

// Builds every record; large lists are shared out to the worker pool in blocks (lower-casing
// dominates the load).
std::vector<RecordPtr> buildRecords(std::span<const StoredRecord> stored, const std::string& arena) {
  constexpr size_t kBlock = 4096;
  const size_t n = stored.size();
  std::vector<RecordPtr> recs(n);
  base::WorkerPool::Shared().Run((n + kBlock - 1) / kBlock, [&](size_t, size_t b) {
    for (size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) recs[i] = buildRecord(stored[i], arena);
  });
  return recs;
}

// Collects the decoded records and their texts in one arena, for building them all at once.
struct ListSink {
  std::vector<StoredRecord> recs;
  std::string arena;
  void Begin(uint64_t count, bool sizeKnown, uint64_t remaining) {
    // The count is bounded by the stream's size when that is known; otherwise room grows as
    // records actually arrive. The strings take at most what is left of the stream.
    recs.reserve(sizeKnown ? count : std::min<uint64_t>(count, kMaxUnboundedReserve));
    if (sizeKnown) arena.reserve(remaining);
  }
  std::string& Text() { return arena; }
  void Add(const StoredRecord& rec, const std::string&) { recs.push_back(rec); }
};

// Puts each decoded record straight into a store, as it arrives: the texts of one record at a
// time are all the decoder keeps.
class StoreSink {
 public:
  explicit StoreSink(RecordStore& store) : store_(store) {}
  void Begin(uint64_t count, bool sizeKnown, uint64_t) {
    store_.Reserve(sizeKnown ? count : std::min<uint64_t>(count, kMaxUnboundedReserve));
  }
  std::string& Text() {
    text_.clear();
    return text_;
  }
  // A record whose Name or Ext was written (one the path does not give) is made as a FileRecord
  // first; the others go in from their fields.
  void Add(const StoredRecord& s, const std::string& text) {
    if (s.flags & (kHasName | kHasExt)) {
      store_.Put(buildRecord(s, text));
    } else {
      store_.PutFields(std::string_view(text.data() + s.pathOff, s.pathLen), s.size, s.createdAt,
                       s.modifiedAt, (s.flags & kIsDir) != 0);
    }
  }

 private:
  RecordStore& store_;
  std::string text_;
};

// Decodes a whole stream and builds its records; nothing is returned on failure.
base::Error decodeStream(Reader& r, std::vector<RecordPtr>& out) {
  ListSink sink;
  Decoder d(r);
  if (auto err = d.decode(sink)) return err;
  out = buildRecords(std::span<const StoredRecord>(sink.recs), sink.arena);
  return {};
}

}  // namespace

std::string EncodeIndexStream(std::span<const RecordPtr> records) {
  std::string out;
  Writer w(&out);
  encodeStream(records, w);
  return out;
}

base::Result<std::vector<RecordPtr>> DecodeIndexStream(std::string_view data) {
  Reader r(data);
  base::Result<std::vector<RecordPtr>> res;
  res.err = decodeStream(r, res.value);
  return res;
}

base::Error WriteIndexFile(const StoreView& view, const std::string& path) {
  if (auto err = base::MakeDirs(base::DirName(path))) {
    return base::Error::Wrap("failed to create cache directory", err);
  }

  // What saves of programs killed since left behind goes first.
  base::RemoveStaleTempFiles(path);
  base::AtomicWriteStep step;
  base::Error err = base::WriteFileAtomic(
      path, {},
      [&view](int fd, const std::string& tmp) -> base::Error {
        Writer w(fd, tmp);
        encodeView(view, w);
        if (!w.err().ok()) return base::Error::Wrap("failed to encode index", w.err());
        if (auto err = w.flush()) return base::Error::Wrap("failed to flush buffer", err);
        return {};
      },
      &step);
  if (!err) return {};
  switch (step) {
    case base::AtomicWriteStep::Create:
      return base::Error::Wrap("failed to create temp index file", err);
    case base::AtomicWriteStep::Sync:
      return base::Error::Wrap("failed to flush buffer", err);
    case base::AtomicWriteStep::Close:
      return base::Error::Wrap("failed to close file", err);
    case base::AtomicWriteStep::Write:
    case base::AtomicWriteStep::Rename:
      break;
  }
  return err;
}

base::Error ReadIndexFile(const std::string& path, RecordStore& store) {
  // A start reads the cache file first: the temporary files that saves of programs killed since
  // left behind (hundreds of MB each) go now, not only at the next save, which may be long in
  // coming.
  base::RemoveStaleTempFiles(path);
  // Opened without waiting: a FIFO or a device at the path would otherwise hold the start until
  // someone writes to it. Only a regular file of this process's user is read; anything else
  // counts as a damaged file, which costs a scan.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Error::FromErrno(errno, "open", path);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode))
    return base::Error::Wrap("failed to decode index", base::Error::New(path + " is not a regular file"));
  if (st.st_uid != ::geteuid())
    return base::Error::Wrap("failed to decode index",
                             base::Error::New(path + " belongs to user " + std::to_string(st.st_uid)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  Reader r(fd.get(), path, size);
  Decoder d(r);
  StoreSink sink(store);
  if (auto err = d.decode(sink)) return base::Error::Wrap("failed to decode index", err);
  return {};
}

}  // namespace engine
