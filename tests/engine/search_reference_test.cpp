// Randomized comparison of records, the store operations and Index::Search against slow models
// that follow the rules literally: names cut from paths by hand, a map that is re-keyed entry by
// entry, terms matched by plain find and by a code-point glob with Unicode case folding, a stable
// sort with a hand-written comparison, and paging by index arithmetic. Record sets straddle the
// top-selection bound (1000 matches) and the parallel bound (20000 records); queries mix
// substring and wildcard terms, exclusions, scopes, every sort key both ways and odd paging.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/text.h"
#include "engine/store/index.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

using vztest::TempDir;

using Rng = std::mt19937_64;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

template <typename T, size_t N>
const T& pick(Rng& rng, const T (&items)[N]) {
  return items[rng() % N];
}

// Name pieces: ASCII of both cases, extensions, regex characters, code points whose lower-case
// form is longer or shorter in UTF-8 (Ⱥ, İ, the Kelvin sign), case-folding relatives (ſ, ς),
// invalid bytes, a line feed and a NUL.
const std::string kPieces[] = {
    "a",   "B",    "doc",  "Docs", ".txt", ".PDF", ".c", ".",    "..",   "x",         "Read Me",
    "ä",   "Ä",    "ß",    "İ",    "Ⱥ",    "ſ",    "ς",  "Σ",    "k",    "\xE2\x84\xAA", "\xFF",
    "\xC3", "\x80", "(1)", "[a]",  "a+b",  "*",    "?",  "\n",   "$^",   std::string("\0z", 2),
    "0123456789abcdef",
};

std::string randomName(Rng& rng) {
  std::string s;
  for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) s += pick(rng, kPieces);
  return s;
}

std::string randomPath(Rng& rng) {
  std::string p;
  switch (rng() % 40) {
    case 0: return "/";
    case 1: return "///";
    case 2: return randomName(rng);  // relative
    default: break;
  }
  const int depth = 1 + static_cast<int>(rng() % 5);
  for (int d = 0; d < depth; ++d) {
    p += '/';
    p += d + 1 < depth ? "d" + std::to_string(rng() % 4) : randomName(rng);
  }
  if (rng() % 10 == 0) p += rng() % 2 ? "/" : "//";
  return p;
}

int64_t randomNumber(Rng& rng) {
  static const int64_t kOdd[] = {kMin, kMax, -1, 0, 1};
  return rng() % 8 == 0 ? pick(rng, kOdd) : static_cast<int64_t>(rng() % 40);
}

// ---- the record, by hand ----

struct Ref {
  std::string path, name, ext, nameLower, pathLower;
  int64_t size = 0, created = 0, modified = 0;
  bool isDir = false;
};

