// WatchedFolders: the event stream's table of watches by folder, checked against a plain model
// that keeps every path whole (a path-ordered map, the subtree of a folder being a prefix range).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/paths.h"
#include "engine/watched_folders.h"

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
  for (const std::string& p : paths) {
    ASSERT_EQ(t.Watched(p), m.Watched(p)) << where << " " << p;
    ASSERT_EQ(sorted(t.Under(p)), m.Under(p)) << where << " under " << p;
  }
}

struct Step {
  char op;  // 's': Set, 'd': Drop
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
  };
  const std::vector<std::string> paths = {"/", "/r", "/r/a", "/r/a/b", "/r/a/b/c", "/r/a/b/c/d", "/r/b", "/r/c",
                                          "/r/c/b", "/r/ab", "/r/a b", "/a", "/a/b", "/b", ".", "a", "a/b", "a/c",
                                          "/nowhere", "/r/a/nowhere"};
  for (size_t c = 0; c < cases.size(); ++c) {
    WatchedFolders t;
    Model m;
    for (size_t i = 0; i < cases[c].size(); ++i) {
      const Step& s = cases[c][i];
      if (s.op == 's') {
        ASSERT_EQ(t.Set(s.wd, s.path), m.Set(s.wd, s.path)) << "case " << c << " step " << i;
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
    switch (rng() % 10) {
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
        break;
      }
    }
    if (round % 250 == 0) expectSame(t, m, probe, maxWd, where);
  }
  expectSame(t, m, probe, maxWd, "the end");
  // Dropping every watch leaves no folder behind.
  for (int wd = 0; wd < maxWd; ++wd) ASSERT_EQ(t.Drop(wd), m.Drop(wd));
  EXPECT_EQ(t.nodes(), 0u);
  expectSame(t, m, probe, maxWd, "all dropped");
}

}  // namespace
}  // namespace engine
