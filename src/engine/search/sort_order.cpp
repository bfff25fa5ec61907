// SortOrder helpers (see sort_order.h).
#include "engine/search/sort_order.h"

#include <algorithm>

namespace engine {

SortKey ParseSortKey(std::string_view sortBy) {
  if (sortBy == "path") return SortKey::Path;
  if (sortBy == "size") return SortKey::Size;
  if (sortBy == "created") return SortKey::Created;
  if (sortBy == "modified") return SortKey::Modified;
  if (sortBy == "type" || sortBy == "ext") return SortKey::Type;
  return SortKey::Name;
}

// Walks both texts across their piece boundaries, skipping empty or used-up pieces, and compares
// the longest run both have left with memcmp; {"a","/","b"} against {"a/b"} compares "a", then
// "/", then "b" and returns 0.
int comparePieces(const Pieces& a, const Pieces& b) {
  size_t ai = 0, ao = 0, bi = 0, bo = 0;
  for (;;) {
    while (ai < 3 && ao == a.p[ai].size()) ++ai, ao = 0;
    while (bi < 3 && bo == b.p[bi].size()) ++bi, bo = 0;
    // A text that ends first sorts first; both ending together means equal.
    if (ai == 3 || bi == 3) return ai == 3 ? (bi == 3 ? 0 : -1) : 1;
    const size_t n = std::min(a.p[ai].size() - ao, b.p[bi].size() - bo);
    if (int c = std::memcmp(a.p[ai].data() + ao, b.p[bi].data() + bo, n); c != 0) return c;
    ao += n;
    bo += n;
  }
}

// Bytes are gathered across the pieces into a zeroed buffer, so "ab" gives 0x6162000000000000.
uint64_t prefix8(const Pieces& t) {
  unsigned char b[8] = {};
  size_t k = 0;
  for (const std::string_view& s : t.p) {
    for (size_t i = 0; i < s.size() && k < 8; ++i) b[k++] = static_cast<unsigned char>(s[i]);
  }
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// With total false, records tied on every compared key each compare false against the other.
bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc) {
  return SortOrder(ParseSortKey(sortBy), asc).Less(FileFields{a}, FileFields{b}, false);
}

bool resultLess(SortKey key, const FileRecord& a, const FileRecord& b) {
  return SortOrder(key, true).Less(FileFields{a}, FileFields{b});
}

}  // namespace engine