std::string refName(std::string_view path) {
  if (path.empty()) return ".";
  size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return "/";
  std::string_view t = path.substr(0, last + 1);
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

Ref refRecord(const std::string& path, int64_t size, int64_t created, int64_t modified, bool isDir) {
  Ref r{path, refName(path), "", "", base::ToLower(path), size, created, modified, isDir};
  r.nameLower = base::ToLower(r.name);
  size_t dot = r.name.rfind('.');
  if (!isDir && dot != std::string::npos && dot + 1 < r.name.size()) r.ext = base::ToLower(r.name.substr(dot + 1));
  return r;
}

void expectSame(const FileRecord& got, const Ref& want, std::string_view snippet = "") {
  EXPECT_EQ(got.Path(), want.path);
  EXPECT_EQ(got.Name(), want.name) << want.path;
  EXPECT_EQ(got.Ext(), want.ext) << want.path;
  EXPECT_EQ(got.NameLower(), want.nameLower) << want.path;
  EXPECT_EQ(got.PathLower(), want.pathLower) << want.path;
  EXPECT_EQ(got.Size(), want.size) << want.path;
  EXPECT_EQ(got.CreatedAt(), want.created) << want.path;
  EXPECT_EQ(got.ModifiedAt(), want.modified) << want.path;
  EXPECT_EQ(got.IsDir(), want.isDir) << want.path;
  EXPECT_EQ(got.Snippet(), snippet) << want.path;
}

// Every way a record is made, over random paths: names and lower-cased copies are ranges of the
// path text or text of their own, and every combination must read back exactly.
TEST(RecordReferenceTest, EveryConstructorReadsBackItsFields) {
  Rng rng(1);
  for (int round = 0; round < 20000; ++round) {
    const std::string path = rng() % 50 == 0 ? "" : randomPath(rng);
    const int64_t size = randomNumber(rng), created = randomNumber(rng), modified = randomNumber(rng);
    const bool isDir = rng() % 4 == 0;
    const Ref want = refRecord(path, size, created, modified, isDir);
    RecordPtr r = NewFileRecord(path, size, created, modified, isDir);
    expectSame(*r, want);

    // A stored record keeps the name and extension it was given, related to the path or not.
    Ref stored = want;
    switch (rng() % 4) {
      case 0: break;
      case 1: stored.name = randomName(rng); break;
      case 2: stored.name = ""; break;
      case 3: stored.name = path; break;
    }
    switch (rng() % 4) {
      case 0: break;
      case 1: stored.ext = base::ToLower(randomName(rng)); break;
      case 2: stored.ext = ""; break;
      case 3: stored.ext = randomName(rng); break;  // not lower-case, kept as given
    }
    stored.nameLower = base::ToLower(stored.name);
    RecordPtr s = MakeStoredRecord(path, stored.name, stored.ext, size, created, modified, isDir);
    expectSame(*s, stored);

    const std::string snippet = rng() % 3 == 0 ? "" : randomName(rng);
    RecordPtr w = WithSnippet(*s, snippet);
    expectSame(*w, stored, snippet);
    if (HasFailure()) FAIL() << "round " << round;
  }
}

// ---- the store, by hand ----

std::string storePath(Rng& rng) {
  static const char* kSeg[] = {"a", "b", "A", "bc", "Ä.TXT", "x.c"};
  switch (rng() % 12) {
    case 0: return "";
    case 1: return "/";
    case 2: return "rel";
    default: break;
  }
  std::string p;
  for (int d = 1 + static_cast<int>(rng() % 4); d > 0; --d) p += std::string("/") + pick(rng, kSeg);
  if (rng() % 8 == 0) p += '/';
  return p;
}

// Random store operations on a small set of paths (so keys collide, nest and prefix each other)
// against a plain ordered map; after each one the snapshot, the count and the flags must agree.
TEST(StoreReferenceTest, OperationsAgreeWithAPlainMap) {
  TempDir dir;
  const std::string cacheFile = dir.path() + "/index.bin";
  Rng rng(2);
  for (int run = 0; run < 40; ++run) {
    auto idx = NewIndex();
    std::map<std::string, Ref> model;
    bool diskDirty = false;
    auto make = [&](const std::string& path) {
      Ref r = refRecord(path, randomNumber(rng), randomNumber(rng), randomNumber(rng), rng() % 3 == 0);
      return std::pair{r, NewFileRecord(path, r.size, r.created, r.modified, r.isDir)};
    };
    auto moved = [](const Ref& from, const std::string& to) {
      return refRecord(to, from.size, from.created, from.modified, from.isDir);
    };
    auto withSlash = [](std::string p) { return p.ends_with('/') ? p : p + '/'; };
    for (int step = 0; step < 150; ++step) {
      std::string what;
      switch (rng() % 9) {
        case 0: {
          if (rng() % 6 == 0) {
            idx->AddOrUpdate(nullptr);
            what = "add null";
            break;
          }
          auto [ref, rec] = make(storePath(rng));
          idx->AddOrUpdate(rec);
          what = "add " + ref.path;
          if (ref.path.empty()) break;
          model[ref.path] = ref;
          diskDirty = true;
          break;
        }
        case 1: {
          std::vector<RecordPtr> batch;
          for (int k = static_cast<int>(rng() % 5); k > 0; --k) {
            if (rng() % 6 == 0) {
              batch.push_back(nullptr);
              continue;
            }
            auto [ref, rec] = make(storePath(rng));
            batch.push_back(rec);
            if (!ref.path.empty()) model[ref.path] = ref;
          }
          idx->BatchAdd(batch);
          what = "batch of " + std::to_string(batch.size());
          if (!batch.empty()) diskDirty = true;
          break;
        }
        case 2: {
          std::string p = storePath(rng);
          idx->Remove(p);
          model.erase(p);
          diskDirty = true;
          what = "remove " + p;
          break;
        }
        case 3: {
          std::string p = storePath(rng);
          idx->RemovePrefix(p);
          std::erase_if(model, [&](const auto& kv) { return kv.first.starts_with(withSlash(p)); });
          diskDirty = true;
          what = "remove prefix " + p;
          break;
        }
        case 4:
        case 5: {
          std::string from = storePath(rng), to = storePath(rng);
          if (rng() % 3 == 0 && !model.empty()) from = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
          const bool isDir = rng() % 2;
          idx->Rename(from, to, isDir);
          if (auto it = model.find(from); it != model.end()) {
            Ref old = it->second;
            model.erase(it);
            model[to] = moved(old, to);
          }
          if (isDir) {
            const std::string op = withSlash(from), np = withSlash(to);
            std::vector<Ref> re;
            for (auto it = model.begin(); it != model.end();) {
              if (it->first.starts_with(op)) {
                re.push_back(moved(it->second, np + it->first.substr(op.size())));
                it = model.erase(it);
              } else {
                ++it;
              }
            }
            for (Ref& r : re) model[r.path] = r;
          }
          diskDirty = true;
          what = "rename " + from + " -> " + to + (isDir ? " (dir)" : "");
          break;
        }
        case 6:
          if (rng() % 4 == 0) {
            idx->Clear();
            model.clear();
            diskDirty = true;
            what = "clear";
          } else {
            ASSERT_FALSE(idx->SaveToFile(cacheFile));
            diskDirty = false;
            what = "save";
          }
          break;
        case 7:
          what = "search";
          break;
        case 8: {
          const std::string folder = storePath(rng);
          std::vector<RecordPtr> recs;
          std::vector<Ref> refs;
          for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            std::string tail = storePath(rng);
            std::string below = withSlash(folder) + (tail.empty() ? tail : tail.substr(rng() % 2));
            if (rng() % 3 == 0 && !model.empty()) {
              // A record already stored, unchanged or changed.
              const auto& [key, ref] = *std::next(model.begin(), static_cast<long>(rng() % model.size()));
              if (key.starts_with(withSlash(folder))) {
                below = key;
                if (rng() % 2) {
                  refs.push_back(ref);
                  recs.push_back(NewFileRecord(ref.path, ref.size, ref.created, ref.modified, ref.isDir));
                  continue;
                }
              }
            }
            auto [ref, rec] = make(below);
            refs.push_back(ref);
            recs.push_back(rec);
          }
          std::vector<std::string> removed;
          const SubtreeChanges got = idx->ReplaceSubtree(folder, recs, &removed);
          SubtreeChanges want;
          std::set<std::string> keep, wantRemoved;
          for (const Ref& r : refs) keep.insert(r.path);
          for (auto it = model.begin(); it != model.end();) {
            if (it->first.starts_with(withSlash(folder)) && !keep.contains(it->first)) {
              wantRemoved.insert(it->first);
              it = model.erase(it);
            } else {
              ++it;
            }
          }
          want.removed = static_cast<int64_t>(wantRemoved.size());
          for (const Ref& r : refs) {
            auto it = model.find(r.path);
            if (it == model.end()) {
              ++want.added;
            } else if (it->second.size != r.size || it->second.created != r.created ||
                       it->second.modified != r.modified || it->second.isDir != r.isDir ||
                       it->second.ext != r.ext || it->second.name != r.name) {
              ++want.changed;
            } else {
              continue;
            }
            model[r.path] = r;
          }
          what = "replace subtree " + folder;
          EXPECT_EQ(got.added, want.added) << what;
          EXPECT_EQ(got.changed, want.changed) << what;
          EXPECT_EQ(got.removed, want.removed) << what;
          EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), wantRemoved) << what;
          EXPECT_EQ(removed.size(), wantRemoved.size()) << what;
          if (want.added + want.changed + want.removed > 0) diskDirty = true;
          break;
        }
      }
      SCOPED_TRACE(what);
      ASSERT_EQ(idx->Count(), static_cast<int64_t>(model.size()));
      ASSERT_EQ(idx->IsDiskDirty(), diskDirty);
      std::shared_ptr<const Snapshot> snap = idx->snapshot();
      ASSERT_EQ(snap->size(), model.size());
      for (const RecordPtr& r : *snap) {
        auto it = model.find(std::string(r->Path()));
        ASSERT_NE(it, model.end()) << r->Path();
        expectSame(*r, it->second);
      }
      ASSERT_EQ(idx->Search("", "", {}, "name", true, 1, 0, false).total, static_cast<int64_t>(model.size()));
    }
  }
}

