#include "engine/search/search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/text.h"
#include "engine/content/content.h"
#include "engine/store/index.h"
#include "support/fake_content.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

using vztest::TempDir;

// The keys of a page, in order: pages are compared by the records they name (each search makes
// its page's records afresh).
std::vector<std::string> pathsOf(const std::vector<RecordPtr>& recs) {
  std::vector<std::string> out;
  for (const RecordPtr& r : recs) out.emplace_back(r->Path());
  return out;
}

struct Entry {
  std::string path;
  bool isDir = false;
  int64_t size = 1, created = 0, modified = 0;
};

std::unique_ptr<Index> makeIndex(const std::vector<Entry>& entries,
                                 std::shared_ptr<ContentIndexer> content = nullptr) {
  auto idx = std::make_unique<Index>(std::move(content));
  std::vector<RecordPtr> recs;
  for (const Entry& e : entries) recs.push_back(NewFileRecord(e.path, e.size, e.created, e.modified, e.isDir));
  idx->BatchAdd(recs);
  return idx;
}

std::set<std::string> pathsOf(const SearchResult& r) {
  std::set<std::string> out;
  if (r.results) {
    for (const RecordPtr& rec : *r.results) out.emplace(rec->Path());
  }
  return out;
}

std::vector<std::string> namesOf(const SearchResult& r) {
  std::vector<std::string> out;
  if (r.results) {
    for (const RecordPtr& rec : *r.results) out.emplace_back(rec->Name());
  }
  return out;
}

const std::vector<Entry> kTree = {
    {"/Users/a", true},          {"/Users/a/Docs", true},      {"/Users/a/Docs/readme.md"},
    {"/Users/a/Docs/Report.PDF"}, {"/Users/a/Docs/b.Pdf"},      {"/Users/a/Docs/a.pdf.bak"},
    {"/Users/ab/x.txt"},          {"/Users/a/foo/bar.txt"},     {"/Users/a/FooBar.c"},
    {"/x/src/y.c"},               {"/x/abc"},                   {"/x/ac"},
    {"/x/abbc"},                  {"/x/a.c.txt"},               {"/x/abc.txt"},
    {"/x/docs/readme.txt"},       {"/x/-minus.txt"},            {"/x/Makefile"},
    {"/x/\xC3\x9Cn\xC3\xAF.TXT"}, {"/x/folder.txt", true},      {"/x/bad\xFFname.txt"},
};

std::set<std::string> allPaths() {
  std::set<std::string> s;
  for (const Entry& e : kTree) s.insert(e.path);
  return s;
}

std::set<std::string> allBut(std::initializer_list<std::string> drop) {
  std::set<std::string> s = allPaths();
  for (const auto& d : drop) s.erase(d);
  return s;
}

TEST(NameSearchTest, TermsMatchNameOrPath) {
  auto idx = makeIndex(kTree);
  struct Case {
    std::string q;
    std::set<std::string> want;
  } cases[] = {
      {"", allPaths()},
      {" \t\n ", allPaths()},
      {"foo bar", {"/Users/a/foo/bar.txt", "/Users/a/FooBar.c"}},
      {"FOO\xC2\xA0" "Bar", {"/Users/a/foo/bar.txt", "/Users/a/FooBar.c"}},  // no-break space splits
      {"*.PDF", {"/Users/a/Docs/Report.PDF", "/Users/a/Docs/b.Pdf"}},
      {"a?c", {"/x/abc"}},
      {"*/src/*", {"/x/src/y.c"}},
      {"a.c*", {"/x/a.c.txt"}},
      {"docs/read", {"/Users/a/Docs/readme.md", "/x/docs/readme.txt"}},
      {"docs",
       {"/Users/a/Docs", "/Users/a/Docs/readme.md", "/Users/a/Docs/Report.PDF", "/Users/a/Docs/b.Pdf",
        "/Users/a/Docs/a.pdf.bak", "/x/docs/readme.txt"}},
      {"-minus", {"/x/-minus.txt"}},
      {"\xC3\x9CN\xC3\x8F", {"/x/\xC3\x9Cn\xC3\xAF.TXT"}},  // ÜNÏ lower-cased to ünï
      {"\xEF\xBF\xBD", {"/x/bad\xFFname.txt"}},             // invalid byte stored as U+FFFD
      {"\xFF", {"/x/bad\xFFname.txt"}},                     // and queried the same way
      {"nothing-like-this", {}},
      {"x.txt readme", {}},
  };
  for (const auto& c : cases) {
    SearchResult r = idx->Search(c.q, "", {}, "name", true, 1000, 0, false);
    EXPECT_EQ(pathsOf(r), c.want) << "q=" << c.q;
    EXPECT_EQ(r.total, static_cast<int64_t>(c.want.size())) << "q=" << c.q;
  }
}

