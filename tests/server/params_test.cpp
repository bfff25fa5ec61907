/*
 * Checks how request input becomes typed values and how search replies are written. Query strings
 * go through ParseQuery and then ParseSearchParams, which falls back to a default one field at a
 * time. ParseDecimal, ParseFolder and ParseScanRequest handle numbers, folder text and the scan
 * body. FormatRFC3339 writes local time, so its test sets TZ and puts it back.
 * EncodeSearchResponse must give the same bytes as EncodeJSON of SearchResponseJSON's tree.
 */
#include "server/params.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>

#include "engine/store/record.h"
#include "server/reply.h"

#include "support/env_guard.h"

namespace server {
namespace {

// Query strings as the server sees them ("+" is a blank, %2B a plus).
QueryParams parseQuery(const std::string& q) { return ParseQuery(q); }

// limit keeps only decimals from 1 to 500, else 100; offset keeps any decimal from 0 up, else 0,
// and each field falls back on its own, so limit=-5&offset=7 gives 100 and 7. A raw + decodes to a
// blank, which ParseDecimal rejects, while %2B20 decodes to +20 and reads as 20.
TEST(ParamsTest, LimitAndOffsetFallBack) {
  struct Case {
    const char* query;
    int64_t limit, offset;
  } cases[] = {
      {"", 100, 0},
      {"limit=0&offset=-1", 100, 0},
      {"limit=501&offset=word", 100, 0},
      {"limit=-5&offset=7", 100, 7},
      {"limit=abc", 100, 0},
      {"limit=+20", 100, 0},  // a raw "+" decodes to a blank
      {"limit=%2B20&offset=%2B3", 20, 3},
      {"limit=1", 1, 0},
      {"limit=500&offset=999999999999", 500, 999999999999},
      {"limit=1.5&offset=0x10", 100, 0},
      {"limit=99999999999999999999&offset=99999999999999999999", 100, 0},
      {"limit=&offset=", 100, 0},
      {"limit=7&limit=9", 7, 0},  // the first value counts
      {"limit=+-5&offset=-+5", 100, 0},
  };
  for (const auto& c : cases) {
    SearchParams p = ParseSearchParams(parseQuery(c.query));
    EXPECT_EQ(p.limit, c.limit) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
  // Both int64 bounds parse exactly; one past the top is rejected rather than wrapped.
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(ParseDecimal("9223372036854775808"));
  EXPECT_FALSE(ParseDecimal(" 5"));
  EXPECT_FALSE(ParseDecimal("-"));
}

// A pair with a malformed escape is dropped before the first-value rule applies, so q=ok is read
// and %2 leaves folder empty; %26 decodes after splitting, so its & stays in the value.
TEST(ParamsTest, QueryStringDecoding) {
  struct Case {
    const char* query;
    const char* q;
    const char* folder;
  } cases[] = {
      {"q=a=b&folder=/x", "a=b", "/x"},  // only the first "=" separates
      {"q=%zz&q=ok&folder=%2", "ok", ""},  // pairs with a malformed escape are dropped
      {"q=a%2Bb+c%26d&&folder=%2Fp%3Dq", "a+b c&d", "/p=q"},
      {"q&folder=", "", ""},
      {"q=%ff%fe", "\xff\xfe", ""},  // bytes that are not UTF-8 pass as they are
  };
  for (const auto& c : cases) {
    SearchParams p = ParseSearchParams(parseQuery(c.query));
    EXPECT_EQ(p.q, c.q) << c.query;
    EXPECT_EQ(p.folder, c.folder) << c.query;
  }
}

TEST(ParamsTest, TextSwitchesAndLists) {
  SearchParams d = ParseSearchParams(parseQuery(""));
  EXPECT_EQ(d.sort, "name");
  EXPECT_FALSE(d.asc);
  EXPECT_FALSE(d.content);
  EXPECT_TRUE(d.exclude.empty());

  SearchParams p = ParseSearchParams(parseQuery(
      "q=+a%20b+&sort=size&asc=true&exclude=%20tmp%20,,LOG,%E3%80%80x%E3%80%80,&content=1"));
  EXPECT_EQ(p.q, " a b ");  // not trimmed
  EXPECT_EQ(p.sort, "size");
  EXPECT_TRUE(p.asc);
  // exclude splits on commas, trims blanks around each item including U+3000 (%E3%80%80), drops
  // empty items and keeps case.
  EXPECT_EQ(p.exclude, (std::vector<std::string>{"tmp", "LOG", "x"}));  // Unicode blanks trimmed
  EXPECT_TRUE(p.content);

  // asc is on here only for true and content for true or 1; other spellings and 0 leave both off.
  for (const char* v : {"TRUE", "yes", "0", "True"}) {
    SearchParams q = ParseSearchParams(parseQuery(std::string("asc=") + v + "&content=" + v));
    EXPECT_FALSE(q.asc) << v;
    EXPECT_FALSE(q.content) << v;
  }
  EXPECT_TRUE(ParseSearchParams(parseQuery("content=true")).content);
}

// A leading ~ becomes HOME without its trailing slash, and ~Documents is read as a folder in that
// home; after expansion the trailing slash goes, while a path without ~ is only trimmed.
TEST(ParamsTest, FolderExpandsHomeOnly) {
  vztest::EnvGuard home("HOME");
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(ParseFolder("  ~/Downloads/ "), "/home/u/Downloads");
  EXPECT_EQ(ParseFolder("~"), "/home/u");
  EXPECT_EQ(ParseFolder("~Documents"), "/home/u/Documents");
  EXPECT_EQ(ParseFolder(" /usr/share/applications/ "), "/usr/share/applications/");  // not cleaned
  EXPECT_EQ(ParseFolder("/a//b/../c"), "/a//b/../c");
  // With an empty HOME the ~ stays as it is, so only the blanks go.
  setenv("HOME", "", 1);
  EXPECT_EQ(ParseFolder(" ~/x/ "), "~/x/");
}

// Anything but one JSON object with nothing after it gives the defaults; a field of the wrong type
// is ignored alone, so path 5 still lets clear be true, and a path with a byte that is not UTF-8
// voids the whole body.
TEST(ParamsTest, ScanBody) {
  struct Case {
    const char* body;
    const char* path;
    bool clear;
  } cases[] = {
      {"", "", false},
      {"{}", "", false},
      {"not json", "", false},
      {"[1,2]", "", false},
      {R"({"path":"/x","clear":true})", "/x", true},
      {R"({"path":"/x"} trailing text)", "", false},
      {R"({"path":5,"clear":true})", "", true},
      {R"({"path":" /y ","clear":"yes"})", " /y ", false},
      {"{\"path\":\"/bad\xff\"}", "", false},
  };
  for (const auto& c : cases) {
    ScanRequest r = ParseScanRequest(c.body);
    EXPECT_EQ(r.path, c.path) << c.body;
    EXPECT_EQ(r.clear, c.clear) << c.body;
  }
}

TEST(ParamsTest, RFC3339) {
  EXPECT_EQ(FormatRFC3339(std::nullopt), "0001-01-01T00:00:00Z");
  // TZ is saved and restored because the formatter writes local time, and each setenv needs tzset
  // to take effect.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  using namespace std::chrono;
  // 481700000 ns prints as .4817 with trailing zeros cut; CET-1 gives 09:15 and +01:00,
  // <-0330>3:30 gives 04:45 and -03:30, and one more nanosecond needs all nine digits.
  auto t = system_clock::time_point(seconds(1740816902)) + nanoseconds(481700000);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T08:15:02.4817Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(seconds(1740816902))), "2025-03-01T08:15:02Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T09:15:02.4817+01:00");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(1)), "2025-03-01T04:45:02.481700001-03:30");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// An absent and an empty list both give results null; took_ms arrives in microseconds and prints
