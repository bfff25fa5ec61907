// Lexical path operations. None of them touches the file system or resolves links.
//
// Clean: repeated "/" folded into one, "." elements dropped, each ".." removed together with
// the element before it, a ".." right after the leading "/" dropped, no trailing "/" except for
// "/" itself; an empty result becomes ".". A relative path stays relative (leading ".." kept).
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string CleanPath(std::string_view p);
// Joins the non-empty parts with one "/" and cleans the result; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// The last element after trailing "/" are dropped; "." for "", "/" for a path of slashes.
std::string_view BaseName(std::string_view p);
// Everything up to the last "/", cleaned ("." when there is no "/").
std::string DirName(std::string_view p);
// True when s begins with prefix (bytes).
inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
// True when path is dir or lies below it, by whole elements ("/devices" is not below "/dev");
// everything absolute lies below "/".
inline bool IsUnder(std::string_view path, std::string_view dir) {
  if (!HasPrefix(path, dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}
// dir + "/" + name without cleaning (no "/" added when dir already ends in one; below "." just
// name, as the scanner writes it): for names read from a folder listing, which never hold "/".
std::string JoinName(std::string_view dir, std::string_view name);
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace base