TEST(NameSearchTest, ExclusionsAndScope) {
  auto idx = makeIndex(kTree);
  const std::set<std::string> noPdf = allBut({"/Users/a/Docs/Report.PDF", "/Users/a/Docs/b.Pdf"});
  const std::set<std::string> underA = {
      "/Users/a",          "/Users/a/Docs",           "/Users/a/Docs/readme.md", "/Users/a/Docs/Report.PDF",
      "/Users/a/Docs/b.Pdf", "/Users/a/Docs/a.pdf.bak", "/Users/ab/x.txt",         "/Users/a/foo/bar.txt",
      "/Users/a/FooBar.c"};
  struct Case {
    std::string folder;
    std::vector<std::string> exclude;
    std::set<std::string> want;
  } cases[] = {
      {"", {".PDF"}, noPdf},
      {"", {"pdf"}, noPdf},
      {"", {"  .pdf\t"}, noPdf},
      {"", {"..pdf"}, allPaths()},
      {"", {"", " ", "."}, allPaths()},
      // Folders (folder.txt) and names without an extension (Makefile) are never excluded.
      {"", {"txt", "c"},
       allBut({"/Users/ab/x.txt", "/Users/a/foo/bar.txt", "/Users/a/FooBar.c", "/x/src/y.c", "/x/a.c.txt",
               "/x/abc.txt", "/x/docs/readme.txt", "/x/-minus.txt", "/x/\xC3\x9Cn\xC3\xAF.TXT",
               "/x/bad\xFFname.txt"})},
      {"/Users/a/", {}, underA},
      {"/Users/a", {}, underA},
      {"/Users/a//", {}, underA},
      {"/", {}, allPaths()},
      {"///", {}, allPaths()},
      {"/users/a", {}, {}},  // case-sensitive
      {"/Users/a/Docs", {"pdf"}, {"/Users/a/Docs", "/Users/a/Docs/readme.md", "/Users/a/Docs/a.pdf.bak"}},
  };
  for (const auto& c : cases) {
    SearchResult r = idx->Search("", c.folder, c.exclude, "name", true, 1000, 0, false);
    EXPECT_EQ(pathsOf(r), c.want) << "folder=" << c.folder << " exclusions=" << c.exclude.size();
  }
  EXPECT_EQ(pathsOf(idx->Search("readme", "/x", {}, "name", true, 100, 0, false)),
            (std::set<std::string>{"/x/docs/readme.txt"}));
}

TEST(NameSearchTest, PagingAndNormalisation) {
  std::vector<Entry> entries;
  for (int i = 0; i < 250; ++i) entries.push_back({"/p/file" + std::to_string(1000 + i)});
  for (int i = 0; i < 50; ++i) entries.push_back({"/q/other" + std::to_string(1000 + i)});
  auto idx = makeIndex(entries);

  SearchResult r = idx->Search("other", "", {}, "name", true, 10, 100, false);
  EXPECT_FALSE(r.results.has_value());
  EXPECT_EQ(r.total, 50);
  r = idx->Search("absent", "", {}, "name", true, 10, 0, false);
  EXPECT_FALSE(r.results.has_value());
  EXPECT_EQ(r.total, 0);

  struct Case {
    int64_t limit, offset;
    size_t pageSize;
    std::string first;
  } cases[] = {
      {0, 0, 100, "file1000"},   {-3, 0, 100, "file1000"},  {10, -5, 10, "file1000"},
      {10, 245, 5, "file1245"},  {1000, 0, 250, "file1000"}, {std::numeric_limits<int64_t>::max(), 249, 1, "file1249"},
      {5, std::numeric_limits<int64_t>::max(), 0, ""},
  };
  for (const auto& c : cases) {
    r = idx->Search("file", "", {}, "name", true, c.limit, c.offset, false);
    EXPECT_EQ(r.total, 250);
    auto names = namesOf(r);
    ASSERT_EQ(names.size(), c.pageSize) << c.limit << "/" << c.offset;
    if (c.pageSize == 0) {
      EXPECT_FALSE(r.results.has_value());
    } else {
      EXPECT_EQ(names.front(), c.first);
    }
  }
}