// as milliseconds, 1234 as 1.234, 2000 as 2, 1 as 0.001.
TEST(ParamsTest, SearchReplyForm) {
  engine::SearchResult empty;
  empty.total = 3;
  EXPECT_EQ(SearchResponseJSON(empty, 100, 5, 0).dump(),
            R"({"results":null,"total":3,"limit":100,"offset":5,"took_ms":0})");
  engine::SearchResult emptyList;
  emptyList.results.emplace();
  EXPECT_TRUE(SearchResponseJSON(emptyList, 1, 0, 1234).at("results").is_null());
  EXPECT_EQ(SearchResponseJSON(emptyList, 1, 0, 1234).at("took_ms").dump(), "1.234");
  EXPECT_EQ(SearchResponseJSON(emptyList, 1, 0, 2000).at("took_ms").dump(), "2");
  EXPECT_EQ(SearchResponseJSON(emptyList, 1, 0, 1).at("took_ms").dump(), "0.001");

  // The record yields its last name and a lowercased ext without the dot; < > & are not escaped,
  // and only the WithSnippet copy has snippet.
  engine::SearchResult one;
  auto rec = engine::NewFileRecord("/a/Read<Me>.TXT", 12, 100, 200, false);
  one.results = std::vector<engine::RecordPtr>{rec, engine::WithSnippet(*rec, "x & y")};
  one.total = 2;
  auto j = SearchResponseJSON(one, 100, 0, 1500);
  EXPECT_EQ(j.at("results")[0].dump(),
            R"({"path":"/a/Read<Me>.TXT","name":"Read<Me>.TXT","ext":"txt","size":12,"created_at":100,)"
            R"("modified_at":200,"is_dir":false})");
  EXPECT_EQ(j.at("results")[1].at("snippet"), "x & y");
  EXPECT_EQ(j.at("took_ms").dump(), "1.5");
}

