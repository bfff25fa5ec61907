// Unicode text helpers shared by the engine and the server.
//
// Lower-casing maps each code point to its simple lower-case form (one code point to one, no
// locale rules); a byte that is not part of valid UTF-8 becomes U+FFFD. White space is Unicode's
// White_Space set. All functions are pure, thread-safe, and accept any byte string, valid UTF-8
// or not. ASCII text takes a fast path that never reaches ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct Rune {
  char32_t cp;  // U+FFFD for an invalid byte
  int len;      // bytes consumed, >= 1 unless the input is empty
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at s[i]. An invalid or truncated sequence yields U+FFFD with
// length 1, so decoding always advances. Requires i < s.size().
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of cp.
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Simple lower-case mapping of one code point.
char32_t ToLowerRune(char32_t cp);
// Lower-cases s as described above.
std::string ToLower(std::string_view s);

// Unicode White_Space property.
bool IsSpace(char32_t cp);
// s without white space at either end.
std::string_view TrimSpace(std::string_view s);
// The pieces of s between runs of white space; empty when s is blank.
std::vector<std::string_view> SplitSpace(std::string_view s);

}  // namespace base