TEST(NameSearchTest, EverySortKeyBothDirections) {
  auto idx = makeIndex({
      {"/s/beta.txt", false, 20, 3, 1},
      {"/s/Alpha.md", false, 20, 1, 2},
      {"/s/gamma", true, 4096, 2, 3},
      {"/s/delta.md", false, 5, 3, 3},
      {"/s/Zdir", true, 4096, 5, 0},
      {"/t/aaa.txt", false, 1, 9, 9},
  });
  using V = std::vector<std::string>;
  const V byName = {"aaa.txt", "Alpha.md", "beta.txt", "delta.md", "gamma", "Zdir"};
  const V byType = {"gamma", "Zdir", "Alpha.md", "delta.md", "aaa.txt", "beta.txt"};
  struct Case {
    std::string key;
    V asc;
  } cases[] = {
      {"name", byName},
      {"", byName},
      {"bogus", byName},
      {"path", {"Alpha.md", "beta.txt", "delta.md", "gamma", "Zdir", "aaa.txt"}},
      {"size", {"aaa.txt", "delta.md", "Alpha.md", "beta.txt", "gamma", "Zdir"}},
      {"SIZE", {"aaa.txt", "delta.md", "Alpha.md", "beta.txt", "gamma", "Zdir"}},
      {"created", {"Alpha.md", "gamma", "beta.txt", "delta.md", "Zdir", "aaa.txt"}},
      {"modified", {"Zdir", "beta.txt", "Alpha.md", "delta.md", "gamma", "aaa.txt"}},
      {"type", byType},
      {"ext", byType},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesOf(idx->Search("", "", {}, c.key, true, 100, 0, false)), c.asc) << c.key;
    V desc(c.asc.rbegin(), c.asc.rend());
    EXPECT_EQ(namesOf(idx->Search("", "", {}, c.key, false, 100, 0, false)), desc) << c.key;
  }
}

TEST(CompareRecordsTest, EqualRecordsSortBeforeNeitherWay) {
  RecordPtr a = NewFileRecord("/a/Same.txt", 5, 1, 1, false);
  RecordPtr b = NewFileRecord("/b/same.txt", 5, 1, 1, false);
  for (std::string key : {"name", "size", "created", "modified", "type"}) {
    for (bool asc : {true, false}) {
      EXPECT_FALSE(compareRecords(*a, *b, key, asc)) << key;
      EXPECT_FALSE(compareRecords(*b, *a, key, asc)) << key;
    }
  }
  EXPECT_TRUE(compareRecords(*a, *b, "path", true));
  EXPECT_TRUE(compareRecords(*b, *a, "path", false));
  // Bytes compare unsigned: a name starting with a UTF-8 lead byte sorts after ASCII.
  RecordPtr u = NewFileRecord("/\xC3\xA9t\xC3\xA9", 0, 0, 0, false);
  EXPECT_TRUE(compareRecords(*a, *u, "name", true));
}