// The direct encoder must match the tree byte for byte on escapes, valid and malformed UTF-8,
// extreme sizes and times, a total beyond 32 bits and several took_ms values.
TEST(ParamsTest, DirectSearchEncoderMatchesTheJSONTree) {
  const char* names[] = {
      "plain.txt", "Read<Me>&co.TXT", "quote\"back\\slash", "ctl\x01\x1f\x7f\t\n\r\b\f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "bad\xff\xfe", "trunc\xe2\x82", "surrogate\xed\xa0\x80",
      "overlong\xc0\xaf", "five\xf8\x88\x80\x80\x80", "u2028\xe2\x80\xa8", "",
  };
  std::vector<engine::RecordPtr> recs;
  for (const char* n : names) {
    auto r = engine::NewFileRecord(std::string("/dir\xff/") + n, -5, INT64_MIN, INT64_MAX, false);
    recs.push_back(r);
    recs.push_back(engine::WithSnippet(*r, std::string("…") + n + "…"));
  }
  recs.push_back(engine::NewFileRecord("/folder", 4096, 1, 2, true));
  engine::SearchResult page;
  page.results = recs;
  page.total = 123456789012;
  for (int64_t micros : {0, 1, 999, 1000, 1234, 123456789}) {
    EXPECT_EQ(EncodeSearchResponse(page, 500, 7, micros), EncodeJSON(SearchResponseJSON(page, 500, 7, micros)));
  }
  engine::SearchResult empty;
  empty.total = 4;
  EXPECT_EQ(EncodeSearchResponse(empty, 100, 9, 1500), EncodeJSON(SearchResponseJSON(empty, 100, 9, 1500)));
  // An empty but present list is written as null too, and the reply ends with a newline.
  empty.results.emplace();
  EXPECT_EQ(EncodeSearchResponse(empty, 100, 9, 1500),
            "{\"results\":null,\"total\":4,\"limit\":100,\"offset\":9,\"took_ms\":1.5}\n");
}

}  // namespace
}  // namespace server
