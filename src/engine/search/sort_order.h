// SortOrder: the order of search results, written once for every way a record is held.
//
// A key's table (name, path, size, created, modified, type) compares records; records equal in
// every compared key are ordered by their path bytes, so that the order is total (paths are
// unique) and every page is a fixed slice of it. Descending reverses the whole order.
//
// The order reads records through a field source: FileFields for a FileRecord, and the name
// search's own source for a record of the store's folder tree (its path in three pieces). Besides
// the comparison it gives two numbers per record whose order agrees with it wherever they differ,
// so that a search can sort most records by numbers alone.
//
// Pure functions and immutable values: safe from any thread. Nothing here fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/store/record.h"

namespace engine {

// The sort keys; any other key sorts by name.
enum class SortKey { Name, Path, Size, Created, Modified, Type };
// Maps an already lower-cased key ("ext" sorts like "type").
SortKey ParseSortKey(std::string_view sortBy);

// A text made of up to three pieces (a folder's path, "/", a name), compared as one string.
struct Pieces {
  std::string_view p[3];
};
// <0, 0 or >0 as a sorts before, with or after b byte by byte.
int comparePieces(const Pieces& a, const Pieces& b);

// The first eight bytes of a text as a big-endian number (zeros after its end): numbers in
// this order never contradict the byte order of the texts.
uint64_t prefix8(const Pieces& t);
inline uint64_t prefix8(std::string_view s) {
  if (s.size() >= 8) {
    uint64_t v;
    std::memcpy(&v, s.data(), 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return v;
}

// The fields of a FileRecord as the order reads them.
struct FileFields {
  const FileRecord& r;
  std::string_view nameLower() const { return r.NameLower(); }
  std::string_view ext() const { return r.Ext(); }
  Pieces pathLower() const { return {{r.PathLower(), {}, {}}}; }
  Pieces path() const { return {{r.Path(), {}, {}}}; }
  int64_t size() const { return r.Size(); }
  int64_t created() const { return r.CreatedAt(); }
  int64_t modified() const { return r.ModifiedAt(); }
  bool isDir() const { return r.IsDir(); }
};

class SortOrder {
 public:
  SortOrder(SortKey key, bool asc) : key_(key), asc_(asc) {}
  SortKey key() const { return key_; }

  // A number per record whose order agrees with the result order wherever two numbers differ.
  template <class F>
  uint64_t Key(const F& f) const {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    uint64_t k;
    switch (key_) {
      case SortKey::Path: k = prefix8(f.pathLower()); break;
      case SortKey::Size: k = static_cast<uint64_t>(f.size()) ^ kSign; break;
      case SortKey::Created: k = static_cast<uint64_t>(f.created()) ^ kSign; break;
      case SortKey::Modified: k = static_cast<uint64_t>(f.modified()) ^ kSign; break;
      case SortKey::Type: k = (f.isDir() ? 0 : kSign) | (prefix8(f.ext()) >> 1); break;
      default: k = prefix8(f.nameLower()); break;
    }
    return asc_ ? k : ~k;
  }

  // A second number whose order agrees with the result order wherever the first numbers are
  // equal and the second ones differ: bytes 9 to 16 of the name for the name, the name's first
  // bytes for the numeric keys; 0 (no help) for the path and the type.
  template <class F>
  uint64_t Key2(const F& f) const {
    uint64_t k;
    switch (key_) {
      case SortKey::Name: {
        const std::string_view n = f.nameLower();
        k = n.size() > 8 ? prefix8(n.substr(8)) : 0;
        break;
      }
      case SortKey::Size:
      case SortKey::Created:
      case SortKey::Modified: k = prefix8(f.nameLower()); break;
      default: return 0;
    }
    return asc_ ? k : ~k;
  }

  // True when a sorts before b. With total false, records equal in every compared key are not
  // told apart by their paths.
  template <class F, class G>
  bool Less(const F& a, const G& b, bool total = true) const {
    return asc_ ? ascLess(a, b, total) : ascLess(b, a, total);
  }

 private:
  template <class F, class G>
  bool ascLess(const F& a, const G& b, bool total) const {
    auto tie = [&](int c) { return c != 0 ? c < 0 : total && comparePieces(a.path(), b.path()) < 0; };
    switch (key_) {
      case SortKey::Path: return tie(comparePieces(a.pathLower(), b.pathLower()));
      case SortKey::Size:
        if (a.size() != b.size()) return a.size() < b.size();
        break;
      case SortKey::Created:
        if (a.created() != b.created()) return a.created() < b.created();
        break;
      case SortKey::Modified:
        if (a.modified() != b.modified()) return a.modified() < b.modified();
        break;
      case SortKey::Type:
        if (a.isDir() != b.isDir()) return a.isDir();
        if (int c = a.ext().compare(b.ext()); c != 0) return c < 0;
        break;
      case SortKey::Name: break;
    }
    return tie(a.nameLower().compare(b.nameLower()));
  }

  SortKey key_;
  bool asc_;
};

// True when a sorts before b for the (lower-cased) key and direction, records equal in every
// compared key sorting before neither.
bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc);
// The ascending total order of Index::Search for a parsed key (ties by path bytes).
bool resultLess(SortKey key, const FileRecord& a, const FileRecord& b);

}  // namespace engine
