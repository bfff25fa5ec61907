// Term: matching one query term (see term.h). Literals use a short-text substring search; ASCII
// patterns are matched piece by piece; the pattern engine takes what byte matching cannot
// decide.
#include "engine/search/term.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace engine {

// Plain byte substring search tuned for short texts (paths and names): candidate positions are
// those where both the needle's first and last bytes match, tested 16 at a time; only those are
// compared in full. The vector loads stay inside the text, the rest is checked byte by byte.
// Returns the first position of needle in hay, or npos.
namespace {

// Whether the n bytes at a and b are equal; for the few bytes of a term's ends and middles, two
// overlapping word loads without a branch per byte, where a call to memcmp would cost more than
// the comparison.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  auto word = [](const char* p, auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((word(a, uint64_t{}) ^ word(b, uint64_t{})) | (word(a + n - 8, uint64_t{}) ^ word(b + n - 8, uint64_t{}))) == 0;
  }
  if (n >= 4) {
    return ((word(a, uint32_t{}) ^ word(b, uint32_t{})) | (word(a + n - 4, uint32_t{}) ^ word(b + n - 4, uint32_t{}))) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

size_t findIn(std::string_view hay, std::string_view needle) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = needle.size(), hn = hay.size();
  if (n == 0) return 0;
  if (n == 1) {
    const void* p = std::memchr(hay.data(), needle[0], hn);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : npos;
  }
  if (hn < n) return npos;
  const char* h = hay.data();
  const char* nd = needle.data();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[n - 1]);
  // The candidates among the 16 positions from `at` of the text t, below limit (a bit mask).
  auto candidates = [&](const char* t, size_t at) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + n - 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
  };
  auto firstHit = [&](unsigned mask, size_t at) {
    for (; mask != 0; mask &= mask - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (sameBytes(h + at + bit + 1, nd + 1, n - 2)) return at + bit;
    }
    return npos;
  };
  const size_t positions = hn - n + 1;
  if (positions < 16) {
    // A short text (most names): one step over a zero-padded copy, its positions masked, in
    // place of a byte loop with a branch per position.
    if (hn <= 32) {
      char buf[48] = {};
      std::memcpy(buf, h, hn);
      return firstHit(candidates(buf, 0) & ((1u << positions) - 1), 0);
    }
  } else {
    for (; i + 16 <= positions; i += 16) {
      if (size_t hit = firstHit(candidates(h, i), i); hit != npos) return hit;
    }
    // The last positions in one step that overlaps the ones already tested (they hold no hit).
    if (i < positions) return firstHit(candidates(h, positions - 16), positions - 16);
    return npos;
  }
#endif
  for (; i + n <= hn; ++i) {
    if (h[i] == nd[0] && h[i + n - 1] == nd[n - 1] && sameBytes(h + i + 1, nd + 1, n - 2)) return i;
  }
  return npos;
}


namespace {

// Whether piece (where "?" stands for any one byte) matches text at position at.
bool pieceAt(std::string_view text, size_t at, std::string_view piece) {
  if (text.size() - at < piece.size()) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '?' && piece[i] != text[at + i]) return false;
  }
  return true;
}

// The first position from `from` where piece matches text, or npos.
size_t findPiece(std::string_view text, size_t from, std::string_view piece, bool question) {
  if (!question) {
    const size_t p = findIn(text.substr(from), piece);
    return p == std::string_view::npos ? p : from + p;
  }
  for (size_t at = from; at + piece.size() <= text.size(); ++at) {
    if (pieceAt(text, at, piece)) return at;
  }
  return std::string_view::npos;
}

// The shape's verdict on text: the first piece at the start, the last at the end, the others
// each at its leftmost place after the one before (the leftmost place leaves the most room for
// the rest, so no other choice can succeed where it fails).
bool shapeMatch(const Shape& g, std::string_view text) {
  const std::vector<std::string>& p = g.pieces;
  if (p.size() == 1) return text.size() == p[0].size() && pieceAt(text, 0, p[0]);
  const std::string& head = p.front();
  const std::string& tail = p.back();
  if (text.size() < head.size() + tail.size()) return false;
  if (!g.question) {
    // No "?": the ends are plain byte comparisons.
    if (!sameBytes(text.data(), head.data(), head.size()) ||
        !sameBytes(text.data() + text.size() - tail.size(), tail.data(), tail.size())) {
      return false;
    }
  } else if (!pieceAt(text, 0, head) || !pieceAt(text, text.size() - tail.size(), tail)) {
    return false;
  }
  const std::string_view middle = text.substr(0, text.size() - tail.size());
  size_t at = head.size();
  for (size_t i = 1; i + 1 < p.size(); ++i) {
    if (p[i].empty()) continue;
    const size_t found = findPiece(middle, at, p[i], g.question);
    if (found == std::string_view::npos) return false;
    at = found + p[i].size();
  }
  return true;
}

