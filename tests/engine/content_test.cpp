/*
 * Tests for the content-search engine, in three layers. First come the text helpers: tokenizing,
 * punctuation classes, byte formatting, extension keys, query parsing, excerpts, ASCII-folded
 * search and case-fold classification. Next is ReadTextFile, which reads a bounded prefix of a
 * file and repairs invalid UTF-8. Last is the ContentIndexer, which walks configured folders,
 * holds texts and answers searches, along with Index::Search in content mode. Table cases pin
 * exact outputs, while seeded random tests compare the fast paths with a plain
 * lower-case-then-find reference. Indexer tests share a fixture holding one fresh indexer with
 * logging off; Configure sets folders and limit before Reindex or IndexFile uses them.
 */
#include "engine/content/content.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "base/text.h"
#include "engine/content_test_util.h"
#include "engine/content/content_text.h"
#include "engine/store/index.h"
#include "engine/store/record.h"

#include "support/env_guard.h"

namespace engine {
namespace {

using vztest::Paths;
using vztest::TempDir;
using vztest::WriteFile;

// Collapses Tokenize output into a set, so the cases ignore order and repeats; "line1 ... LINE1"
// yields a single "line1".
std::set<std::string> tokenSet(std::string_view text) {
  auto v = Tokenize(text);
  return {v.begin(), v.end()};
}

// ---- text helpers -------------------------------------------------------------------------

TEST(ContentTextTest, Tokens) {
  // The 40- and 41-byte words bracket the longest kept token: the first survives and the second is
  // dropped. "a b c" giving nothing shows one-letter words are dropped too, while "me" shows two
  // letters are kept.
  const std::string w40(40, 'a'), w41(41, 'b');
  struct Case {
    std::string text;
    std::set<std::string> want;
  } cases[] = {
      {"Hello, WORLD_wide e-mail", {"hello", "world", "wide", "mail"}},
      {w40 + " " + w41, {w40}},
      {"\xC3\xA9 x", {"\xC3\xA9"}},                         // é alone: two bytes
      {"don't stop.me now", {"don", "stop", "me", "now"}},  // apostrophe and dot split
      {"a b c", {}},
      {"x+y=z $100 #tag@host", {"100", "tag", "host"}},
      {"line1\nline2\r\nLINE1", {"line1", "line2"}},
      {"caf\xC3\xA9\xC2\xA0THE\xE3\x80\x80na\xC3\xAFve", {"caf\xC3\xA9", "the", "na\xC3\xAFve"}},
      {"\xC2\xABquoted\xC2\xBB \xC2\xA9owner", {"quoted", "owner"}},
      {"e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},  // a combining mark belongs to the word
      {"ctrl\x01mid", {"ctrl\x01mid"}},                // control characters are no separators
      {"\xC4\xB0STANBUL", {"istanbul"}},               // U+0130 lower-cases to a shorter "i"
  };
  // The failing case's text is streamed into the message, so a failure shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(tokenSet(c.text), c.want) << c.text;
}

TEST(ContentTextTest, PunctOrSpace) {
  for (char32_t c :
       std::u32string_view(U"_-'. \t\n\v\f\r$+^`|~\u0085\u00A0\u00A9\u00AB\u2014\u3000\u20AC"))
    EXPECT_TRUE(isPunctOrSpace(c)) << static_cast<uint32_t>(c);
  // Letters, digits, marks and control characters other than white space belong to words.
  for (char32_t c : std::u32string_view(U"aZ0\x01\x1F\u00E9\u0301\u4E2D\u0661"))
    EXPECT_FALSE(isPunctOrSpace(c)) << static_cast<uint32_t>(c);
}

// Units step by 1024 and print one decimal. 1126/1024 = 1.0996 rounds to "1.1 KB", and 1048575
// stays in KB as "1024.0 KB" because it is one byte short of a MiB. Negative values stay in bytes,
// and INT64_MAX prints as "8.0 EB".
TEST(ContentTextTest, FormatBytes) {
  struct Case {
    int64_t b;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {2097152, "2.0 MB"},
               {1126, "1.1 KB"},     {1073741824, "1.0 GB"}, {-5, "-5 B"},
               {INT64_MAX, "8.0 EB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.b), c.want) << c.b;
}

// The key is the lower-cased text after the last dot of the final path component. No dot or a
// trailing dot gives "", so a dot in a folder name ("/d.md/file") does not count. ".env" gives
// "env", and "gz" is a key but not a text extension.
TEST(ContentTextTest, ExtensionKeys) {
  struct Case {
    const char* path;
    const char* key;
    bool text;
  } cases[] = {
      {"/d/x.TXT", "txt", true},    {"/d/.env", "env", true},      {"/d/Makefile", "", false},
      {"/d/notes.", "", false},     {"/d/a.tar.gz", "gz", false},  {"/d.md/file", "", false},
      {"/d/Main.CPP", "cpp", true}, {"/d/x.patch", "patch", true}, {"/d/x.mdx", "mdx", false},
      {"plain.json", "json", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extensionKey(c.path), c.key) << c.path;
    EXPECT_EQ(isTextExtension(extensionKey(c.path)), c.text) << c.path;
  }
}

// Only space and tab split terms. Quotes group a phrase, and text touching a quote joins it, so
// foo"bar baz" gives "foobar baz". An unclosed quote runs to the end, phrases are trimmed, empty
// ones vanish, terms are lower-cased and an invalid byte becomes U+FFFD (EF BF BD).
TEST(ContentTextTest, QueryTokens) {
  using V = std::vector<std::string>;
  struct Case {
    std::string q;
    V want;
  } cases[] = {
      {"   ", {}},
      {"\"\"", {}},
      {"\" \"", {}},
      {"Hello World", {"hello", "world"}},
      {"\"New York\" city", {"new york", "city"}},
      {"foo\"bar baz\"", {"foobar baz"}},
      {"a \"open quote runs on", {"a", "open quote runs on"}},
      {"x\ty", {"x", "y"}},
      {"a\nb", {"a\nb"}},  // only space and tab separate
      {"a\xC2\xA0"
       "b",
       {"a\xC2\xA0"
        "b"}},  // a no-break space stays inside a term
      {"\xC3\x89T\xC3\x89", {"\xC3\xA9t\xC3\xA9"}},
      {"bad\xFFterm", {"bad\xEF\xBF\xBDterm"}},
      {"  spaced   out  ", {"spaced", "out"}},
      {"\"  padded  \"", {"padded"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQueryTokens(c.q), c.want) << c.q;
}

// An excerpt takes 60 bytes on each side of the hit and marks cut ends with "...". For len 5 that
// is 60+5+60 = 125 bytes. For len 20 the window would be 140 bytes, but 137 are expected between
// the marks, 143 in all. Runs of white space, blank lines included, collapse to one space, and a
// position outside the text gives "".
TEST(ContentTextTest, Snippets) {
  const std::string line2000(2000, 'x');
  std::string nearEdge = std::string(58, 'a') + "\xC3\xA9" + std::string(200, 'b');
  struct Case {
    std::string content;
    int64_t pos, len;
    std::string want;
  } cases[] = {
      {"alpha beta", 0, 5, "alpha beta"},
      {"abc", -1, 1, ""},
      {"abc", 3, 1, ""},
      {"", 0, 0, ""},
      {line2000, 500, 20, "..." + std::string(137, 'x') + "..."},
      {line2000, 500, 5, "..." + std::string(125, 'x') + "..."},
      {"one\n\n  two  \r\nthree", 6, 3, "one two three"},
      {"  \n\n  ", 1, 1, ""},
      // The window start (pos - 60 = 59) falls inside é: it moves on to byte 60.
      {nearEdge, 119, 1, "..." + std::string(120, 'b') + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractSnippet(c.content, c.pos, c.len), c.want) << c.content.substr(0, 40);
}

// Every seventh unit is a newline, so collapsing and cutting happen among three-byte characters.
// Stepping pos by 5 lands on every byte offset within a character.
TEST(ContentTextTest, SnippetsNeverBreakCharacters) {
  // Three-byte characters everywhere: every window edge and every cut falls somewhere inside.
  std::string text;
  for (int i = 0; i < 400; ++i) text += (i % 7 == 0) ? "\n" : "\xE4\xB8\xAD";
  for (int64_t pos = 0; pos < static_cast<int64_t>(text.size()); pos += 5) {
    for (int64_t len : {1, 3, 20, 200}) {
      std::string s = ExtractSnippet(text, pos, len);
      // 143 is the largest excerpt seen above: 137 bytes plus two "..." marks.
      EXPECT_LE(s.size(), 143u);
      EXPECT_TRUE(base::IsValidUtf8(s)) << pos << " " << len;
    }
  }
}

// The reference lowers only A-Z, so the bytes of é must match literally. The fixed seed makes any
// failure repeatable. Both sides must also agree on npos when there is no hit.
TEST(ContentTextTest, FoldedAsciiSearchAgreesWithLowerCasedFind) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcABC xyzXYZ.\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string hay;
    size_t n = rng() % 90;
    for (size_t i = 0; i < n; ++i) hay += alphabet[rng() % alphabet.size()];
    std::string needle;
    size_t m = 1 + rng() % 5;
    const std::string lowers = "abc xyz.";
    for (size_t i = 0; i < m; ++i) needle += lowers[rng() % lowers.size()];
    std::string lowered;
    for (char c : hay) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    EXPECT_EQ(FindFoldedAscii(hay, needle), lowered.find(needle)) << hay << " / " << needle;
  }
}

TEST(ContentTextTest, FoldedAsciiSearchAgreesOnLongTexts) {
  // Texts long enough for the 32- and 16-byte scans and their tails, with bytes around the
  // letters' case bit ('@' '[' '`' '{'), digits, punctuation and bytes from 0x80 up.
  std::mt19937 rng(11);
  // \xC1 and \xE1 share their low seven bits with 'A' and 'a', and '@' '[' '`' '{' sit next to the
  // letter ranges. A fold that only masks the case bit or ignores the high bit would wrongly match
  // them.
  const std::string hayBytes =
      "aAbBqQzZ@[`{^_09 .\n\xC1\xE1\xC3\xA9\x80\xFF";
  const std::string needleBytes = "abqz@[`{^_09 .\n";
  for (int round = 0; round < 20000; ++round) {
    std::string hay;
    size_t n = rng() % 260;
    for (size_t i = 0; i < n; ++i) hay += hayBytes[rng() % hayBytes.size()];
    std::string needle;
    size_t m = 1 + rng() % 12;
    for (size_t i = 0; i < m; ++i) needle += needleBytes[rng() % needleBytes.size()];
    // Plant the needle (in mixed case) now and then, so that hits occur at every offset.
    if (rng() % 2 && m <= n) {
      // at ranges over 0..n-m, so the planted needle always fits inside the haystack.
      size_t at = rng() % (n - m + 1);
      for (size_t i = 0; i < m; ++i) {
        char c = needle[i];
        // Only lower-case letters are randomly raised; digits and punctuation are planted
        // unchanged.
        hay[at + i] = (c >= 'a' && c <= 'z' && rng() % 2) ? static_cast<char>(c - 32) : c;
      }
    }
    std::string lowered = hay;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    EXPECT_EQ(FindFoldedAscii(hay, needle), lowered.find(needle)) << round << ": " << needle;
  }
}

// kAscii means pure ASCII. kSameLength means lowering keeps every byte length, as with É to é and
// Cyrillic capitals. kShifting means some character changes length: U+0130 (2 bytes) becomes "i"
// (1), KELVIN SIGN (3) becomes "k" (1), and U+023A (2) grows to 3 bytes.
TEST(ContentTextTest, FoldKindsAndMappedPositions) {
  EXPECT_EQ(ClassifyFold("Plain ASCII"), FoldKind::kAscii);
  EXPECT_EQ(ClassifyFold("Caf\xC3\x89 \xD0\x9F\xD1\x80\xD0\xB8"), FoldKind::kSameLength);
  EXPECT_EQ(ClassifyFold("\xC4\xB0stanbul"), FoldKind::kShifting);  // U+0130 -> i
  EXPECT_EQ(ClassifyFold("7 \xE2\x84\xAA"), FoldKind::kShifting);   // KELVIN SIGN -> k
  EXPECT_EQ(ClassifyFold("\xC8\xBA"), FoldKind::kShifting);         // U+023A -> 3 bytes
  std::string text = "\xC4\xB0\xC4\xB0 hello";                      // lower-cased: "ii hello"
  std::string low;
  LowerInto(text, low);
  EXPECT_EQ(low, "ii hello");
  EXPECT_EQ(low, base::ToLower(text));
  // "hello" starts at 3 in the lowered "ii hello" but at 5 in the text, since each U+0130 is two
  // bytes. The mapping must undo that shift.
  EXPECT_EQ(MapLoweredPos(text, low.find("hello")), text.find("hello"));
  // The end of the lowered text, 8, maps to the end of the original text, 10.
  EXPECT_EQ(MapLoweredPos(text, low.size()), text.size());
}

// Each run of invalid bytes becomes one space, so "\xFF\xFE" gives "ab cd" and
// "\x80x\xC0\xC1y\xF5" gives " x y ". A NUL inside the limit fails the file, but one past the
// limit is never read. A multi-byte character cut at the limit becomes a space. Empty files and
// zero or negative limits fail.
TEST(ReadTextFileTest, Cases) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string data;
    int64_t limit;
    bool ok;
    std::string content;
  } cases[] = {
      {"plain.txt", "Hello, WORLD", 100, true, "Hello, WORLD"},
      {"invalid.txt",
       "ab\xFF\xFE"
       "cd",
       100, true, "ab cd"},
      {"two-runs.txt", "\x80x\xC0\xC1y\xF5", 100, true, " x y "},
      {"nul.txt", std::string("text\0more", 9), 100, false, ""},
      {"nul-after-limit.txt", std::string("textmore\0", 9), 8, true, "textmore"},
      {"empty.txt", "", 100, false, ""},
      {"bounded.txt", "0123456789", 4, true, "0123"},
      {"cut-char.txt", "ab\xC3\xA9", 3, true, "ab "},  // a sequence cut at the limit
      {"zero-limit.txt", "abc", 0, false, ""},
      {"negative-limit.txt", "abc", -3, false, ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir / c.name, c.data);
    TextFile f = ReadTextFile(dir / c.name, c.limit);
    EXPECT_EQ(f.ok, c.ok) << c.name;
    EXPECT_EQ(f.content, c.content) << c.name;
    // A failed read must carry no tokens, so nothing from it reaches the index.
    if (!c.ok) {
      EXPECT_TRUE(f.tokens.empty()) << c.name;
    }
  }
  // Tokens come from the repaired text: the space that replaced the bad bytes splits "ab" from
  // "cd".
  TextFile inv = ReadTextFile(dir / "invalid.txt", 100);
  EXPECT_EQ(std::set<std::string>(inv.tokens.begin(), inv.tokens.end()),
            (std::set<std::string>{"ab", "cd"}));

  EXPECT_FALSE(ReadTextFile(dir / "missing.txt", 100).ok);
  EXPECT_FALSE(ReadTextFile(dir.path(), 100).ok);  // a folder
  // A link named like a text file that points at a FIFO: no text, and no wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "pipe").c_str(), (dir / "pipe.txt").c_str()), 0);
  EXPECT_FALSE(ReadTextFile(dir / "pipe.txt", 100).ok);
  // A link to a regular file is followed, and the target's text is returned.
  ASSERT_EQ(::symlink((dir / "plain.txt").c_str(), (dir / "link.txt").c_str()), 0);
  EXPECT_EQ(ReadTextFile(dir / "link.txt", 100).content, "Hello, WORLD");
}

// ---- the indexer --------------------------------------------------------------------------

class ContentIndexerTest : public ::testing::Test {
 protected:
  // A fresh indexer logs by default (see FreshIndexer), so logging is switched off to keep stderr
  // quiet.
  void SetUp() override {
    idx_ = NewContentIndexer();
    idx_->SetDebugLogging(false);
  }
  // Configures the folders (limit in KB) and rebuilds.
  void Build(const std::vector<std::string>& dirs, int64_t kb = 2048) {
    // The first argument enables the index; the limit is in KB, and 0 or negative means 2 MiB.
    idx_->Configure(true, dirs, kb);
    // Tests read stats and hits right after Reindex returns, so the rebuild is complete by then.
    idx_->Reindex();
  }
  // A limit of 0 means no cap, as SearchLimit shows.
  std::vector<std::string> Find(std::string_view q, std::string_view scope = "") {
    return Paths(idx_->SearchContent(q, scope, 0));
  }

  vztest::EnvGuard home_{"HOME"};  // tests set HOME; it is put back after each
  std::shared_ptr<ContentIndexer> idx_;
};

// A new indexer is disabled, has no folders, docs or terms, has never indexed, and finds nothing.
TEST_F(ContentIndexerTest, FreshIndexer) {
  auto fresh = NewContentIndexer();
  EXPECT_FALSE(fresh->IsEnabled());
  EXPECT_TRUE(fresh->IsDebugLogging());
  ContentStats s = fresh->Stats();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.folders.empty());
  EXPECT_EQ(s.docs, 0);
  EXPECT_EQ(s.terms, 0);
  EXPECT_FALSE(s.indexing);
  EXPECT_EQ(s.lastIndexTime, "");
  EXPECT_TRUE(fresh->SearchContent("x", "", 0).empty());
}

// Folders are trimmed, and blank entries are dropped. A leading ~ takes HOME, even in "~Notes".
// Paths are normalized ("/a//b/../c" becomes "/a/c", "/.." becomes "/"), relative paths stay
// relative, and duplicates are kept. The kb value does not affect folder cleaning.
TEST_F(ContentIndexerTest, ConfigureCleansFoldersAndLimit) {
  ::setenv("HOME", "/home/u", 1);
  using V = std::vector<std::string>;
  struct Case {
    V dirs;
    int64_t kb;
    V want;
  } cases[] = {
      {{"  \t ", "~/Notes/", "/a//b/../c"}, 0, {"/home/u/Notes", "/a/c"}},
      {{"~"}, 1, {"/home/u"}},
      {{"~Notes", " /x/./y/ ", "/x/y", "rel/../r2/"}, -5, {"/home/u/Notes", "/x/y", "/x/y", "r2"}},
      {{"/..", "//"}, 2, {"/", "/"}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    idx_->Configure(true, c.dirs, c.kb);
    ContentStats s = idx_->Stats();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.folders, c.want);
  }
  ::unsetenv("HOME");
  // Without HOME the ~ stays as typed, and folders are stored even when the index is disabled.
  idx_->Configure(false, {"~/Notes"}, 0);
  EXPECT_EQ(idx_->Stats().folders, V{"~/Notes"});
  EXPECT_FALSE(idx_->IsEnabled());
  ::setenv("HOME", "", 1);
  // With HOME empty the ~ is still kept, but the rest of the path is normalized: "~//x/" becomes
  // "~/x".
  idx_->Configure(false, {"~//x/"}, 0);
  EXPECT_EQ(idx_->Stats().folders, V{"~/x"});
}

TEST_F(ContentIndexerTest, SizeLimitFromKB) {
  TempDir dir;
  // The limit is inclusive: 1 KB = 1024 bytes, so exact.txt fits and over.txt, one byte longer,
  // does not.
  WriteFile(dir / "exact.txt", std::string(1023, 'a') + "Z");  // 1024 bytes
  WriteFile(dir / "over.txt", std::string(1024, 'a') + "Z");   // 1025 bytes
  Build({dir.path()}, 1);
  EXPECT_EQ(Find("z"), std::vector<std::string>{dir / "exact.txt"});
  // 0 and negative KB mean 2 MiB: both files fit.
  Build({dir.path()}, 0);
  EXPECT_EQ(Find("z").size(), 2u);
  Build({dir.path()}, -5);
  EXPECT_EQ(Find("z").size(), 2u);
}

// Extensions match case-insensitively (x.TXT), but skipped folder names are case-sensitive: .git,
// node_modules and *.app are skipped, while .GIT and Tool.App are walked. Binary and empty files
// are dropped. A folder named folder.txt is descended into, not read.
TEST_F(ContentIndexerTest, WalkRules) {
  TempDir dir;
  const std::string m = "marker text";
  for (const char* rel :
       {"x.TXT", ".env", "Makefile", "notes.", "a.tar.gz", "sub/deep/y.md", ".git/g.txt",
        "sub/.git/g.txt", "node_modules/n.js", "Tool.app/t.txt", ".GIT/kept.txt",
        "Tool.App/kept.txt", "sub/node_modules/n.txt", "bin.txt", "folder.txt/inner.txt"})
    WriteFile(dir / rel, m);
  WriteFile(dir / "bin.txt", std::string("marker\0bin", 10));
  WriteFile(dir / "empty.txt", "");
  std::filesystem::create_directories(dir / "outside");
  WriteFile(dir / "outside/o.txt", m);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "sub/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/o.txt").c_str(), (dir / "sub/link.txt").c_str()), 0);
  std::filesystem::create_directories(dir / "locked");
  WriteFile(dir / "locked/hidden.txt", m);
  ::chmod((dir / "locked").c_str(), 0);
  // Mode 0 does not stop root from reading, so the expected list depends on what the process can
  // actually read.
  bool lockedReadable = ::access((dir / "locked/hidden.txt").c_str(), R_OK) == 0;  // root

