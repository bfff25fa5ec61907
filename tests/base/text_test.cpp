/*
 * Pins down the UTF-8 text helpers and the path helpers by example: lower-casing per code point,
 * the Unicode white-space set, trimming and splitting on it, validity checks, and lexical path
 * cleaning, joining and splitting.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/paths.h"

namespace {

// Simple per-code-point mappings only, so the byte length may change; every invalid byte,
// including each byte of a truncated, overlong or surrogate sequence, becomes its own U+FFFD.
TEST(TextTest, ToLowerMapsCodePointsOneToOne) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ABC def/GHI", "abc def/ghi"},
      {"Archive.TAR.GZ", "archive.tar.gz"},
      {"ÄÖÜ Straße", "äöü straße"},          // ß has no simple upper/lower change
      {"\xC4\xB0", "i"},                      // U+0130 lower-cases to plain i (simple mapping)
      {"\xE2\x84\xAA", "k"},                  // KELVIN SIGN -> k
      {"ΣΑΣ", "σασ"},                         // no final-sigma context rule
      {"ab\xFF" "C", "ab\xEF\xBF\xBD" "c"},   // invalid byte -> U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence: one U+FFFD per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(base::ToLower(c.in), c.want) << c.in;
}

TEST(TextTest, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t cp : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u2003',
                      U'\u3000', U'\u2028'})
    EXPECT_TRUE(base::IsSpace(cp)) << static_cast<uint32_t>(cp);
  // Zero-width space, the byte order mark and U+FFFD fall outside the set.
  for (char32_t cp : {U'a', U'_', U'\u200B', U'\uFEFF', U'\uFFFD'})
    EXPECT_FALSE(base::IsSpace(cp)) << static_cast<uint32_t>(cp);
}

TEST(TextTest, TrimAndSplit) {
  EXPECT_EQ(base::TrimSpace("  \u00A0foo bar\u3000\n"), "foo bar");
  EXPECT_EQ(base::TrimSpace(" \t "), "");
  // An invalid or truncated byte is never treated as space, so it stays at the end of a trimmed or
  // split word.
  EXPECT_EQ(base::TrimSpace("x\xFF"), "x\xFF");  // an invalid byte is not space
  EXPECT_EQ(base::TrimSpace("\xE2\x80"), "\xE2\x80");
  auto parts = base::SplitSpace("  Foo\u00A0 bar\tbaz\xFF  ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "Foo");
  EXPECT_EQ(parts[1], "bar");
  EXPECT_EQ(parts[2], "baz\xFF");
  EXPECT_TRUE(base::SplitSpace(" \u2003 ").empty());
}

TEST(TextTest, ValidUtf8) {
  EXPECT_TRUE(base::IsValidUtf8("h\xC3\xA9llo"));
  EXPECT_FALSE(base::IsValidUtf8("h\xC3llo"));
  EXPECT_EQ(base::ToValidUtf8("a\xC3z"), "a\xEF\xBF\xBDz");
}

// CleanPath works on the text alone: an empty path becomes ".", ".." above the root is dropped,
// and a relative path keeps what it cannot resolve, so "a/../.." gives "..".
TEST(PathsTest, CleanJoinBaseDir) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"},
      {"/..", "/"},      {"/../x", "/x"},      {"a/../..", ".."},     {"../../a", "../../a"},
      {"a/b/../../..", ".."}, {"./", "."},     {"/a//b/../c", "/a/c"}, {"abc/", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
  // JoinPath cleans its result, so the second part's leading and trailing slashes collapse.
  EXPECT_EQ(base::JoinPath("/home/u", "/Notes/"), "/home/u/Notes");
  EXPECT_EQ(base::JoinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(base::BaseName("/x/dir/"), "dir");
  EXPECT_EQ(base::BaseName("///"), "/");
  EXPECT_EQ(base::BaseName(""), ".");
  EXPECT_EQ(base::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(base::DirName("/a"), "/");
  EXPECT_EQ(base::DirName("a"), ".");
  EXPECT_TRUE(base::IsUnder("/dev", "/dev"));
  EXPECT_TRUE(base::IsUnder("/dev/sda", "/dev"));
  // IsUnder compares whole components, so /devices is not under /dev.
  EXPECT_FALSE(base::IsUnder("/devices", "/dev"));
  EXPECT_TRUE(base::IsUnder("/x", "/"));
  EXPECT_EQ(base::JoinName("/", "a"), "/a");
  EXPECT_EQ(base::JoinName(".", "a"), "a");
  EXPECT_EQ(base::JoinName("/x", "a b"), "/x/a b");
  EXPECT_EQ(base::JoinName("/x/", ".."), "/x/..");  // names are joined, never cleaned
}

}  // namespace