// ---- the search, by hand ----

std::vector<UChar32> codePoints(std::string_view s) {  // s is valid UTF-8 (lower-cased text)
  std::vector<UChar32> out;
  for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c);
  }
  return out;
}

// "*" any run of code points, "?" one code point (neither crosses a line feed), any other code
// point itself under simple case folding; the whole text must match.
bool globMatch(const std::vector<UChar32>& p, const std::vector<UChar32>& t) {
  // next[j]: p[i + 1..] matches t[j..]; cur[j]: p[i..] matches t[j..]
  std::vector<char> next(t.size() + 1, 0), cur(t.size() + 1, 0);
  next[t.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = t.size() + 1; j-- > 0;) {
      if (p[i] == '*') {
        cur[j] = next[j] || (j < t.size() && t[j] != '\n' && cur[j + 1]);
      } else if (j < t.size()) {
        bool one = p[i] == '?' ? t[j] != '\n'
                               : u_foldCase(p[i], U_FOLD_CASE_DEFAULT) == u_foldCase(t[j], U_FOLD_CASE_DEFAULT);
        cur[j] = one && next[j + 1];
      } else {
        cur[j] = 0;
      }
    }
    next.swap(cur);
  }
  return next[0];
}

struct RefQuery {
  std::vector<std::string> terms;  // lower-cased
  std::vector<std::vector<UChar32>> termPoints;
  std::set<std::string> excluded;
  std::string scope;
};

