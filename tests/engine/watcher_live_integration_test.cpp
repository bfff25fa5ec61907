// The live watcher of the real program, driven through its HTTP API on temporary trees: folders
// that trade places keep their watches and their files' paths, folders left without a watch (a
// small watch limit, set in a private mount namespace) still bring every change in, and the
// status says "scanning" while new folders wait for their watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/program.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::RunningProgram;
using vztest::WaitUntil;

// The inode numbers the program's inotify watches are on, from /proc/PID/fdinfo.
std::set<uint64_t> watchedInodes(pid_t pid) {
  std::set<uint64_t> out;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fdDir, ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      const size_t at = line.find(" ino:");
      if (line.rfind("inotify ", 0) != 0 || at == std::string::npos) continue;
      out.insert(std::stoull(line.substr(at + 5), nullptr, 16));
    }
  }
  return out;
}

// Every folder at and below root (links not followed), with its inode number.
std::map<std::string, uint64_t> foldersOnDisk(const std::string& root) {
  std::map<std::string, uint64_t> out;
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) out[root] = st.st_ino;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (::lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = st.st_ino;
  }
  return out;
}

// The folders of root that have no watch of the program's.
std::vector<std::string> unwatchedFolders(pid_t pid, const std::string& root) {
  const std::set<uint64_t> watched = watchedInodes(pid);
  std::vector<std::string> out;
  for (const auto& [path, ino] : foldersOnDisk(root)) {
    if (!watched.count(ino)) out.push_back(path);
  }
  return out;
}

std::string listed(const std::vector<std::string>& v, size_t most = 10) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < most; ++i) out += " " + v[i];
  if (v.size() > most) out += " ...";
  return out;
}

// Processor time (user + system) of a process so far, in seconds, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the program in a private mount namespace whose max_user_watches file says limit (the
// system's own setting is left alone); the program takes half of it. Empty when that cannot be
// done here (not root, no unshare).
std::vector<std::string> watchLimitPrefix(const TempDir& dir, int limit) {
  if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) return {};
  const std::string file = dir / "max_user_watches";
  vztest::WriteFile(file, std::to_string(limit) + "\n");
  return {"unshare", "-m", "sh", "-c",
          "mount --bind '" + file + "' /proc/sys/fs/inotify/max_user_watches && exec \"$0\" \"$@\""};
}

// Folders that trade places through a temporary name (mv a t; mv b a; mv t b), by two writers at
// once, with new folders made and removed among them: after each round every folder has a watch
// on the folder itself, and a file made in each folder is found under its own path (none under
// another, none left after its removal). The renames of a folder and of the folder above it
// interleave in the event queue, and new folders are filed while renames are still queued: both
// once filed watches under paths that were not their folders' own. The rounds end at the first
// finding, since each further round would wait the whole probe wait again.
TEST(WatcherLiveTest, FoldersThatTradePlacesKeepTheirWatchesAndPaths) {
  TempDir tree{"vz-live-swap"};
  const std::string root = tree.path();
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 3; ++b) vztest::MakeDirs(root + "/p" + std::to_string(a) + "/s" + std::to_string(b) + "/t");
  }
  RunningProgram r(root);
  ASSERT_FALSE(r.url.empty()) << r.prog->Out() << r.prog->Err();
  ASSERT_TRUE(r.settled());

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
          std::mt19937 rng(static_cast<unsigned>(round * 7 + w));
          const std::string tmp = "tmp" + std::to_string(w);
          for (int i = 0; i < 300; ++i) {
            // Two siblings of one folder: top-level folders or those inside one.
            std::string parent = root;
            if (rng() % 2) parent += "/p" + std::to_string(rng() % 4);
            std::vector<std::string> kids;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(parent, ec)) {
              if (e.is_directory(ec) && e.path().filename().string().rfind("tmp", 0) != 0) {
                kids.push_back(e.path().string());
              }
            }
            if (kids.size() < 2) continue;
            const std::string& a = kids[rng() % kids.size()];
            const std::string& b = kids[rng() % kids.size()];
            if (a == b) continue;
            const std::string t = parent + "/" + tmp;
            if (::rename(a.c_str(), t.c_str()) != 0) continue;
            ::rename(b.c_str(), a.c_str());
            if (::rename(t.c_str(), b.c_str()) != 0) ::rename(t.c_str(), a.c_str());
            if (i % 25 == 0) {
              // A new folder with one inside it, in a folder that may be moving.
              const std::string made = a + "/n" + std::to_string(w) + "-" + std::to_string(round) + "-" + std::to_string(i);
              fs::create_directories(made + "/inner", ec);
            }
            if (i % 10 == 0) std::this_thread::sleep_for(1ms);
          }
        });
      }
    }
    const std::string where = "round " + std::to_string(round);
    const std::string sentinel = "sentinel-" + std::to_string(round);
    vztest::WriteFile(root + "/" + sentinel, "");
    ASSERT_TRUE(WaitUntil([&] { return r.paths(sentinel).size() == 1; }, 30s)) << where;

    // Every folder is watched, by the folder itself.
    std::vector<std::string> bare;
    WaitUntil([&] { return (bare = unwatchedFolders(r.prog->pid(), root)).empty(); }, 15s);
    EXPECT_TRUE(bare.empty()) << where << ": " << bare.size() << " folders without a watch:" << listed(bare);

    // A file made in every folder is found there, under that path only.
    const std::string probe = "probe-" + std::to_string(round);
    std::set<std::string> made;
    for (const auto& [dir, ino] : foldersOnDisk(root)) {
      vztest::WriteFile(dir + "/" + probe, "");
      made.insert(dir + "/" + probe);
    }
    std::set<std::string> got;
    WaitUntil([&] { return (got = r.paths(probe)) == made; }, 20s);
    std::vector<std::string> missing, wrong;
    for (const auto& p : made)
      if (!got.count(p)) missing.push_back(p);
    for (const auto& p : got)
      if (!made.count(p)) wrong.push_back(p);
    const std::string found = where + ": " + std::to_string(missing.size()) + " of " + std::to_string(made.size()) +
                              " probes missing:" + listed(missing) + "; " + std::to_string(wrong.size()) +
                              " under a wrong path:" + listed(wrong);
    EXPECT_TRUE(missing.empty() && wrong.empty()) << found;
    for (const auto& p : made) ::unlink(p.c_str());
    EXPECT_TRUE(WaitUntil([&] { return r.paths(probe).empty(); }, 20s))
        << where << ": removed probes stay:" << r.paths(probe).size();
    if (::testing::Test::HasFailure()) break;
  }
}