// The top selection (more than 1000 matches, page end at most 500) must give exactly the page a
// full sort gives; names are unique so every order is total. From 20000 records the selection
// runs in parallel, over the snapshot itself (blank query) or over the filtered matches ("/",
// which every path holds).
TEST(NameSearchTest, TopSelectionEqualsFullSort) {
  std::mt19937 rng(42);
  const char* exts[] = {"", ".txt", ".PDF", ".c", ".md"};
  for (int n : {1000, 1001, 5000, 25000}) {
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
      std::string name = std::string(1, static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26)) + std::to_string(i);
      bool dir = rng() % 7 == 0;
      entries.push_back({"/d" + std::to_string(rng() % 20) + "/" + name + (dir ? "" : exts[rng() % 5]), dir,
                         static_cast<int64_t>(rng() % 50), static_cast<int64_t>(rng() % 30),
                         static_cast<int64_t>(rng() % 30)});
    }
    auto idx = makeIndex(entries);
    std::vector<RecordPtr> all(idx->snapshot()->begin(), idx->snapshot()->end());
    for (std::string key : {"name", "path", "size", "created", "modified", "type"}) {
      for (bool asc : {true, false}) {
        std::vector<RecordPtr> ref = all;
        std::sort(ref.begin(), ref.end(),
                  [&](const RecordPtr& a, const RecordPtr& b) { return compareRecords(*a, *b, key, asc); });
        std::vector<std::pair<int64_t, int64_t>> pages = {{0, 100}, {450, 50}, {450, 100}, {0, 500}, {499, 1}, {n - 10, 100}};
        // A deep page of a large index (its lists start from a bar taken from a sample).
        if (n > 20000) pages.push_back({2000, 100});
        for (auto [offset, limit] : pages) {
          for (const char* q : {"", "/"}) {
            SearchResult r = idx->Search(q, "", {}, key, asc, limit, offset, false);
            ASSERT_EQ(r.total, n);
            ASSERT_TRUE(r.results.has_value());
            std::vector<RecordPtr> want(ref.begin() + offset, ref.begin() + std::min<int64_t>(offset + limit, n));
            ASSERT_EQ(pathsOf(*r.results), pathsOf(want)) << key << " asc=" << asc << " n=" << n << " offset=" << offset << " q=" << q;
          }
        }
      }
    }
  }
}

// Thousands of files share a name (package.json, index.js) and often a size. Paging through such
// matches must show every record exactly once, and the same request must give the same page,
// whichever selection builds it: a heap (page end at most 500), a partial or full sort, in
// parallel from 20000 records.
TEST(NameSearchTest, PagingThroughTiesShowsEveryRecordOnce) {
  for (int n : {1500, 30000}) {
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) entries.push_back({"/p" + std::to_string(i) + "/package.json", false, 10});
    auto idx = makeIndex(entries);
    for (std::string key : {"name", "size"}) {
      for (bool asc : {true, false}) {
        std::set<std::string> seen;
        const int64_t limit = n > 20000 ? 2000 : 200;
        for (int64_t offset = 0; offset < n; offset += limit) {
          SearchResult r = idx->Search("package", "", {}, key, asc, limit, offset, false);
          ASSERT_TRUE(r.results.has_value());
          for (const RecordPtr& rec : *r.results) {
            ASSERT_TRUE(seen.emplace(rec->Path()).second) << rec->Path() << " twice, " << key << " n=" << n;
          }
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << key;
        SearchResult first = idx->Search("package", "", {}, key, asc, 200, 200, false);
        for (int k = 0; k < 5; ++k) {
          EXPECT_EQ(pathsOf(*idx->Search("package", "", {}, key, asc, 200, 200, false).results), pathsOf(*first.results));
        }
      }
    }
  }
}