bool refMatches(const RefQuery& q, const Ref& r) {
  if (!q.scope.empty() && !r.path.starts_with(q.scope)) return false;
  if (!r.ext.empty() && q.excluded.contains(r.ext)) return false;
  for (size_t k = 0; k < q.terms.size(); ++k) {
    const std::string& t = q.terms[k];
    if (t.find_first_of("*?") == std::string::npos) {
      if (r.nameLower.find(t) == std::string::npos && r.pathLower.find(t) == std::string::npos) return false;
    } else {
      const bool onPath = t.find('/') != std::string::npos;
      if (!globMatch(q.termPoints[k], codePoints(onPath ? r.pathLower : r.nameLower))) return false;
    }
  }
  return true;
}

// Ascending order by the table of sort keys; any other key is the name.
bool refLess(const std::string& key, const Ref& a, const Ref& b) {
  if (key == "path") return a.pathLower < b.pathLower;
  auto byNumber = [&](int64_t x, int64_t y) { return x != y ? x < y : a.nameLower < b.nameLower; };
  if (key == "size") return byNumber(a.size, b.size);
  if (key == "created") return byNumber(a.created, b.created);
  if (key == "modified") return byNumber(a.modified, b.modified);
  if (key == "type" || key == "ext") {
    if (a.isDir != b.isDir) return a.isDir;
    if (a.ext != b.ext) return a.ext < b.ext;
    return a.nameLower < b.nameLower;
  }
  return a.nameLower < b.nameLower;
}

// The order results come in: records equal in every compared key by their path bytes, so the
// order is total and each page is one fixed slice of it.
bool refResultLess(const std::string& key, const Ref& a, const Ref& b) {
  if (refLess(key, a, b)) return true;
  return !refLess(key, b, a) && a.path < b.path;
}

const char* kSpaces[] = {" ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", " \n ", "\xE2\x80\x83"};