// A tree of many folders where a watch limit of 20 (the program takes 10) leaves most of them
// without a watch.
struct LimitedTree {
  TempDir tree{"vz-live-cap"};
  TempDir world{"vz-live-ns"};
  std::string root = tree.path();
  std::vector<std::string> prefix;

  explicit LimitedTree(int folders) {
    for (int i = 0; i < folders; ++i) {
      const std::string dir = root + "/a" + std::to_string(i % 10) + "/b" + std::to_string(i);
      vztest::MakeDirs(dir);
      vztest::WriteFile(dir + "/old.txt", "x");
    }
    // Chains six folders deep in several places: the watches cannot reach the bottom of each.
    for (int i = 0; i < 10; ++i) {
      vztest::MakeDirs(root + "/a" + std::to_string(i) + "/deep/l1/l2/l3/l4/l5/l6");
      vztest::WriteFile(root + "/a" + std::to_string(i) + "/deep/l1/l2/l3/l4/l5/l6/deep.txt", "x");
    }
    prefix = watchLimitPrefix(world, 20);
  }
};

// Beyond the watch limit: an entry made in a folder without a watch is found within 5 s; a
// file's size growing, its modification time set, a change six levels down and a file made and
// then grown are in the index within 30 s; the warning line names the lag.
TEST(WatcherLiveTest, ChangesInFoldersWithoutAWatchAreSeen) {
  LimitedTree t(400);
  if (t.prefix.empty()) GTEST_SKIP() << "needs root and unshare -m for a private watch limit";
  RunningProgram r(t.root, {}, t.prefix);
  ASSERT_FALSE(r.url.empty()) << r.prog->Out() << r.prog->Err();
  ASSERT_TRUE(r.settled());
  ASSERT_TRUE(r.prog->WaitForOutput("folders are not watched")) << r.prog->Out();
  EXPECT_NE(r.prog->Out().find("a change there is seen within about"), std::string::npos) << r.prog->Out();

  const std::vector<std::string> bare = unwatchedFolders(r.prog->pid(), t.root);
  ASSERT_GT(bare.size(), 350u);
  std::string deep;
  for (const std::string& d : bare) {
    if (d.ends_with("/deep/l1/l2/l3/l4/l5/l6")) deep = d;
  }
  ASSERT_FALSE(deep.empty()) << "every deep folder has a watch";
  auto bareFolder = [&](int i) {
    for (const std::string& d : bare) {
      if (fs::path(d).filename().string()[0] == 'b' && --i < 0) return d;
    }
    return std::string();
  };

  // An entry made: seen within 5 s.
  {
    const std::string dir = bareFolder(0);
    const auto t0 = std::chrono::steady_clock::now();
    vztest::WriteFile(dir + "/entry-new.txt", "");
    EXPECT_TRUE(WaitUntil([&] { return r.paths("entry-new.txt").size() == 1; }, 5s)) << dir;
    std::printf("entry made in a folder without a watch: found after %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  // Each change, and the record that must follow it: (name, folder, change, check).
  struct Case {
    const char* what;
    std::string file;
    std::function<void()> change;
    std::function<bool(const json&)> done;
  };
  json before = r.found("old.txt")[bareFolder(2) + "/old.txt"];
  ASSERT_FALSE(before.is_null());
  const std::string grown = bareFolder(1) + "/old.txt", touched = bareFolder(2) + "/old.txt";
  const std::string late = bareFolder(3) + "/late.txt", deepFile = deep + "/deep.txt";
  const std::vector<Case> cases = {
      {"a file's size grows", grown, [&] { vztest::AppendFile(grown, std::string(1000, 'y')); },
       [](const json& j) { return j["size"] == 1001; }},
      {"a file's modification time is set", touched,
       [&] {
         timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
         ::utimensat(AT_FDCWD, touched.c_str(), times, 0);
       },
       [&](const json& j) { return j["modified_at"] != before["modified_at"]; }},
      {"a file six levels down grows", deepFile, [&] { vztest::AppendFile(deepFile, "more"); },
       [](const json& j) { return j["size"] == 5; }},
      {"a file made and then grown", late,
       [&] {
         vztest::WriteFile(late, "");
         vztest::AppendFile(late, "12345678");
       },
       [](const json& j) { return j["size"] == 8; }},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) c.change();
  for (const Case& c : cases) {
    const std::string name = fs::path(c.file).filename().string();
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto all = r.found(name);
          auto it = all.find(c.file);
          return it != all.end() && c.done(it->second);
        },
        30s))
        << c.what << ": " << c.file;
  }
  std::printf("file changes in folders without a watch: all found after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// While a folder is made and removed in a watched folder every 0.3 s, a file made in a folder
// without a watch is still found within 5 s.
TEST(WatcherLiveTest, ChurnDoesNotHoldUpTheLookAtFoldersWithoutAWatch) {
  LimitedTree t(400);
  if (t.prefix.empty()) GTEST_SKIP() << "needs root and unshare -m for a private watch limit";
  RunningProgram r(t.root, {}, t.prefix);
  ASSERT_FALSE(r.url.empty()) << r.prog->Out() << r.prog->Err();
  ASSERT_TRUE(r.settled());
  const std::vector<std::string> bare = unwatchedFolders(r.prog->pid(), t.root);
  ASSERT_GT(bare.size(), 350u);
  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    // The root is watched (the stream watches it first).
    for (int i = 0; !stop.load(); ++i) {
      const std::string dir = t.root + "/churn" + std::to_string(i);
      ::mkdir(dir.c_str(), 0755);
      std::this_thread::sleep_for(150ms);
      ::rmdir(dir.c_str());
      std::this_thread::sleep_for(150ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the churn is under way before the change
  for (int i = 0; i < 3; ++i) {
    const std::string file = bare[bare.size() / 2 + i * 7] + "/beside-churn" + std::to_string(i);
    vztest::WriteFile(file, "");
    EXPECT_TRUE(WaitUntil([&] { return r.paths("beside-churn" + std::to_string(i)).size() == 1; }, 5s)) << file;
  }
  stop = true;
}

// With 20,000 folders without a watch and nothing changing, the program takes at most 2% of one
// processor.
TEST(WatcherLiveTest, IdleProcessorTimeWithManyFoldersWithoutAWatch) {
  LimitedTree t(20000);
  if (t.prefix.empty()) GTEST_SKIP() << "needs root and unshare -m for a private watch limit";
  RunningProgram r(t.root, {}, t.prefix);
  ASSERT_FALSE(r.url.empty()) << r.prog->Out() << r.prog->Err();
  ASSERT_TRUE(r.settled(120s));
  ASSERT_TRUE(r.prog->WaitForOutput("folders are not watched")) << r.prog->Out();
  const pid_t pid = r.prog->pid();
  const double c0 = cpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);  // the window measured: nothing is waited for
  const double share = (cpuSeconds(pid) - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("idle processor time with %zu folders without a watch: %.1f%% of one processor\n",
              unwatchedFolders(pid, t.root).size(), share * 100);
  EXPECT_LE(share, 0.02);
}

// A tree of many folders moved in, then a file made: once the file is found and the status
// says no scan runs, every entry of the tree is in the index.
TEST(WatcherLiveTest, StatusSaysScanningWhileNewFoldersWaitForTheirWatches) {
  TempDir tree{"vz-live-marker"}, outside{"vz-live-outside"};
  const std::string root = tree.path();
  RunningProgram r(root);
  ASSERT_FALSE(r.url.empty()) << r.prog->Out() << r.prog->Err();
  ASSERT_TRUE(r.settled());
  constexpr int kTops = 1000, kInner = 20;
  for (int i = 0; i < kTops; ++i) {
    for (int j = 0; j < kInner; ++j) {
      vztest::MakeDirs(outside / ("n/nf-" + std::to_string(i) + "/nf-" + std::to_string(i) + "-" + std::to_string(j)));
    }
  }
  ASSERT_EQ(::rename((outside / "n").c_str(), (root + "/n").c_str()), 0);
  vztest::WriteFile(root + "/marker-file", "");
  ASSERT_TRUE(WaitUntil([&] { return r.paths("marker-file").size() == 1; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return !r.scanning(); }, 120s));
  json all = r.get("/api/search?limit=1&q=nf-");
  EXPECT_EQ(all["total"], kTops * (1 + kInner)) << "found while the status said no scan runs";
}

}  // namespace