// A deep page of every record starts from a bar estimated from a sample of the keys, and only the
// items whose first key lies in the page's range are ordered in full. Each layout must still give
// the page a full sort gives, for every order:
// - misleading: every sampled slot holds a name that sorts first, so the pass runs again;
// - spread: the sample describes the records well;
// - ties: a few names shared by thousands of records (equal in their first 8 and 16 bytes, or
//   only in case), so equal keys straddle the page's start and end; some keys are kept whole.
TEST(NameSearchTest, DeepPagesOfEveryRecordEqualFullSort) {
  enum Layout { kMisleading, kSpread, kTies };
  static const char* const kTieNames[] = {"a", "abcdefgh", "abcdefghij", "abcdefghik",
                                          "abcdefgh.txt", "b.txt", "B.TXT", "zz"};
  const int n = 40000;
  for (Layout layout : {kMisleading, kSpread, kTies}) {
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
      Entry e;
      if (layout == kTies) {
        // One folder per record keeps the keys apart; every 700th key has no leading "/".
        e.path = (i % 700 == 0 ? "rel" : "/t") + std::to_string(i) + "/" + kTieNames[(i * 7919) % 8];
        e.isDir = i % 9 == 0;
        e.created = i % 2;
        e.modified = i % 4;
      } else {
        char name[32];
        // Sampled slots are spread evenly; with the odd ones at the end of the order the sample
        // sees only the names that sort first.
        const char lead = layout == kMisleading ? (i % 2 == 0 ? 'a' : 'z') : static_cast<char>('a' + i % 26);
        std::snprintf(name, sizeof name, "%c%06d", lead, (i * 7919) % n);
        e.path = "/d" + std::to_string(i % 50) + "/" + name;
      }
      e.size = i % 13;
      entries.push_back(std::move(e));
    }
    auto idx = makeIndex(entries);
    std::vector<RecordPtr> all(idx->snapshot()->begin(), idx->snapshot()->end());
    ASSERT_EQ(static_cast<int>(all.size()), n);
    const std::vector<std::string> keys =
        layout == kTies ? std::vector<std::string>{"name", "size", "path", "type", "modified", "created"}
                        : std::vector<std::string>{"name", "size"};
    for (const std::string& key : keys) {
      for (bool asc : {true, false}) {
        std::vector<RecordPtr> ref = all;
        // The result order: the key, then the path's bytes.
        const SortKey k = ParseSortKey(key);
        std::sort(ref.begin(), ref.end(), [&](const RecordPtr& a, const RecordPtr& b) {
          return asc ? resultLess(k, *a, *b) : resultLess(k, *b, *a);
        });
        // Deep pages, a page of one, and pages that reach the last record.
        const std::pair<int64_t, int64_t> pages[] = {{1000, 100}, {3000, 100}, {4900, 100}, {2500, 2000},
                                                     {7777, 1}, {n / 2, 500}, {n - 300, 500}, {n - 1, 100}};
        for (auto [offset, limit] : pages) {
          SearchResult r = idx->Search("", "", {}, key, asc, limit, offset, false);
          ASSERT_EQ(r.total, n);
          ASSERT_TRUE(r.results.has_value());
          const auto endAt = ref.begin() + std::min<int64_t>(n, offset + limit);
          std::vector<RecordPtr> want(ref.begin() + offset, endAt);
          ASSERT_EQ(pathsOf(*r.results), pathsOf(want))
              << key << " asc=" << asc << " offset=" << offset << " layout=" << layout;
        }
      }
    }
  }
}

// A term found only in folders' paths (a part of a folder, of an ancestor, or made by a rename)
// is found below them, and no longer where a rename took it away.
TEST(NameSearchTest, TermsInFolderPathsFollowNewAndRenamedFolders) {
  auto idx = makeIndex({{"/data/Quarterly/a/b/x.txt"}, {"/data/Quarterly/y.txt"}, {"/other/z.txt"}});
  auto total = [&](std::string_view q) { return idx->Search(q, "", {}, "name", true, 100, 0, false).total; };
  EXPECT_EQ(total("quarterly"), 2);
  EXPECT_EQ(total("arterl"), 2);
  EXPECT_EQ(total("yearly"), 0);
  idx->Rename("/data/Quarterly", "/data/Yearly", true);
  EXPECT_EQ(total("quarterly"), 0);
  EXPECT_EQ(total("yearly"), 2);
  idx->AddOrUpdate(NewFileRecord("/other/Monthly Reports/q1/r.txt", 1, 0, 0, false));
  EXPECT_EQ(total("monthly rep"), 1);  // two terms, both in the folder
  EXPECT_EQ(total("monthly"), 1);
  EXPECT_EQ(total("hly"), 1);
}

// From 20000 records the filter runs in parallel; it must find exactly what one pass finds.
TEST(NameSearchTest, ParallelFilterFindsEveryMatch) {
  std::vector<Entry> entries;
  for (int i = 0; i < 50000; ++i) {
    entries.push_back({"/root/dir" + std::to_string(i % 37) + "/File" + std::to_string(i) + (i % 3 ? ".txt" : ".pdf")});
  }
  auto idx = makeIndex(entries);
  struct Case {
    std::string q, folder;
    std::vector<std::string> exclude;
  } cases[] = {{"file1", "", {}}, {"dir3 *.pdf", "", {}}, {"", "/root/dir1", {}}, {"77", "/root/dir2", {"pdf"}}};
  for (const auto& c : cases) {
    std::vector<Term> terms;
    for (auto piece : base::SplitSpace(c.q)) terms.push_back(createTokenMatcher(base::ToLower(piece)));
    int64_t want = 0;
    for (const RecordPtr& r : *idx->snapshot()) {
      if (!c.folder.empty() && !r->Path().starts_with(c.folder)) continue;
      if (!c.exclude.empty() && r->Ext() == c.exclude[0]) continue;
      bool ok = true;
      for (const Term& t : terms) ok = ok && t.Match(r->NameLower(), r->PathLower());
      want += ok;
    }
    SearchResult r = idx->Search(c.q, c.folder, c.exclude, "path", true, 5000, 0, false);
    EXPECT_EQ(r.total, want) << c.q;
    ASSERT_TRUE(r.results.has_value()) << c.q;
    EXPECT_TRUE(std::is_sorted(r.results->begin(), r.results->end(),
                               [](const RecordPtr& a, const RecordPtr& b) { return a->PathLower() < b->PathLower(); }));
  }
}

