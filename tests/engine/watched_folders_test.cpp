// WatchedFolders: the event stream's table of watches by folder, checked against a plain model
// that keeps every path whole (a path-ordered map, the subtree of a folder being a prefix range).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/paths.h"
#include "engine/live/watched_folders.h"

namespace engine {
namespace {

// The same rules, kept the plain way.
class Model {
 public:
  bool Set(int wd, const std::string& path) {
    auto [it, fresh] = byWd_.try_emplace(wd, path);
    if (!fresh && it->second != path) {
      release(wd, it->second);
      it->second = path;
      ++byPath_[path].users;
    } else if (fresh) {
      ++byPath_[path].users;
    }
    byPath_[path].wd = wd;
    return fresh;
  }
  bool Drop(int wd) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) return false;
    release(wd, it->second);
    byWd_.erase(it);
    return true;
  }
  bool PathOf(int wd, std::string& out) const {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) return false;
    out = it->second;
    return true;
  }
  bool Watched(const std::string& path) const {
    auto it = byPath_.find(path);
    return it != byPath_.end() && it->second.wd >= 0;
  }
  std::vector<int> Under(const std::string& dir) const {
    std::vector<int> out;
    for (const auto& [path, use] : byPath_) {
      if (use.wd >= 0 && (path == dir || base::HasPrefix(path, dir == "/" ? dir : dir + "/"))) out.push_back(use.wd);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t size() const { return byWd_.size(); }

  using Stamp = WatchedFolders::Stamp;
  void SetUnwatched(const std::string& path, Stamp s) { unwatched_.insert_or_assign(path, s); }
  bool EraseUnwatched(const std::string& path) { return unwatched_.erase(path) > 0; }
  bool IsUnwatched(const std::string& path) const { return unwatched_.contains(path); }
  std::vector<std::pair<std::string, Stamp>> UnwatchedList() const { return {unwatched_.begin(), unwatched_.end()}; }
  void MoveUnwatched(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Stamp>> moved;
    for (auto it = unwatched_.begin(); it != unwatched_.end();) {
      if (it->first == from || base::HasPrefix(it->first, from + "/")) {
        if (!to.empty()) moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = unwatched_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, stamp] : moved) unwatched_.insert_or_assign(p, stamp);
  }

 private:
  struct Use {
    int wd = -1;
    int users = 0;
  };
  void release(int wd, const std::string& path) {
    Use& u = byPath_[path];
    if (u.wd == wd) u.wd = -1;
    if (--u.users == 0) byPath_.erase(path);
  }
  std::map<int, std::string> byWd_;
  std::map<std::string, Use> byPath_;
  std::map<std::string, Stamp> unwatched_;
};

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every question both can answer, over the paths given and every wd up to maxWd.
void expectSame(const WatchedFolders& t, const Model& m, const std::vector<std::string>& paths, int maxWd,
                const std::string& where) {
  ASSERT_EQ(t.size(), m.size()) << where;
  for (int wd = 0; wd <= maxWd; ++wd) {
    std::string a = "unset", b = "unset";
    ASSERT_EQ(t.Has(wd), m.PathOf(wd, b)) << where << " wd " << wd;
    ASSERT_EQ(t.PathOf(wd, a), m.PathOf(wd, b)) << where << " wd " << wd;
    ASSERT_EQ(a, b) << where << " wd " << wd;
  }
  ASSERT_EQ(t.unwatched(), m.UnwatchedList().size()) << where;
  {
    // Every marked folder once, by its place in the list.
    std::vector<std::pair<std::string, WatchedFolders::Stamp>> got;
    for (size_t i = 0; i < t.unwatched(); ++i) {
      got.emplace_back();
      ASSERT_TRUE(t.UnwatchedAt(i, got.back().first, got.back().second)) << where;
      // The same place read as the folder above it and a name, without the whole path.
      uint32_t parent;
      std::string_view name;
      WatchedFolders::Stamp stamp;
      ASSERT_TRUE(t.UnwatchedNameAt(i, parent, name, stamp)) << where;
      std::string path = name.empty() ? "/" : std::string(name);
      if (parent != WatchedFolders::kNoFolder) {
        t.FolderPath(parent, path);
        path = base::JoinName(path, name);
      }
      ASSERT_EQ(path, got.back().first) << where;
      ASSERT_EQ(stamp, got.back().second) << where;
    }
    std::pair<std::string, WatchedFolders::Stamp> past;
    ASSERT_FALSE(t.UnwatchedAt(t.unwatched(), past.first, past.second)) << where;
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(got, m.UnwatchedList()) << where;
  }
  for (const std::string& p : paths) {
    ASSERT_EQ(t.IsUnwatched(p), m.IsUnwatched(p)) << where << " " << p;
    ASSERT_EQ(t.Watched(p), m.Watched(p)) << where << " " << p;
    ASSERT_EQ(sorted(t.Under(p)), m.Under(p)) << where << " under " << p;
  }
}

struct Step {
  char op;  // 's': Set, 'd': Drop, 'u': mark path unwatched (stamp wd), 'e': take the mark off,
           // 'm': move the marks of path "from>to" ("from>": drop them)
  int wd;
  const char* path;
};

// Cases the event stream meets: a watch renamed with its folder, two watches on one path while
// a folder leaves it and another takes it (a swap), a watch moved to a folder above its own, the
// root "/" and relative roots, and a tree emptied and used again.
TEST(WatchedFoldersTest, StepsAgreeWithThePlainTable) {
  const std::vector<std::vector<Step>> cases = {
      {{'s', 1, "/r"}, {'s', 2, "/r/a"}, {'s', 3, "/r/a/b"}, {'s', 2, "/r/c"}, {'s', 3, "/r/c/b"}, {'d', 1, ""}},
      {{'s', 1, "/r/a"}, {'s', 2, "/r/b"}, {'s', 1, "/r/b"}, {'s', 2, "/r/a"}, {'d', 1, ""}, {'d', 2, ""}},
      {{'s', 1, "/r/a"}, {'s', 2, "/r/a"}, {'d', 2, ""}, {'s', 1, "/r/a"}, {'d', 1, ""}},
      {{'s', 5, "/r/a/b/c"}, {'s', 5, "/r/a"}, {'s', 5, "/r/a/b/c/d"}, {'d', 5, ""}},
      {{'s', 1, "/"}, {'s', 2, "/a"}, {'s', 3, "/a/b"}, {'d', 1, ""}, {'s', 1, "/b"}},
      {{'s', 1, "."}, {'s', 2, "a"}, {'s', 3, "a/b"}, {'s', 3, "a/c"}, {'d', 2, ""}},
      {{'s', 1, "/r/a"}, {'d', 1, ""}, {'d', 1, ""}, {'s', 1, "/r/a"}, {'s', 2, "/r/ab"}, {'s', 3, "/r/a b"}},
      // Marks of folders without a watch: kept apart from the watches on the same paths, moved
      // with a renamed folder (not with one whose name only starts the same), dropped with one
      // that left the tree.
      {{'s', 1, "/r"}, {'u', 7, "/r/a"}, {'u', 8, "/r/a/b"}, {'u', 9, "/r/ab"}, {'s', 2, "/r/a"},
       {'m', 0, "/r/a>/r/c"}, {'e', 0, "/r/c"}, {'u', 3, "/r/c/b"}, {'m', 0, "/r/c>"}, {'d', 2, ""}, {'d', 1, ""}},
      {{'u', 1, "/r/a/b/c"}, {'e', 0, "/r/a"}, {'u', 2, "/r/a/b/c"}, {'m', 0, "/r/a/b>/r/a"}, {'e', 0, "/r/a/c"}},
  };
  const std::vector<std::string> paths = {"/", "/r", "/r/a", "/r/a/b", "/r/a/b/c", "/r/a/b/c/d", "/r/b", "/r/c",
                                          "/r/c/b", "/r/ab", "/r/a b", "/a", "/a/b", "/b", ".", "a", "a/b", "a/c",
                                          "/nowhere", "/r/a/nowhere"};
  for (size_t c = 0; c < cases.size(); ++c) {
    WatchedFolders t;
    Model m;
    for (size_t i = 0; i < cases[c].size(); ++i) {
      const Step& s = cases[c][i];
      const std::string arg = s.path, from = arg.substr(0, arg.find('>'));
      const std::string to = arg.find('>') == std::string::npos ? "" : arg.substr(arg.find('>') + 1);
      if (s.op == 's') {
        ASSERT_EQ(t.Set(s.wd, s.path), m.Set(s.wd, s.path)) << "case " << c << " step " << i;
      } else if (s.op == 'u') {
        t.SetUnwatched(s.path, {s.wd, 0});
        m.SetUnwatched(s.path, {s.wd, 0});
      } else if (s.op == 'e') {
        ASSERT_EQ(t.EraseUnwatched(s.path), m.EraseUnwatched(s.path)) << "case " << c << " step " << i;
      } else if (s.op == 'm') {
        t.MoveUnwatched(from, to);
        m.MoveUnwatched(from, to);
      } else {
        ASSERT_EQ(t.Drop(s.wd), m.Drop(s.wd)) << "case " << c << " step " << i;
      }
      expectSame(t, m, paths, 6, "case " + std::to_string(c) + " step " + std::to_string(i));
    }
  }
}

// Many random sets, renames of whole subtrees and drops over a small name space, so paths meet,
// nodes are freed and reused and the names' text is compacted; deep paths too (longer than
// PATH_MAX).
TEST(WatchedFoldersTest, RandomWorkAgreesWithThePlainTable) {
  std::mt19937 rng(21);
  const std::vector<std::string> names = {"a", "b", "bb", "c d", "long-folder-name-" + std::string(40, 'x')};
  auto randomPath = [&] {
    std::string p = "/t";
    const int depth = static_cast<int>(rng() % 5);
    for (int i = 0; i < depth; ++i) p += "/" + names[rng() % names.size()];
    return p;
  };
  std::string deep = "/t";
  for (int i = 0; i < 300; ++i) deep += "/" + names[i % names.size()];
  std::vector<std::string> probe = {"/", "/t", deep};
  for (int i = 0; i < 200; ++i) probe.push_back(randomPath());

  WatchedFolders t;
  Model m;
  const int maxWd = 400;
  for (int round = 0; round < 20000; ++round) {
    const int wd = static_cast<int>(rng() % maxWd);
    const std::string where = "round " + std::to_string(round);
    switch (rng() % 13) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string path = rng() % 50 == 0 ? deep : randomPath();
        ASSERT_EQ(t.Set(wd, path), m.Set(wd, path)) << where;
        break;
      }
      case 4:
      case 5:
      case 6:
        ASSERT_EQ(t.Drop(wd), m.Drop(wd)) << where;
        break;
      case 10: {
        const std::string path = randomPath();
        const WatchedFolders::Stamp stamp{static_cast<int64_t>(rng() % 1000), static_cast<int64_t>(rng() % 3)};
        t.SetUnwatched(path, stamp);
        m.SetUnwatched(path, stamp);
        break;
      }
      case 11: {
        const std::string path = randomPath();
        ASSERT_EQ(t.EraseUnwatched(path), m.EraseUnwatched(path)) << where;
        if (WatchedFolders::Stamp* s = t.FindUnwatched(path)) ADD_FAILURE() << where << " still marked: " << s->sec;
        break;
      }
      default: {
        // A folder renamed: every watch below it takes the new path, as the stream does it.
        const std::string from = randomPath(), to = randomPath();
        const std::vector<int> wds = m.Under(from);
        ASSERT_EQ(sorted(t.Under(from)), wds) << where;
        for (int w : wds) {
          std::string path;
          ASSERT_TRUE(t.PathOf(w, path)) << where;
          if (!base::IsUnder(path, from)) continue;
          const std::string now = to + path.substr(from.size());
          ASSERT_EQ(t.Set(w, now), m.Set(w, now)) << where;
        }
        // Its folders without a watch go along, or go when it left the tree.
        const std::string dest = rng() % 4 == 0 ? "" : to;
        t.MoveUnwatched(from, dest);
        m.MoveUnwatched(from, dest);
        break;
      }
    }
    if (round % 250 == 0) expectSame(t, m, probe, maxWd, where);
  }
  expectSame(t, m, probe, maxWd, "the end");
  // Dropping every watch and every mark leaves no folder behind.
  for (int wd = 0; wd < maxWd; ++wd) ASSERT_EQ(t.Drop(wd), m.Drop(wd));
  for (const auto& [path, stamp] : m.UnwatchedList()) {
    WatchedFolders::Stamp* s = t.FindUnwatched(path);
    ASSERT_TRUE(s != nullptr && *s == stamp) << path;
    ASSERT_TRUE(t.EraseUnwatched(path)) << path;
  }
  EXPECT_EQ(t.nodes(), 0u);
  EXPECT_EQ(t.unwatched(), 0u);
}

}  // namespace
}  // namespace engine