  // The outside folder is walked only as a configured folder of its own, not through links.
  Build({dir.path()});
  // Paths expected in byte order, so upper-case names sort first. sub/linkdir is absent because
  // linked folders are not followed.
  std::vector<std::string> want = {dir / ".GIT/kept.txt",     dir / ".env",
                                   dir / "Tool.App/kept.txt", dir / "folder.txt/inner.txt",
                                   dir / "outside/o.txt",     dir / "sub/deep/y.md",
                                   dir / "sub/link.txt",      dir / "x.TXT"};
  if (lockedReadable) want.push_back(dir / "locked/hidden.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Find("marker"), want);
  // A link candidate is read through the link: its text is the target's.
  EXPECT_EQ(Find("marker", dir / "sub/link.txt"), std::vector<std::string>{dir / "sub/link.txt"});

  // Configured folders that are skipped by name or are links yield nothing.
  ASSERT_EQ(
      ::symlink(dir.path().c_str(), (dir / "../vz-link-to-dir").c_str()) == 0 || errno == EEXIST,
      true);
  // The link sits beside the temporary folder rather than inside it, so walking the temp folder
  // never meets it.
  std::string linkRoot = std::filesystem::path(dir.path()).parent_path() / "vz-link-to-dir";
  // Skipped names, a link to a folder and a missing path each contribute nothing.
  Build({dir / ".git", dir / "node_modules", dir / "Tool.app", linkRoot, dir / "missing"});
  ::unlink(linkRoot.c_str());
  EXPECT_EQ(idx_->Stats().docs, 0);
  EXPECT_FALSE(idx_->Stats().lastIndexTime.empty());  // a run without candidates still swaps
  // A configured path that is a text file is its own candidate.
  Build({dir / "x.TXT"});
  // The file path itself is the only candidate, so only that file matches.
  EXPECT_EQ(Find("marker"), std::vector<std::string>{dir / "x.TXT"});
}

// short.txt has no token of two or more letters yet is still stored. The quoted phrase finds it,
// so matching runs over stored text, not tokens. The excerpt of bad.txt shows the repaired text
// "ab cd".
TEST_F(ContentIndexerTest, StoredTextsTokensAndCounts) {
  TempDir dir;
  WriteFile(dir / "a.txt", "Hello, WORLD_wide e-mail");
  WriteFile(dir / "short.txt", "a b c d");
  WriteFile(dir / "bad.txt",
            "ab\xFF\xFE"
            "cd");
  Build({dir.path()});
  ContentStats s = idx_->Stats();
  EXPECT_EQ(s.docs, 3);
  // Distinct tokens across all files: hello, world, wide and mail from a.txt, plus ab and cd from
  // bad.txt.
  EXPECT_EQ(s.terms, 6);  // hello world wide mail ab cd
  EXPECT_EQ(Find("\"b c d\""), std::vector<std::string>{dir / "short.txt"});
  auto hits = idx_->SearchContent("cd", "", 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Snippet, "ab cd");
  // lastIndexTime uses dashes and a space, unlike the log's slash-separated stamp checked below.
  EXPECT_TRUE(RE2::FullMatch(s.lastIndexTime, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"));
}

// A rebuild on a disabled index clears docs and terms but keeps the previous lastIndexTime, since
// no run took place.
TEST_F(ContentIndexerTest, ReindexOnDisabledIndexEmptiesOnly) {
  TempDir dir;
  WriteFile(dir / "a.txt", "some words");
  Build({dir.path()});
  ContentStats before = idx_->Stats();
  ASSERT_EQ(before.docs, 1);
  idx_->Configure(false, {dir.path()}, 0);
  idx_->Reindex();
  ContentStats after = idx_->Stats();
  EXPECT_EQ(after.docs, 0);
  EXPECT_EQ(after.terms, 0);
  EXPECT_FALSE(after.indexing);
  EXPECT_EQ(after.lastIndexTime, before.lastIndexTime);
  // Enabled without folders empties too.
  Build({dir.path()});
  idx_->Configure(true, {}, 0);
  idx_->Reindex();
  EXPECT_EQ(idx_->Stats().docs, 0);
}

// The limit is 4 KB, and the missing folder still counts in "2 folder(s)". Three candidates are
// found: b.txt is counted and logged with its empty content, "0 B". Only a.txt and c.txt are
// stored. The 1536-byte run of 'c' exceeds 40 bytes and yields no token, so "alpha" is the one
// unique token. Percentages truncate, so 1/3 gives 33 and 2/3 gives 66.
TEST_F(ContentIndexerTest, ProgressLines) {
  TempDir dir;
  WriteFile(dir / "a.txt", "alpha");
  WriteFile(dir / "b.txt", std::string("bin\0ary", 7));
  WriteFile(dir / "c.txt", std::string(1536, 'c'));
  idx_->SetDebugLogging(true);
  idx_->Configure(true, {dir.path(), dir / "missing"}, 4);
  ::testing::internal::CaptureStderr();
  idx_->Reindex();
  std::string out = ::testing::internal::GetCapturedStderr();
  const std::string ts = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::vector<std::string> want = {
      ts + R"(\[ContentIndex\] Starting content re-indexing for 2 folder\(s\): \[)" +
          RE2::QuoteMeta(dir.path() + " " + dir.path()) + R"(/missing\] \(max size: 4\.0 KB\))",
      ts + R"(\[ContentIndex\] Found 3 matching text files for content indexing)",
      ts + R"(\[ContentIndex\] \[1/3 - 33%\] Indexed: a\.txt \(5 B\))",
      ts + R"(\[ContentIndex\] \[2/3 - 66%\] Indexed: b\.txt \(0 B\))",
      ts + R"(\[ContentIndex\] \[3/3 - 100%\] Indexed: c\.txt \(1\.5 KB\))",
      ts +
          R"(\[ContentIndex\] Background content indexing completed\. Total files: 2, unique tokens: 1)",
  };
  std::vector<std::string> lines;
  // Every log line ends in '\n', so after the last line from moves to out.size() and the loop
  // stops.
  for (size_t from = 0; from < out.size();) {
    size_t nl = out.find('\n', from);
    lines.push_back(out.substr(from, nl - from));
    from = nl + 1;
  }
  ASSERT_EQ(lines.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(RE2::FullMatch(lines[i], want[i])) << lines[i];

  // The switch is read as the run begins: off means silence.
  idx_->SetDebugLogging(false);
  ::testing::internal::CaptureStderr();
  idx_->Reindex();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The pause shrinks with the file count: 25 ms up to 100 files, 10 ms up to 500, then 1 ms.
TEST(RebuildPauseTest, ShorterWithMoreFiles) {
  struct Case {
    size_t n;
    int ms;
  } cases[] = {{0, 25}, {1, 25}, {100, 25}, {101, 10}, {500, 10}, {501, 1}, {20000, 1}};
  for (const auto& c : cases) EXPECT_EQ(RebuildPause(c.n).count(), c.ms) << c.n;
}

// in.txt lies under both configured folders, so it is counted and logged twice, making 3
// candidates, but stored once, making 2 docs.
TEST_F(ContentIndexerTest, NestedFoldersCountTwiceButStoreOnce) {
  TempDir dir;
  WriteFile(dir / "top.txt", "one");
  WriteFile(dir / "inner/in.txt", "two");
  idx_->SetDebugLogging(true);
  idx_->Configure(true, {dir.path(), dir / "inner"}, 0);
  ::testing::internal::CaptureStderr();
  idx_->Reindex();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Found 3 matching text files"), std::string::npos) << out;
  EXPECT_NE(out.find("[3/3 - 100%] Indexed: in.txt"), std::string::npos) << out;
  EXPECT_EQ(idx_->Stats().docs, 2);
  EXPECT_EQ(Find("two").size(), 1u);
}

// IndexFile accepts only paths under a configured folder by whole components, so notes-old is
// refused here even though the search scope below treats it as a plain prefix. The limit is 1 KB.
TEST_F(ContentIndexerTest, IndexFileAndRemoveFile) {
  TempDir dir;
  const std::string notes = dir / "notes";
  WriteFile(notes + "/x.txt", "first version");
  WriteFile(dir / "notes-old/x.txt", "first version");
  WriteFile(notes + "/sub/y.txt", "below the folder");
  idx_->Configure(true, {notes}, 1);

  idx_->IndexFile(dir / "notes-old/x.txt");
  EXPECT_EQ(idx_->Stats().docs, 0);
  idx_->IndexFile(notes + "/x.txt");
  idx_->IndexFile(notes + "/sub/y.txt");
  idx_->IndexFile(notes);  // a folder: nothing
  EXPECT_EQ(idx_->Stats().docs, 2);
  EXPECT_EQ(Find("first"), std::vector<std::string>{notes + "/x.txt"});

  // Changed text replaces the old one, tokens included.
  WriteFile(notes + "/x.txt", "second edition");
  idx_->IndexFile(notes + "/x.txt");
  EXPECT_TRUE(Find("first").empty());
  EXPECT_EQ(Find("edition").size(), 1u);
  // The old "first" and "version" tokens are gone. What remains is second, edition, below, the and
  // folder: 5 terms.
  EXPECT_EQ(idx_->Stats().terms, 5);  // second edition below the folder

  // A file that became empty, binary or too large loses its entry.
  for (std::string data : {std::string(), std::string("a\0b", 3), std::string(1025, 'q')}) {
    idx_->IndexFile(notes + "/x.txt");
    ASSERT_EQ(Find("edition").size(), 1u);
    WriteFile(notes + "/x.txt", data);
    idx_->IndexFile(notes + "/x.txt");
    EXPECT_TRUE(Find("edition").empty());
    EXPECT_EQ(idx_->Stats().docs, 1);
    WriteFile(notes + "/x.txt", "second edition");
  }
  // A vanished file, and a removed folder path leaves the files below it.
  idx_->IndexFile(notes + "/x.txt");
  std::filesystem::remove(notes + "/x.txt");
  // IndexFile on a vanished file removes its entry.
  idx_->IndexFile(notes + "/x.txt");
  EXPECT_EQ(idx_->Stats().docs, 1);
  // RemoveFile matches the exact path, so a folder path leaves y.txt in place.
  idx_->RemoveFile(notes + "/sub");
  EXPECT_EQ(idx_->Stats().docs, 1);
  // RemoveFile works on a disabled index.
  idx_->Configure(false, {notes}, 1);
  idx_->RemoveFile(notes + "/sub/y.txt");
  EXPECT_EQ(idx_->Stats().docs, 0);
  EXPECT_EQ(idx_->Stats().terms, 0);
  // IndexFile does nothing on a disabled index.
  idx_->IndexFile(notes + "/sub/y.txt");
  EXPECT_EQ(idx_->Stats().docs, 0);
}

// All terms must appear, matching is case-insensitive substring search ("world" hits "worldwide"),
// and results come in byte order of path.
TEST_F(ContentIndexerTest, SearchTermsAndScope) {
  TempDir dir;
  const std::string n = dir / "notes";
  WriteFile(n + "/both.txt", "Say HELLO to the worldwide web");
  WriteFile(n + "/one.txt", "hello only");
  WriteFile(n + "/ny.txt", "I love New York.");
  WriteFile(n + "/ny2.txt", "new  york and new\nyork");
  WriteFile(dir / "notes-old/x.txt", "hello world");
  WriteFile(dir / "Notes/x.txt", "hello world");
  Build({n, dir / "notes-old", dir / "Notes"});

  EXPECT_EQ(
      Find("Hello World"),
      (std::vector<std::string>{dir / "Notes/x.txt", dir / "notes-old/x.txt", n + "/both.txt"}));
  // The scope is a plain prefix: notes-old lies in the scope notes.
  EXPECT_EQ(Find("world hello", n),
            (std::vector<std::string>{dir / "notes-old/x.txt", n + "/both.txt"}));
  // A phrase needs its exact text, a single space included. ny2.txt separates the words with two
  // spaces or a newline, so it matches only the two separate terms.
  EXPECT_EQ(Find("\"new york\""), std::vector<std::string>{n + "/ny.txt"});
  EXPECT_EQ(Find("new york").size(), 2u);
  // Trailing slashes on the scope are ignored, so all three forms behave like n.
  for (std::string scope : {n, n + "/", n + "//"})
    EXPECT_EQ(Find("world", scope),
              (std::vector<std::string>{dir / "notes-old/x.txt", n + "/both.txt"}))
        << scope;
  // An empty or all-slash scope covers everything.
  for (std::string scope : {"", "/", "///"}) EXPECT_EQ(Find("world", scope).size(), 3u);
  for (std::string q : {"", "   ", "\"\"", "\" \""}) EXPECT_TRUE(Find(q).empty()) << q;
  EXPECT_TRUE(Find("absent").empty());

  // Disabled, or without folders: no match although the texts are still held.
  idx_->Configure(false, {n}, 0);
  EXPECT_TRUE(Find("hello").empty());
  idx_->Configure(true, {}, 0);
  EXPECT_TRUE(Find("hello").empty());
  // New folders before a rebuild: the old texts are still searched.
  idx_->Configure(true, {dir / "elsewhere"}, 0);
  EXPECT_EQ(Find("hello").size(), 4u);
}

// The excerpt is taken at a hit in the stored text. "needle" sits at 500, giving 60 x, NEEDLE,
// then 60 y. In shift.txt each U+0130 lowers one byte shorter, so lowered positions are mapped
// back before cutting.
TEST_F(ContentIndexerTest, SearchExcerpts) {
  TempDir dir;
  WriteFile(dir / "ab.txt", "alpha beta");
  std::string longLine = std::string(500, 'x') + "NEEDLE" + std::string(1494, 'y');
  WriteFile(dir / "long.txt", longLine);
  // U+0130 lower-cases to one byte less: the hit is mapped back onto the stored text.
  WriteFile(dir / "shift.txt", "\xC4\xB0\xC4\xB0\xC4\xB0 target here");
  WriteFile(dir / "accent.txt", "Caf\xC3\x89 CR\xC3\x88ME and more");
  Build({dir.path()});
  auto one = [&](std::string_view q) {
    auto hits = idx_->SearchContent(q, "", 0);
    EXPECT_EQ(hits.size(), 1u) << q;
    return hits.empty() ? std::string() : hits[0].Snippet;
  };
  EXPECT_EQ(one("beta alpha"), "alpha beta");
  EXPECT_EQ(one("needle"), "..." + std::string(60, 'x') + "NEEDLE" + std::string(60, 'y') + "...");
  EXPECT_EQ(one("target"), "\xC4\xB0\xC4\xB0\xC4\xB0 target here");
  EXPECT_EQ(one("\xC3\xA9"), "Caf\xC3\x89 CR\xC3\x88ME and more");
  EXPECT_EQ(one("cr\xC3\xA8me caf"), "Caf\xC3\x89 CR\xC3\x88ME and more");
  EXPECT_EQ(one("\xC4\xB0\xC4\xB0"), "\xC4\xB0\xC4\xB0\xC4\xB0 target here");
}

// The reference lowers the whole text and requires every term. It excerpts at the earliest hit,
// and only where lowering keeps the length.
TEST_F(ContentIndexerTest, SearchAgreesWithLowerCasingThenFind) {
  // Random texts of ASCII, accented, Cyrillic and length-changing characters (U+0130, KELVIN
  // SIGN), against a plain reference: lower-case the whole text, find every term, excerpt at the
  // first hit.
  TempDir dir;
  idx_->Configure(true, {dir.path()}, 0);
  std::mt19937 rng(5);
  const std::vector<std::string> words = {
      "alpha",  "Beta",   "GAMMA",        "caf\xC3\xA9",   "CAF\xC3\x89", "\xD0\x9F\xD1\x80\xD0\xB8",
      "\xD0\xBF\xD0\xA0\xD0\x98", "\xC4\xB0stanbul", "7\xE2\x84\xAA", "k", "new", "York",
      "x-ray", "a.b",  ",",      "\n",           "  ",         "\xE4\xB8\xAD\xE6\x96\x87"};
  std::map<std::string, std::string> texts;
  for (int f = 0; f < 80; ++f) {
    std::string text;
    size_t n = 1 + rng() % 40;
    for (size_t i = 0; i < n; ++i) text += words[rng() % words.size()] + (rng() % 3 ? " " : "");
    std::string p = dir / ("f" + std::to_string(f) + ".txt");
    WriteFile(p, text);
    idx_->IndexFile(p);
    texts[p] = text;
  }
  const std::vector<std::string> terms = {
      "alpha", "beta", "gamma", "caf\xC3\xA9", "\xC3\xA9", "\xD0\xBF\xD1\x80\xD0\xB8", "istanbul",
      "i\xCC\x87",  "k",    "7k",    "\"new york\"", "x-ray", "a.b",          "ab", "\xE4\xB8\xAD",
      "ha b",  "a c"};
  for (int round = 0; round < 400; ++round) {
    std::string q;
    size_t n = 1 + rng() % 3;
    for (size_t i = 0; i < n; ++i) q += (i ? " " : "") + terms[rng() % terms.size()];
    std::vector<std::string> qt = parseQueryTokens(q);
    // A path appears only when every query term is found in the lowered text.
    std::map<std::string, std::string> want;  // path -> excerpt ("" where lower-casing shifts)
    for (const auto& [path, text] : texts) {
      std::string low = base::ToLower(text);
      size_t best = std::string::npos, bestLen = 0;
      bool all = true;
      for (const std::string& t : qt) {
        size_t pos = low.find(t);
        if (pos == std::string::npos) {
          all = false;
          break;
        }
        // The strict < keeps the first term that reaches the earliest position.
        if (pos < best) best = pos, bestLen = t.size();
      }
      if (!all) continue;
      // When lowering changes the length, lowered positions do not fit the text. Only
      // non-emptiness and valid UTF-8 are checked then.
      want[path] = low.size() == text.size()
                       ? ExtractSnippet(text, static_cast<int64_t>(best), static_cast<int64_t>(bestLen))
                       : "";
    }
    std::map<std::string, std::string> got;
    for (const auto& m : idx_->SearchContent(q, "", 0)) got[m.Path] = m.Snippet;
    ASSERT_EQ(got.size(), want.size()) << q;
    for (const auto& [path, snippet] : got) {
      ASSERT_TRUE(want.count(path)) << q << " " << path;
      if (!want[path].empty()) {
        EXPECT_EQ(snippet, want[path]) << q << " " << path;
      }
      EXPECT_FALSE(snippet.empty()) << q << " " << path;
      EXPECT_TRUE(base::IsValidUtf8(snippet));
    }
  }
}

// IndexFile adds each file without the pauses of a rebuild. A positive limit caps the hits, and 0
// or -1 returns them all.
TEST_F(ContentIndexerTest, SearchLimit) {
  TempDir dir;
  idx_->Configure(true, {dir.path()}, 0);
  for (int i = 0; i < 600; ++i) {
    std::string p = dir / ("f" + std::to_string(i) + ".txt");
    WriteFile(p, "common word " + std::to_string(i));
    idx_->IndexFile(p);  // no rebuild pauses
  }
  EXPECT_EQ(idx_->Stats().docs, 600);
  EXPECT_EQ(idx_->SearchContent("common", "", 500).size(), 500u);
  EXPECT_EQ(idx_->SearchContent("common", "", 0).size(), 600u);
  EXPECT_EQ(idx_->SearchContent("common", "", -1).size(), 600u);
  // "word 59" is two terms, and "59" hits 59, 159, 259, 359, 459, 559 and 590 to 599: 6 + 10 = 16
  // files.
  EXPECT_EQ(idx_->SearchContent("word 59", "", 0).size(), 16u);  // 59, 159, ..., 590..599
}

// Forty files of about 300 KB each, 12 MB in all, push the scan over the parallel threshold.
// Limits and hit order must still hold, with no file reported twice.
TEST_F(ContentIndexerTest, LargeIndexSearchesInParallelWithTheSameResults) {
  // Over 8 MB of text: the scan is split among workers.
  TempDir dir;
  idx_->Configure(true, {dir.path()}, 0);
  std::string filler;
  while (filler.size() < 300 * 1024) filler += "Lorem ipsum dolor sit amet, common words here.\n";
  for (int i = 0; i < 40; ++i) {
    std::string p = dir / ("big" + std::to_string(i) + ".txt");
    std::string text = filler;
    // Six bytes in the middle of file 17 become "Zebras", so only that file matches.
    if (i == 17) text.replace(text.size() / 2, 6, "Zebras");
    WriteFile(p, text);
    idx_->IndexFile(p);
  }
  EXPECT_EQ(Find("zebras"), std::vector<std::string>{dir / "big17.txt"});
  EXPECT_EQ(Find("ipsum common").size(), 40u);
  for (int64_t limit : {1, 5, 39, 40, 41}) {
    auto hits = idx_->SearchContent("lorem", "", limit);
    EXPECT_EQ(hits.size(), static_cast<size_t>(std::min<int64_t>(limit, 40))) << limit;
    std::set<std::string> distinct;
    for (const auto& h : hits) distinct.insert(h.Path);
    EXPECT_EQ(distinct.size(), hits.size());
  }
  // The scope is a prefix of the path, so dir/big3 covers big3 and big30 to big39: 11 files.
  EXPECT_EQ(Find("lorem", dir / "big3").size(), 11u);  // big3, big30..big39
  EXPECT_TRUE(Find("absent").empty());
}


// ---- content mode of Index::Search --------------------------------------------------------

TEST_F(ContentIndexerTest, IndexSearchInContentModeOverARealFolder) {
  TempDir dir;
  const std::string a = dir / "notes/a.txt", b = dir / "notes/b.md", c = dir / "notes/c.txt";
  WriteFile(a, "Meeting notes\n\nBudget review on Monday");
  WriteFile(b, "The BUDGET for next year");
  WriteFile(c, "nothing of interest");
  std::unique_ptr<Index> index = NewIndex();
  ASSERT_NE(index->Content(), nullptr);
  index->Content()->SetDebugLogging(false);
  // a.txt is held by the name index (with a size of its own); b.md only on disk.
  index->AddOrUpdate(NewFileRecord(a, 4242, 1, 2, false));
  auto search = [&](std::string_view q, bool content) {
    // The last flag selects content mode. The two numbers before it are the page size and the
    // offset, as the paging call below uses them.
    return index->Search(q, "", {}, "name", true, 100, 0, content);
  };
  // Off: a content request is a name search.
  EXPECT_EQ(search("budget", true).total, 0);

  index->Content()->Configure(true, {dir / "notes"}, 0);
  index->Content()->Reindex();
  // The surrounding spaces are ignored, and both files holding "budget" match, a.txt first.
  SearchResult r = search("  budget ", true);
  ASSERT_EQ(r.total, 2);
  ASSERT_TRUE(r.results.has_value());
  ASSERT_EQ(r.results->size(), 2u);
  const FileRecord& first = *(*r.results)[0];
  const FileRecord& second = *(*r.results)[1];
  EXPECT_EQ(first.Path(), a);
  EXPECT_EQ(first.Size(), 4242);  // the held record's fields
  EXPECT_EQ(first.Snippet(), "Meeting notes Budget review on Monday");
  EXPECT_EQ(second.Path(), b);
  // b.md has no held record, so its size comes from disk: "The BUDGET for next year" is 24 bytes.
  EXPECT_EQ(second.Size(), 24);  // read from disk
  EXPECT_EQ(second.Snippet(), "The BUDGET for next year");
  // The name index's own record carries no snippet.
  EXPECT_EQ(index->Get(a)->Snippet(), "");
  // Scope, paging and a hit whose file vanished.
  EXPECT_EQ(index->Search("budget", dir / "notes/b", {}, "name", true, 100, 0, true).total, 1);
  SearchResult page2 = index->Search("budget", "", {}, "name", true, 1, 1, true);
  EXPECT_EQ(page2.total, 2);
  ASSERT_TRUE(page2.results.has_value());
  EXPECT_EQ((*page2.results)[0]->Path(), b);
  std::filesystem::remove(b);
  // A hit whose file is gone is dropped from both the results and the total.
  EXPECT_EQ(search("budget", true).total, 1);
  // With no hit at all, results holds no value rather than an empty list.
  EXPECT_FALSE(search("absent", true).results.has_value());
  // Name mode stays name mode.
  EXPECT_EQ(search("budget", false).total, 0);
}

}  // namespace
}  // namespace engine
