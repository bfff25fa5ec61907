/*
 * Case-insensitive header lookup and strict query decoding back Request and Reply. SetTarget
 * splits the target at its first '?' and hands the rest to ParseQuery, which drops any pair that
 * unescapeQuery rejects. Header, HasHeader, SetHeader and HeaderCount all compare names through
 * EqualsIgnoreCase. Lookups return the first match in vector order, so SetHeader removes every
 * earlier copy before appending its one value.
 */
#include "server/http.h"

#include <algorithm>
#include <optional>

namespace server {

// Folding covers only A to Z, so bytes outside that range must match exactly; strings of different
// sizes are unequal at once.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Returns -1 for a non-hex character, which unescapeQuery treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one query component; nullopt on a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow '%': for "%4" (size 2), i+2 = 2 >= 2, so the whole component is
      // rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4*16+1 = 65, which is 'A'; i then steps past both digits.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The pointer aims into headers and stays valid only while that vector is unchanged.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return &v;
  return nullptr;
}

}  // namespace

QueryParams ParseQuery(std::string_view rawQuery) {
  QueryParams params;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Without an '&' the rest is consumed and the loop ends; "a=1&&b" yields an empty middle pair,
    // which is skipped.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: a value may itself hold "=" ("q=a=b" asks for "a=b").
    const size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A pair without '=' gets an empty value, so "flag" maps to "".
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params.emplace(std::move(*key), std::move(*value));
  }
  return params;
}

std::string_view QueryValue(const QueryParams& params, std::string_view key) {
  // Equal keys keep their order in the multimap; the first one counts.
  auto it = params.lower_bound(key);
  // With the transparent comparator, lower_bound reaches the first of several equal keys without
  // building a string.
  if (it == params.end() || it->first != key) return {};
  return it->second;
}

void Request::SetTarget(std::string t) {
  target = std::move(t);
  const size_t qmark = target.find('?');
  path = target.substr(0, qmark);
  // target is assigned first because path and query are cut from the member, not from t.
  query = qmark == std::string::npos ? QueryParams() : ParseQuery(std::string_view(target).substr(qmark + 1));
}

std::string_view Request::Header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? std::string_view(*v) : std::string_view();
}

bool Request::HasHeader(std::string_view name) const { return findHeader(headers, name) != nullptr; }

void Reply::SetHeader(std::string_view name, std::string_view value) {
  RemoveHeader(name);
  headers.emplace_back(name, value);
}

void Reply::RemoveHeader(std::string_view name) {
  // Every copy goes, whatever the case of its name.
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string_view Reply::Header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? std::string_view(*v) : std::string_view();
}

bool Reply::HasHeader(std::string_view name) const { return findHeader(headers, name) != nullptr; }

// Lets callers see repeated fields that Header, which returns only the first, would hide.
size_t Reply::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return EqualsIgnoreCase(h.first, name); }));
}

}  // namespace server