// A term: pieces of the alphabet, or a slice of a stored name (so terms hit), with wildcards.
std::string randomTerm(Rng& rng, const std::vector<Ref>& refs) {
  static const std::string kUnits[] = {
      "a", "D", "doc", ".txt", "*.pdf", "*", "?", "/", "d1/", "*/d2/*", "ä", "Ä", "ß", "ſ", "s", "S", "k",
      "K", "\xE2\x84\xAA", "σ", "ς", "ⱥ", "Ⱥ", "İ", "i", "(", "[a]", "+", "\\", "$", "^", "|", "{", "}", ".",
      "\xFF", "\xC3", "\x80", std::string("\0", 1), "0123456789", "read", "n1", "/n", "*n*",
  };
  std::string t;
  if (!refs.empty() && rng() % 4 != 0) {
    const Ref& src = refs[rng() % refs.size()];
    const std::string& text = rng() % 3 ? src.name : src.path;
    const size_t len = std::min<size_t>(text.size(), 1 + rng() % 6);
    const size_t from = rng() % (text.size() - len + 1);
    switch (rng() % 5) {
      case 0: case 1: t = text.substr(from, len); break;
      case 2: t = "*" + text.substr(from, len) + "*"; break;
      case 3: t = text.substr(0, len) + "*"; break;
      case 4: t = "*" + text.substr(text.size() - len); break;
    }
    if (rng() % 5 == 0 && !t.empty()) t[rng() % t.size()] = '?';
  } else {
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) t += pick(rng, kUnits);
  }
  // Terms hold no white space (the query is split there); names may hold a space or line feed.
  std::erase_if(t, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return t.empty() ? "x" : t;
}

// Names cannot hold non-ASCII white space, and the slices above never make one, so the query's
// separators are exactly the ones put in.
struct Generated {
  std::string q, folder, sortBy;
  std::vector<std::string> exclude;
  RefQuery ref;
  std::string key;  // lower-cased sort key
};

Generated randomQuery(Rng& rng, const std::vector<Ref>& refs) {
  Generated g;
  if (rng() % 3) g.q += pick(rng, kSpaces);
  for (int k = static_cast<int>(rng() % 6 / 2); k > 0; --k) {
    std::string t = randomTerm(rng, refs);
    g.ref.terms.push_back(base::ToLower(t));
    g.ref.termPoints.push_back(codePoints(g.ref.terms.back()));
    if (k > 1 || rng() % 2) t += pick(rng, kSpaces);
    g.q += t;
  }

  struct Exclusion {
    std::string raw, entry;
  };
  static const Exclusion kExclusions[] = {
      {".PDF", "pdf"},  {"pdf", "pdf"},          {"  .pdf\t", "pdf"}, {"..pdf", ".pdf"},
      {"", ""},         {".", ""},               {"\xC2\xA0.Txt\xE3\x80\x80", "txt"},
      {"Ä", "ä"},       {".C", "c"},             {"\xFF", "\xEF\xBF\xBD"}, {". md", " md"},
  };
  for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
    const Exclusion& e = pick(rng, kExclusions);
    g.exclude.push_back(e.raw);
    if (!e.entry.empty()) g.ref.excluded.insert(e.entry);
  }

  switch (rng() % 6) {
    case 0: case 1: g.folder = ""; break;
    case 2: g.folder = rng() % 2 ? "/" : "///"; break;
    case 3: g.folder = "/d" + std::to_string(rng() % 4) + std::string(rng() % 3, '/'); break;
    default:
      if (!refs.empty()) {
        const std::string& p = refs[rng() % refs.size()].path;
        g.folder = p.substr(0, rng() % (p.size() + 1));  // any cut, even inside a character
        if (rng() % 3 == 0) g.folder += "/";
      }
  }
  g.ref.scope = g.folder;
  while (!g.ref.scope.empty() && g.ref.scope.back() == '/') g.ref.scope.pop_back();

  static const char* kKeys[] = {"name", "NAME", "Path", "size", "SIZE", "created", "modified",
                                "type", "ext",  "",     "bogus", "\xFF", "Ä"};
  g.sortBy = pick(rng, kKeys);
  g.key = base::ToLower(g.sortBy);
  return g;
}

// The records of refs that g matches, in the order its sort key and direction give.
std::vector<const Ref*> expectedOrder(const std::vector<Ref>& refs, const Generated& g, bool asc) {
  std::vector<const Ref*> want;
  for (const Ref& r : refs) {
    if (refMatches(g.ref, r)) want.push_back(&r);
  }
  std::sort(want.begin(), want.end(), [&](const Ref* a, const Ref* b) {
    return asc ? refResultLess(g.key, *a, *b) : refResultLess(g.key, *b, *a);
  });
  return want;
}

