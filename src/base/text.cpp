/*
 * Decodes UTF-8 by hand, one code point per call, reading each invalid byte as U+FFFD of length 1.
 * Validation, repair, lower-casing, trimming and splitting all walk the text with that decoder.
 * ICU is asked only for lower-case mappings and white space beyond ASCII.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace base {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kReplacementChar, 1};
  // cont checks k < n first, so a sequence cut short by the end of s reads no byte past it.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return bad;  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return bad;
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t cp = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Overlong forms, such as E0 80 80 for U+0000, and surrogates are rejected.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3};
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t cp = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // F4 90 80 80 would give 0x110000, past the last code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4};
  }
  return bad;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates have no UTF-8 form and are written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    AppendUtf8(out, kReplacementChar);
  }
}

namespace {

bool allAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // A real U+FFFD in the text decodes with length 3, so only length 1 marks an invalid byte.
    if (r.cp == kReplacementChar && r.len == 1) return false;
    i += r.len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacementChar && r.len == 1)
      AppendUtf8(out, kReplacementChar);
    else
      out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Text of ASCII only is lower-cased byte by byte, without ICU.
  if (allAscii(s)) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
  }
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Invalid bytes arrive as U+FFFD and are written as its three bytes.
    AppendUtf8(out, ToLowerRune(r.cp));
    i += r.len;
  }
  return out;
}

bool IsSpace(char32_t cp) {
  // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point: at most 4 bytes, over continuation bytes.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    Rune r = DecodeRune(s, b);
    // A stray byte there stops the trim, so that byte and everything before it stay in the result.
    if (b + r.len != end) {  // the tail is not one whole code point: an invalid byte
      break;
    }
    if (!IsSpace(r.cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> SplitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (IsSpace(r.cp)) {
      if (fieldStart != std::string_view::npos) {
        out.push_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      // An invalid byte decodes as U+FFFD, which is not white space, so it belongs to a field.
      fieldStart = i;
    }
    i += r.len;
  }
  // The last field runs to the end of s when no white space follows it.
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

}  // namespace base