TEST(TokenMatcherTest, WildcardsAndFallbacks) {
  struct Case {
    std::string token, nameLower, pathLower;
    bool want;
  } cases[] = {
      {"*.pdf", "a.pdf", "/x/a.pdf", true},
      {"*.pdf", "a.pdf.bak", "/x/a.pdf.bak", false},
      {"*.pdf", "apdf", "/x/apdf", false},      // the dot stands for itself
      {"?", "\xC3\xA9", "/\xC3\xA9", true},     // one code point, two bytes
      {"a*b", "a\nb", "/a\nb", false},           // "*" does not cross a line feed
      {"(*)", "(x)", "/(x)", true},              // regex characters stand for themselves
      {"[a]*", "[a]b", "/[a]b", true},
      {"a+|b*", "a+|bc", "/a+|bc", true},
      {"x/*", "y", "x/y", true},                 // with a slash the whole path must match
      {"x/*", "x/y", "/x/y", false},
      {"*s*", "\xC5\xBF", "/\xC5\xBF", true},    // case-insensitive pattern: s matches the long s
      {"*k", "\xE2\x84\xAA", "/\xE2\x84\xAA", true},  // and k the Kelvin sign
      {"\xFF*", "\xFF*z", "", true},             // invalid UTF-8: falls back to a substring
      {"\xFF*", "\xFFz", "", false},
      {"", "anything", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(createTokenMatcher(c.token).Match(c.nameLower, c.pathLower), c.want) << c.token << " / " << c.nameLower;
  }
  // A pattern too large for the engine also falls back to a substring.
  std::string huge(200000, '?');
  const Term m = createTokenMatcher(huge);
  ASSERT_EQ(m.kind(), Term::Kind::Literal);
  EXPECT_FALSE(m.Match("abc", "/abc"));
  EXPECT_EQ(createTokenMatcher("a*").kind(), Term::Kind::Shape);
  EXPECT_EQ(createTokenMatcher("\xC3\xA9*").kind(), Term::Kind::Pattern);
  EXPECT_EQ(createTokenMatcher("a/*").kind(), Term::Kind::OnPath);
}

// Substring terms are searched 16 bytes at a time; every position, near the ends of the text
// and across block boundaries included, must agree with a plain find (the first position too,
// which pattern pieces are placed by).
TEST(TokenMatcherTest, SubstringAgreesWithFind) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string hay(rng() % 70, 'a');
    for (char& c : hay) c = "ab/c"[rng() % 4];
    std::string needle(1 + rng() % 6, 'a');
    for (char& c : needle) c = "ab/c"[rng() % 4];
    const Term m = createTokenMatcher(needle);
    ASSERT_EQ(m.Match("", hay), hay.find(needle) != std::string::npos) << needle << " in " << hay;
    ASSERT_EQ(findIn(hay, needle), hay.find(needle)) << needle << " in " << hay;
  }
}

