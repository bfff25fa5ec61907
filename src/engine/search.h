// Name-search building blocks: query-term matchers, the record sort order and the bounded top
// selection that Index::Search (search.cpp) is made of.
//
// Matchers are immutable after creation and safe to use from many threads at once (the parallel
// filter shares them between its workers). compareRecords is a pure function. recordHeap is a
// plain value owned by one thread. Nothing here fails: a wildcard term whose pattern does not
// compile becomes a plain substring term.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record.h"

namespace engine {

// One query term, matched against a record's lower-cased name and path.
class tokenMatcher {
 public:
  virtual ~tokenMatcher() = default;
  virtual bool Match(std::string_view nameLower, std::string_view pathLower) const = 0;
  // Match for a whole record; may skip work the record's layout makes redundant.
  virtual bool MatchRecord(const FileRecord& r) const { return Match(r.NameLower(), r.PathLower()); }
};

// True when sub occurs in the name or in the path (plain byte substring search).
class substringMatcher final : public tokenMatcher {
 public:
  explicit substringMatcher(std::string sub) : sub_(std::move(sub)) {}
  const std::string& sub() const { return sub_; }
  bool Match(std::string_view nameLower, std::string_view pathLower) const override;
  bool MatchRecord(const FileRecord& r) const override;

 private:
  bool in(std::string_view hay) const;
  std::string sub_;
};

// True when the anchored pattern matches the whole path (onPath) or the whole name.
class wildcardMatcher final : public tokenMatcher {
 public:
  // An ASCII pattern split at its "*": the text must begin with the first piece, end with the
  // last and hold the others in order between them ("?" in a piece stands for one byte). Used
  // in place of the pattern engine where byte matching gives the same answer: a text without
  // line feeds that is ASCII, or any such text when no piece holds "?", "s" or "k" (the only
  // ASCII letters that fold with other characters: the long s, the Kelvin sign).
  struct Glob {
    std::vector<std::string> pieces;  // pieces.size() == number of "*" + 1
    bool anyText = false;             // byte matching holds for non-ASCII text too
    bool question = false;            // some piece holds "?"
  };

  // literal: a run of bytes every match must contain (as lower-cased bytes); may be empty.
  wildcardMatcher(std::unique_ptr<RE2> re, bool onPath, std::string literal, std::optional<Glob> glob)
      : re_(std::move(re)), onPath_(onPath), literal_(std::move(literal)), glob_(std::move(glob)) {}
  bool onPath() const { return onPath_; }
  // The run of bytes every match must contain (lower-cased); may be empty.
  const std::string& literal() const { return literal_; }
  const RE2& re() const { return *re_; }
  // The pattern split at its "*", when it is ASCII.
  const std::optional<Glob>& glob() const { return glob_; }
  bool Match(std::string_view nameLower, std::string_view pathLower) const override;
  // Whether the pattern matches the whole of text (a lower-cased name or path).
  bool MatchText(std::string_view text) const;

 private:
  std::unique_ptr<RE2> re_;
  bool onPath_;
  std::string literal_;
  std::optional<Glob> glob_;
};

// A term with neither "*" nor "?" is a substring; otherwise "*" stands for any run of
// characters, "?" for one, and the whole name (or, for a term holding "/", the whole path) must
// match, case-insensitively. token is expected lower-cased.
std::unique_ptr<tokenMatcher> createTokenMatcher(std::string_view token);

// The sort keys; any other key sorts by name.
enum class SortKey { Name, Path, Size, Created, Modified, Type };
// Maps an already lower-cased key ("ext" sorts like "type").
SortKey ParseSortKey(std::string_view sortBy);

// True when a sorts before b for the (lower-cased) key and direction. Descending reverses the
// whole ascending order.
bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc);

// Ascending "a before b" for a parsed key.
bool lessBy(SortKey key, const FileRecord& a, const FileRecord& b);
// lessBy, with records equal in every compared key ordered by their path bytes: the total order
// in which Index::Search sorts and pages results, so that pages never overlap or leave gaps.
bool resultLess(SortKey key, const FileRecord& a, const FileRecord& b);

// A binary heap of at most a fixed number of records whose root is the held record that sorts
// last (by resultLess), so the best `need` records of a stream are kept with O(log need) work per record.
// Records are held by raw pointer: the caller keeps them alive.
class recordHeap {
 public:
  recordHeap(size_t need, SortKey key, bool asc);
  size_t Len() const { return items_.size(); }
  // Offers r: kept while there is room, else replaces the root when r sorts before it.
  void Offer(const FileRecord* r);
  // Empties the heap into a list in sort order.
  std::vector<const FileRecord*> Drain();

 private:
  bool less(size_t i, size_t j) const;  // items[j] sorts before items[i]
  void siftUp(size_t i);
  void siftDown(size_t i);
  std::vector<const FileRecord*> items_;
  size_t need_;
  SortKey key_;
  bool asc_;
};

}  // namespace engine