// got's page holds exactly want[offset, end), in order and field for field; no page when empty.
void expectPage(const SearchResult& got, const std::vector<const Ref*>& want, int64_t offset, int64_t end) {
  if (end <= offset) {
    ASSERT_FALSE(got.results.has_value());
    return;
  }
  ASSERT_TRUE(got.results.has_value());
  ASSERT_EQ(static_cast<int64_t>(got.results->size()), end - offset);
  for (int64_t i = offset; i < end; ++i) {
    const FileRecord& got1 = *(*got.results)[static_cast<size_t>(i - offset)];
    const Ref& want1 = *want[static_cast<size_t>(i)];
    ASSERT_EQ(got1.Path(), want1.path) << "position " << i;
    expectSame(got1, want1);
  }
}

struct Paging {
  int64_t limit, offset;
};

// Pages around the interesting bounds: the top selection (page end at most 500), totals just
// above 1000, the last records, and values that overflow a naive sum.
Paging randomPaging(Rng& rng, int64_t total) {
  static const int64_t kLimits[] = {0, -1, kMin, 1, 2, 50, 100, 200, 500, 501, 5000, kMax};
  Paging p{pick(rng, kLimits), 0};
  switch (rng() % 8) {
    case 0: p.offset = 0; break;
    case 1: p.offset = static_cast<int64_t>(rng() % 500); break;
    case 2: p.offset = 450; break;
    case 3: p.offset = total > 0 ? total - 1 - static_cast<int64_t>(rng() % std::min<int64_t>(total, 20)) : 0; break;
    case 4: p.offset = total; break;
    case 5: p.offset = rng() % 2 ? kMax : kMin; break;
    case 6: p.offset = -static_cast<int64_t>(rng() % 10); break;
    case 7: p.offset = total > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(total)) : 3; break;
  }
  if (rng() % 4 == 0) p.limit = 1 + static_cast<int64_t>(rng() % 700);
  return p;
}

void compareSearches(int64_t records, int queries, uint64_t seed) {
  Rng rng(seed);
  auto idx = NewIndex();
  std::vector<Ref> refs;
  std::vector<RecordPtr> batch;
  std::set<std::string> seen;
  while (static_cast<int64_t>(refs.size()) < records) {
    std::string path = randomPath(rng);
    // Many records share few names, so ties in every key are common; numbered ones keep the
    // totals large.
    if (rng() % 2) path += "/n" + std::to_string(refs.size());
    if (!seen.insert(path).second) continue;
    refs.push_back(refRecord(path, randomNumber(rng), randomNumber(rng), randomNumber(rng), rng() % 5 == 0));
    const Ref& r = refs.back();
    batch.push_back(NewFileRecord(r.path, r.size, r.created, r.modified, r.isDir));
  }
  idx->BatchAdd(batch);

  for (int n = 0; n < queries; ++n) {
    Generated g = randomQuery(rng, refs);
    // Half the queries are wide (no term), so totals pass the top-selection and parallel bounds.
    if (rng() % 2) g.q.clear(), g.ref.terms.clear(), g.ref.termPoints.clear();
    const bool asc = rng() % 2;

    const std::vector<const Ref*> want = expectedOrder(refs, g, asc);
    const int64_t total = static_cast<int64_t>(want.size());
    const Paging p = randomPaging(rng, total);
    const int64_t offset = std::max<int64_t>(p.offset, 0);
    const int64_t limit = p.limit <= 0 ? 100 : p.limit;
    const int64_t end = offset >= total ? offset : std::min(total, offset + std::min(limit, total));

    SearchResult got = idx->Search(g.q, g.folder, g.exclude, g.sortBy, asc, p.limit, p.offset, false);
    SCOPED_TRACE("records=" + std::to_string(records) + " query " + std::to_string(n) + " q=[" + g.q + "] folder=[" +
                 g.folder + "] sort=" + g.sortBy + (asc ? " asc" : " desc") + " limit=" + std::to_string(p.limit) +
                 " offset=" + std::to_string(p.offset));
    ASSERT_EQ(got.total, total);
    expectPage(got, want, offset, end);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SearchReferenceTest, SmallIndexes) {
  for (uint64_t seed = 0; seed < 6; ++seed) compareSearches(static_cast<int64_t>(seed * 60), 300, seed);
}

TEST(SearchReferenceTest, AroundTheTopSelectionBound) {
  compareSearches(1001, 300, 10);
  compareSearches(1600, 300, 11);
}

TEST(SearchReferenceTest, AboveTheParallelBound) { compareSearches(26000, 70, 20); }

// A record with the name and extension given, as the cache file may hold: kept whole by the
// store when they are not what its path gives.
std::pair<Ref, RecordPtr> storedRecord(Rng& rng, const std::string& path) {
  Ref r = refRecord(path, randomNumber(rng), randomNumber(rng), randomNumber(rng), rng() % 4 == 0);
  if (rng() % 2) {
    r.name = randomName(rng);
    r.nameLower = base::ToLower(r.name);
  }
  if (rng() % 2) r.ext = rng() % 2 ? "weird" : "";
  return {r, MakeStoredRecord(r.path, r.name, r.ext, r.size, r.created, r.modified, r.isDir)};
}

// A folder to change: an indexed path cut after one of its elements (with or without the
// slash), or a made-up one.
std::string randomFolder(Rng& rng, const std::map<std::string, Ref>& model) {
  if (model.empty() || rng() % 5 == 0) return rng() % 2 ? "/d" + std::to_string(rng() % 4) : "";
  const std::string& p = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
  std::vector<size_t> cuts;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') cuts.push_back(i);
  }
  if (cuts.empty()) return p;
  const size_t cut = cuts[rng() % cuts.size()];
  return p.substr(0, rng() % 4 == 0 ? cut + 1 : cut);
}

