// Term: one query term of a name search, matched against a record's lower-cased name and path.
//
// A term with neither "*" nor "?" is a literal: a plain byte substring of the name or the path.
// Any other term is a pattern: "*" stands for any run of characters, "?" for one, and the whole
// name (or, for a term holding "/", the whole path) must match, case-insensitively. Patterns made
// of ASCII bytes are matched by hand where that gives the pattern engine's answer; the engine
// (RE2) takes the rest.
//
// A Term is immutable after createTokenMatcher and safe to match from many threads at once.
// Nothing here fails: a pattern the engine cannot compile becomes a literal.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/record.h"

namespace engine {

// The first position of needle in hay, or npos: a byte substring search tuned for short texts.
size_t findIn(std::string_view hay, std::string_view needle);
inline bool contains(std::string_view hay, std::string_view needle) {
  return findIn(hay, needle) != std::string_view::npos;
}

// An ASCII pattern split at its "*": a text matches when it begins with the first piece, ends
// with the last and holds the others in order between them ("?" in a piece stands for one
// byte). For a text without line feeds, byte matching gives the engine's answer when the text
// is ASCII. Without "?", a byte match is always the engine's answer too, and a failed one is
// unless the text holds a character that folds with one of the pattern's letters: the long s
// (an "s" in the pattern) or the Kelvin sign (a "k"); foldLeads holds their first bytes.
struct Shape {
  std::vector<std::string> pieces;  // pieces.size() == number of "*" + 1
  bool question = false;            // some piece holds "?"
  std::string foldLeads;
};

class Term {
 public:
  enum class Kind {
    Literal,  // a substring of the name or of the path
    Shape,    // an ASCII pattern matched against the name
    Pattern,  // any other pattern matched against the name
    OnPath,   // a pattern holding "/", matched against the whole path
  };

  Kind kind() const { return kind_; }
  bool isPattern() const { return kind_ != Kind::Literal; }
  // A literal's text; for a pattern, the longest run of bytes every match holds (lower-cased,
  // may be empty).
  const std::string& text() const { return text_; }
  // The pattern split at its "*", when it is ASCII (always for Shape, possibly for OnPath).
  const std::optional<engine::Shape>& shape() const { return shape_; }
  // The compiled pattern (a pattern kind only).
  const RE2& re() const { return *re_; }

  bool Match(std::string_view nameLower, std::string_view pathLower) const;
  // Match for a whole record; a literal searches the path once when the name lies in it.
  bool MatchRecord(const FileRecord& r) const;
  // Whether the pattern matches the whole of text (a lower-cased name or path).
  bool MatchText(std::string_view text) const;

 private:
  friend Term createTokenMatcher(std::string_view token);
  Kind kind_ = Kind::Literal;
  std::string text_;
  std::optional<engine::Shape> shape_;
  std::shared_ptr<const RE2> re_;
};

// The term of a (lower-cased) query token.
Term createTokenMatcher(std::string_view token);

}  // namespace engine