// ASCII patterns are matched byte by byte, other texts and patterns by the pattern engine; both
// ways must give the engine's answer. Edge cases of "*" and "?" first, then random patterns over
// bytes that fold (s, k), bytes of several-byte characters and line feeds.
TEST(TokenMatcherTest, WildcardEdgesAgreeWithThePatternEngine) {
  struct Case {
    std::string token, text;
    bool want;
  } cases[] = {
      {"*", "", true},           {"*", "abc", true},          {"**", "", true},
      {"?", "", false},          {"?", "a", true},            {"?", "ab", false},
      {"?", "\xC3\xA9", true},   {"??", "\xC3\xA9", false},    // "?" is one character, not one byte
      {"a*a", "a", false},       {"a*a", "aa", true},         {"a*a", "aba", true},
      {"*a*a*", "a", false},     {"*a*a*", "xaya", true},     {"?*?", "a", false},
      {"?*?", "ab", true},       {"a?c", "abc", true},        {"a?c", "a\nc", false},
      {"*b*", "a\nb", false},    {"ab*", "ab\n", false},       {"*ab*ab", "abab", true},
      {"*ab*ab", "aab", false},  {"*.so.*", "lib.so.1", true}, {"*.so.*", "lib.so", false},
      {"*.so.*", "lib.\xC5\xBFo.1", true},                    {"*.so.*", "lib.\xC5\xBFo", false},
      {"*k?", "\xE2\x84\xAA\xC3\xA9", true},                   {"*.pdf", "r\xC3\xA9sum\xC3\xA9.pdf", true},
      {"*.pdf", ".pdf.pdf", true},                            {"a*b*c", "acb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createTokenMatcher(c.token).Match(c.text, "/" + c.text), c.want) << c.token << " / " << c.text;
  }
  const std::string tokenBytes[] = {"a", "s", "k", ".", "*", "*", "?", "\xC3\xA9"};
  const std::string textBytes[] = {"a", "s", "k", ".", "b", "\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9", "\n"};
  std::mt19937 rng(21);
  for (int round = 0; round < 20000; ++round) {
    std::string token, text;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) token += tokenBytes[rng() % std::size(tokenBytes)];
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) text += textBytes[rng() % std::size(textBytes)];
    const Term m = createTokenMatcher(token);
    if (!m.isPattern()) continue;
    ASSERT_EQ(m.Match(text, "/" + text), RE2::FullMatch(text, m.re())) << token << " / " << text;
  }
}