// Adds, removes, subtree removals, renames and subtree replacements interleaved with searches;
// after every change the searches must agree with a plain map searched by hand, so results
// never lag behind a change, nor show a record a change took away.
void compareMixedChanges(int64_t records, int steps, uint64_t seed) {
  Rng rng(seed);
  auto idx = NewIndex();
  std::map<std::string, Ref> model;
  auto withSlash = [](std::string p) { return p.ends_with('/') ? p : p + '/'; };
  auto fresh = [&](const std::string& path) {
    if (rng() % 10 == 0) return storedRecord(rng, path);
    Ref r = refRecord(path, randomNumber(rng), randomNumber(rng), randomNumber(rng), rng() % 5 == 0);
    return std::pair{r, NewFileRecord(r.path, r.size, r.created, r.modified, r.isDir)};
  };
  auto newPath = [&] {
    std::string path = randomPath(rng);
    if (rng() % 2) path += "/n" + std::to_string(rng() % 100000);
    return path;
  };
  std::vector<RecordPtr> batch;
  while (static_cast<int64_t>(model.size()) < records) {
    auto [ref, rec] = fresh(newPath());
    model[ref.path] = ref;
    batch.push_back(rec);
  }
  idx->BatchAdd(batch);

  for (int step = 0; step < steps; ++step) {
    std::string what;
    switch (rng() % 6) {
      case 0: {
        for (int k = 1 + static_cast<int>(rng() % 20); k > 0; --k) {
          auto [ref, rec] = fresh(rng() % 3 == 0 && !model.empty()
                                      ? std::next(model.begin(), static_cast<long>(rng() % model.size()))->first
                                      : newPath());
          idx->AddOrUpdate(rec);
          model[ref.path] = ref;
        }
        what = "adds";
        break;
      }
      case 1: {
        for (int k = 1 + static_cast<int>(rng() % 20); k > 0 && !model.empty(); --k) {
          const std::string p = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
          idx->Remove(p);
          model.erase(p);
        }
        what = "removes";
        break;
      }
      case 2: {
        const std::string p = randomFolder(rng, model);
        idx->RemovePrefix(p);
        std::erase_if(model, [&](const auto& kv) { return kv.first.starts_with(withSlash(p)); });
        what = "remove prefix " + p;
        break;
      }
      case 3: {
        const std::string from = randomFolder(rng, model);
        std::string to = rng() % 3 == 0 ? randomFolder(rng, model) : "/moved" + std::to_string(rng() % 3);
        if (rng() % 8 == 0) to = withSlash(from) + "inner";
        const bool isDir = rng() % 4 != 0;
        idx->Rename(from, to, isDir);
        if (auto it = model.find(from); it != model.end()) {
          Ref old = it->second;
          model.erase(it);
          model[to] = refRecord(to, old.size, old.created, old.modified, old.isDir);
        }
        if (isDir) {
          const std::string op = withSlash(from), np = withSlash(to);
          std::vector<Ref> re;
          for (auto it = model.begin(); it != model.end();) {
            if (it->first.starts_with(op)) {
              const Ref& r = it->second;
              re.push_back(refRecord(np + it->first.substr(op.size()), r.size, r.created, r.modified, r.isDir));
              it = model.erase(it);
            } else {
              ++it;
            }
          }
          for (Ref& r : re) model[r.path] = r;
        }
        what = "rename " + from + " -> " + to + (isDir ? " (dir)" : "");
        break;
      }
      case 4: {
        const std::string folder = randomFolder(rng, model);
        const std::string p = withSlash(folder);
        std::vector<RecordPtr> recs;
        std::vector<Ref> refs;
        for (const auto& [key, ref] : model) {
          if (!key.starts_with(p) || rng() % 3 == 0) continue;  // a third of them go
          if (rng() % 4 == 0) {
            auto [changed, rec] = fresh(key);
            refs.push_back(changed);
            recs.push_back(rec);
          } else {
            refs.push_back(ref);
            recs.push_back(MakeStoredRecord(ref.path, ref.name, ref.ext, ref.size, ref.created, ref.modified, ref.isDir));
          }
        }
        for (int k = static_cast<int>(rng() % 30); k > 0; --k) {
          auto [ref, rec] = fresh(p + "new" + std::to_string(rng() % 50) + (rng() % 2 ? "/x.TXT" : ""));
          refs.push_back(ref);
          recs.push_back(rec);
        }
        idx->ReplaceSubtree(folder, recs);
        std::erase_if(model, [&](const auto& kv) { return kv.first.starts_with(p); });
        for (const Ref& r : refs) model[r.path] = r;
        what = "replace subtree " + folder;
        break;
      }
      case 5:
        what = "no change";
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    ASSERT_EQ(idx->Count(), static_cast<int64_t>(model.size()));
    std::vector<Ref> refs;
    refs.reserve(model.size());
    for (const auto& kv : model) refs.push_back(kv.second);
    for (int n = 0; n < 3; ++n) {
      Generated g = randomQuery(rng, refs);
      const bool asc = rng() % 2;
      const std::vector<const Ref*> want = expectedOrder(refs, g, asc);
      const int64_t total = static_cast<int64_t>(want.size());
      const int64_t offset = rng() % 3 == 0 ? static_cast<int64_t>(rng() % (total + 1)) : 0;
      const int64_t limit = 1 + static_cast<int64_t>(rng() % 300);
      SearchResult got = idx->Search(g.q, g.folder, g.exclude, g.sortBy, asc, limit, offset, false);
      SCOPED_TRACE("q=[" + g.q + "] folder=[" + g.folder + "] sort=" + g.sortBy + (asc ? " asc" : " desc") +
                   " offset=" + std::to_string(offset));
      ASSERT_EQ(got.total, total);
      expectPage(got, want, offset, std::min(total, offset + limit));
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Every record reads back through Get, and nothing else is there.
    if (step % 10 == 0) {
      for (const Ref& r : refs) {
        RecordPtr got = idx->Get(r.path);
        ASSERT_TRUE(got) << r.path;
        expectSame(*got, r);
      }
    }
  }
}

TEST(SearchReferenceTest, MixedChangesAndSearches) {
  for (uint64_t seed = 0; seed < 4; ++seed) compareMixedChanges(300 + static_cast<int64_t>(seed) * 400, 150, 100 + seed);
}

// The same with the text arena compacted whenever a little dead text has gathered, so that
// searches, lookups and changes also run over records whose texts moved.
TEST(SearchReferenceTest, MixedChangesWithFrequentCompaction) {
  RecordStore::SetCompactFromForTesting(2048);
  const uint64_t before = RecordStore::CompactionsForTesting();
  for (uint64_t seed = 0; seed < 3; ++seed) compareMixedChanges(500, 150, 300 + seed);
  EXPECT_GT(RecordStore::CompactionsForTesting(), before + 3);
  RecordStore::SetCompactFromForTesting(size_t{8} << 20);
}

TEST(SearchReferenceTest, MixedChangesAboveTheParallelBound) { compareMixedChanges(24000, 40, 200); }

}  // namespace
}  // namespace engine