// True when text holds a byte outside ASCII.
bool wide(std::string_view text) {
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return (seen & 0x80) != 0;
}

bool holdsAnyOf(std::string_view text, std::string_view bytes) {
  for (char b : bytes) {
    if (std::memchr(text.data(), b, text.size()) != nullptr) return true;
  }
  return false;
}



// A byte of the token that stands for itself in lower-cased text under case-insensitive
// matching: ASCII other than letters that fold with non-ASCII characters ("k" with the Kelvin
// sign, "s" with the long s) and other than upper-case letters (the text is lower-cased).
bool literalSafe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || c == '*' || c == '?') return false;
  if (c >= 'A' && c <= 'Z') return false;
  return c != 'k' && c != 's';
}

// The longest run of bytes that every match must contain; a cheap test before the pattern.
std::string requiredLiteral(std::string_view token) {
  size_t bestStart = 0, bestLen = 0;
  for (size_t i = 0; i < token.size();) {
    if (!literalSafe(token[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < token.size() && literalSafe(token[j])) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  return std::string(token.substr(bestStart, bestLen));
}

// The token split at its "*" when it is ASCII; nothing for other tokens (their "?" and their
// letters may stand for characters of several bytes) or for a token holding a line feed.
std::optional<Shape> shapeOf(std::string_view token) {
  Shape g;
  g.pieces.emplace_back();
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '\n') return std::nullopt;
    if (c == '*') {
      g.pieces.emplace_back();
      continue;
    }
    g.question |= c == '?';
    if ((c == 's' || c == 'S') && g.foldLeads.find('\xC5') == std::string::npos) g.foldLeads += '\xC5';
    if ((c == 'k' || c == 'K') && g.foldLeads.find('\xE2') == std::string::npos) g.foldLeads += '\xE2';
    g.pieces.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return g;
}

}  // namespace

bool Term::Match(std::string_view nameLower, std::string_view pathLower) const {
  switch (kind_) {
    case Kind::Literal: return contains(nameLower, text_) || contains(pathLower, text_);
    case Kind::OnPath: return MatchText(pathLower);
    default: return MatchText(nameLower);
  }
}

bool Term::MatchRecord(const FileRecord& r) const {
  // When the lower-cased name is a range of the lower-cased path, any hit in the name is also a
  // hit in the path, so one search suffices.
  if (kind_ == Kind::Literal && r.NameInPath()) return contains(r.PathLower(), text_);
  return Match(r.NameLower(), r.PathLower());
}

bool Term::MatchText(std::string_view text) const {
  if (shape_) {
    // Byte matching first, as it decides nearly every text. A line feed is matched by no "*",
    // "?" or piece, so a text holding one never matches.
    const Shape& sh = *shape_;
    const bool bytes = shapeMatch(sh, text);
    if (!sh.question) {
      if (bytes) return std::memchr(text.data(), '\n', text.size()) == nullptr;
      if (!holdsAnyOf(text, sh.foldLeads)) return false;
    } else if (!wide(text)) {
      return bytes && std::memchr(text.data(), '\n', text.size()) == nullptr;
    }
  }
  if (!text_.empty() && !contains(text, text_)) return false;
  return RE2::FullMatch(text, *re_);
}

Term createTokenMatcher(std::string_view token) {
  Term t;
  if (token.find_first_of("*?") == std::string_view::npos) {
    t.text_ = std::string(token);
    return t;
  }
  const bool onPath = token.find('/') != std::string_view::npos;
  std::string pattern = "(?i)^";
  for (char c : token) {
    switch (c) {
      case '*': pattern += ".*"; break;
      case '?': pattern += '.'; break;
      case '$': case '(': case ')': case '+': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '|': case '}':
        pattern += '\\';
        pattern += c;
        break;
      default: pattern += c;
    }
  }
  pattern += '$';
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    t.text_ = std::string(token);
    return t;
  }
  t.re_ = std::move(re);
  t.text_ = requiredLiteral(token);
  t.shape_ = shapeOf(token);
  t.kind_ = onPath ? Term::Kind::OnPath : t.shape_ ? Term::Kind::Shape : Term::Kind::Pattern;
  return t;
}

}  // namespace engine