// A name whose "s" is the long s matches a pattern's "s" although its bytes differ: the chunk
// and run signatures that let a search pass over names must let it through. The names lie at
// the ends of chunks of records and in the middle of one.
TEST(NameSearchTest, WildcardSignaturesKeepFoldedNames) {
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({"/r/d" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt"});
  const std::string folded = "lib\xC5\xBFo";  // "libſo"
  for (int at : {0, 1023, 1024, 2047, 2048, 3000, 4999}) {
    entries[at].path = "/r/d1/" + folded + std::to_string(at) + ".\xC5\xBFo.3";
  }
  entries[500].path = "/r/d2/libplain.so.1";
  auto idx = makeIndex(entries);
  EXPECT_EQ(idx->Search("*.so.*", "", {}, "name", true, 100, 0, false).total, 8);
  EXPECT_EQ(idx->Search("*.\xC5\xBFo.*", "", {}, "name", true, 100, 0, false).total, 8);
  EXPECT_EQ(idx->Search("lib?o*", "", {}, "name", true, 100, 0, false).total, 7);  // "?" is the long s
  EXPECT_EQ(idx->Search("*sO*3", "", {}, "name", true, 100, 0, false).total, 7);
  EXPECT_EQ(idx->Search("file1?.txt", "", {}, "name", true, 100, 0, false).total, 10);
  const std::set<std::string> page = pathsOf(idx->Search("*.so.*", "", {}, "name", true, 100, 0, false));
  EXPECT_TRUE(page.contains("/r/d1/" + folded + "1024.\xC5\xBFo.3"));
  EXPECT_TRUE(page.contains("/r/d2/libplain.so.1"));
}

TEST(NameSearchTest, OddInputsNeverFail) {
  auto idx = makeIndex(kTree);
  const std::string odd[] = {"",     "*",      "?",          "**?**", "\\",     "[",        "(?",
                             "\xFF", "\xE2\x80", "a\0b",       "$^",    "{1,2}*", "\xC0\x80*", std::string(5000, '*')};
  for (const std::string& s : odd) {
    for (const std::string& key : {std::string("name"), s}) {
      SearchResult r = idx->Search(s, s, {s}, key, false, 3, 0, false);
      if (r.results) {
        EXPECT_LE(r.results->size(), 3u);
      }
      EXPECT_GE(r.total, 0);
    }
  }
  EXPECT_EQ(idx->Search("*", "", {}, "name", true, 100, 0, false).total, static_cast<int64_t>(kTree.size()));
}

// ---- content mode ----

using vztest::FakeContent;

TEST(ContentSearchTest, HitsBecomeRecordsWithSnippets) {
  TempDir dir;
  const std::string onDisk = dir.path() + "/Notes.md";
  std::ofstream(onDisk) << "twelve bytes";
  auto fake = std::make_shared<FakeContent>(true);
  fake->SetHits({{"/idx/held.PDF", "…held…"}, {dir.path() + "/gone.txt", "…gone…"}, {onDisk, "…notes…"}});
  auto idx = makeIndex({{"/idx/held.PDF", false, 777, 11, 22}, {"/idx/other.txt"}}, fake);

  SearchResult r = idx->Search("  needle  ", "/scope", {"pdf"}, "SIZE", false, 10, 0, true);
  ASSERT_EQ(fake->Searches().size(), 1u);
  EXPECT_EQ(fake->Searches().back().query, "needle");
  EXPECT_EQ(fake->Searches().back().scope, "/scope");
  EXPECT_EQ(fake->Searches().back().limit, 500);
  EXPECT_EQ(r.total, 2);  // the vanished file is dropped and not counted
  ASSERT_TRUE(r.results.has_value());
  ASSERT_EQ(r.results->size(), 2u);
  // Sorted by size, descending; the held record keeps the index's size and times, and the
  // excluded extension does not apply in content mode.
  const FileRecord& held = *(*r.results)[0];
  EXPECT_EQ(held.Path(), "/idx/held.PDF");
  EXPECT_EQ(held.Size(), 777);
  EXPECT_EQ(held.CreatedAt(), 11);
  EXPECT_EQ(held.ModifiedAt(), 22);
  EXPECT_EQ(held.NameLower(), "held.pdf");
  EXPECT_EQ(held.Ext(), "pdf");
  EXPECT_EQ(held.Snippet(), "…held…");
  const FileRecord& read = *(*r.results)[1];
  EXPECT_EQ(read.Path(), onDisk);
  EXPECT_EQ(read.Size(), 12);
  EXPECT_EQ(read.Snippet(), "…notes…");
  // The index's own record is untouched.
  EXPECT_EQ(idx->Get("/idx/held.PDF")->Snippet(), "");

  r = idx->Search("needle", "", {}, "name", true, 10, 2, true);
  EXPECT_EQ(r.total, 2);
  EXPECT_FALSE(r.results.has_value());
  r = idx->Search("needle", "", {}, "name", true, 1, 1, true);
  ASSERT_TRUE(r.results.has_value());
  EXPECT_EQ(namesOf(r), std::vector<std::string>{"Notes.md"});

  fake->SetHits({});
  r = idx->Search("needle", "", {}, "name", true, 10, 0, true);
  EXPECT_EQ(r.total, 0);
  EXPECT_FALSE(r.results.has_value());

  // A content index that returns more than asked for is held to 500 hits.
  fake->SetHits(std::vector<ContentMatch>(600, {"/idx/held.PDF", "x"}));
  r = idx->Search("needle", "", {}, "name", true, 10, 0, true);
  EXPECT_EQ(r.total, 500);
}

TEST(ContentSearchTest, FallsBackToNameModeWhenOffOrBlank) {
  auto fake = std::make_shared<FakeContent>();
  fake->SetHits({{"/idx/a.txt", "x"}});
  auto idx = makeIndex({{"/idx/a.txt"}, {"/idx/other.txt"}}, fake);
  struct Case {
    bool enabled;
    std::string q;
    int64_t wantTotal;
  } cases[] = {{false, "other", 1}, {true, "   ", 2}, {true, "", 2}};
  for (const auto& c : cases) {
    fake->SetEnabled(c.enabled);
    fake->ClearSearches();
    SearchResult r = idx->Search(c.q, "", {}, "name", true, 10, 0, true);
    EXPECT_TRUE(fake->Searches().empty());
    EXPECT_EQ(r.total, c.wantTotal);
    ASSERT_TRUE(r.results.has_value());
    for (const RecordPtr& rec : *r.results) EXPECT_EQ(rec->Snippet(), "");
  }
  // Without a content indexer every search is a name search.
  auto plain = makeIndex({{"/idx/a.txt"}});
  EXPECT_EQ(plain->Search("a", "", {}, "name", true, 10, 0, true).total, 1);
}

}  // namespace
}  // namespace engine
