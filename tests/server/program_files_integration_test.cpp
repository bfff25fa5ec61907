// The real program run as root without a home folder, with a temporary folder that every user
// may write to: what another user puts there beforehand (links, files of theirs, a FIFO, a
// folder at the private folder's name) never makes the program write through it, hand them its
// files, or stop.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace {

using vztest::Program;
using vztest::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kPrecious = "root's own\n";

struct Planted {
  std::string name;  // the case
  // Run as nobody by sh with $1 = the temporary folder, $2 = the program's process id, $3 = the
  // root-owned file, before the program starts.
  std::string plant;
  // The paths (relative to the temporary folder) of what nobody planted, which must stay as
  // they were.
  std::vector<std::string> planted;
  bool wholeVolume;  // a root of "/": the scan ends with a save of the cache file
  bool privateFolderUsable;
};

struct Entry {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  std::string text;
  bool operator==(const Entry&) const = default;
};

Entry entryAt(const std::string& path) {
  Entry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  if (S_ISREG(st.st_mode)) e.text = vztest::ReadFile(path);
  if (S_ISLNK(st.st_mode)) e.text = fs::read_symlink(path).string();
  return e;
}

// The program (headless) started as root with HOME and the XDG folders unset and TMPDIR = tmp,
// after nobody ran the case's plant.
std::unique_ptr<Program> startWithoutHome(const TempDir& fakeHome, const std::string& tmp, const std::string& precious,
                                          const Planted& c, const std::string& root) {
  const std::string script =
      R"(T="$1"; P="$2"; F="$3"; shift 3; unset HOME XDG_CACHE_HOME XDG_CONFIG_HOME; export TMPDIR="$T"; )"
      R"(setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$P" sh "$T" "$$" "$F" || exit 97; exec "$@")";
  return std::make_unique<Program>(std::vector<std::string>{"-nogui", "-path", root}, fakeHome.path(),
                                   std::vector<std::string>{"sh", "-c", script, "sh", tmp, c.plant, precious});
}

TEST(ProgramFilesIntegrationTest, FilesPlantedInTheTemporaryFolderAreNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, run as another user's victim";
  const Planted cases[] = {
      {"settings link at the shared name", R"(ln -s "$3" "$1/vuderizide_settings.json")",
       {"vuderizide_settings.json"}, false, true},
      {"folder of nobody's at the private folder's name", R"(mkdir -m 0777 "$1/vuderizide-0")",
       {"vuderizide-0"}, false, false},
      {"link at the private folder's name", R"(mkdir -m 0700 "$1/theirs" && ln -s theirs "$1/vuderizide-0")",
       {"vuderizide-0", "theirs"}, false, false},
      {"link at the cache's temporary name", R"(ln -s "$3" "$1/vuderizide_index.bin.tmp.$2")",
       {"vuderizide_index.bin.tmp.PID"}, true, true},
      {"files of nobody's at the cache path and its temporary name",
       R"(umask 0; echo theirs > "$1/vuderizide_index.bin" && echo theirs > "$1/vuderizide_index.bin.tmp.$2")",
       {"vuderizide_index.bin", "vuderizide_index.bin.tmp.PID"}, true, true},
      {"FIFO at the cache path", R"(mkfifo -m 0666 "$1/vuderizide_index.bin")", {"vuderizide_index.bin"}, true, true},
  };
  TempDir secret;  // 0700, root's: what a link may lead to
  const std::string precious = secret / "precious";
  vztest::WriteFile(precious, kPrecious, 0600);
  TempDir tree;
  vztest::WriteFile(tree / "a.txt", "a");

  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fakeHome, tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    auto prog = startWithoutHome(fakeHome, tmp.path(), precious, c, c.wholeVolume ? "/" : tree.path());
    const std::string url = prog->URL(std::chrono::seconds(30));
    ASSERT_FALSE(url.empty()) << prog->Out() << prog->Err();
    auto relPath = [&](std::string rel) {
      if (auto at = rel.find("PID"); at != std::string::npos) rel.replace(at, 3, std::to_string(prog->pid()));
      return tmp / rel;
    };
    std::vector<Entry> before;
    for (const auto& rel : c.planted) before.push_back(entryAt(relPath(rel)));
    for (const Entry& e : before) ASSERT_TRUE(e.exists) << "the plant did not happen";

    // A settings change is saved before its reply comes.
    httplib::Client cli(url);
    cli.set_read_timeout(30, 0);
    auto res = cli.Post("/api/settings", R"({"debug_logging": true})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // A scan of the whole volume ends with the cache file's save.
    if (c.wholeVolume) {
      EXPECT_TRUE(prog->WaitForOutput("✓ Saved index cache to " + tmp.path() + "/vuderizide-0/index.bin (",
                                      std::chrono::seconds(120)))
          << prog->Out() << prog->Err();
    }

    EXPECT_EQ(entryAt(precious), (Entry{true, S_IFREG | 0600, 0, kPrecious}));
    for (size_t i = 0; i < c.planted.size(); ++i) {
      EXPECT_EQ(entryAt(relPath(c.planted[i])), before[i]) << c.planted[i] << " changed";
    }
    const std::string folder = tmp / "vuderizide-0";
    if (c.privateFolderUsable) {
      EXPECT_EQ(entryAt(folder).mode, S_IFDIR | 0700);
      EXPECT_EQ(entryAt(folder).uid, 0u);
      const Entry settings = entryAt(folder + "/settings.json");
      EXPECT_TRUE(settings.exists && S_ISREG(settings.mode) && settings.uid == 0) << "settings not saved";
      EXPECT_NE(settings.text.find("\"debug_logging\": true"), std::string::npos);
      if (c.wholeVolume) {
        const Entry cache = entryAt(folder + "/index.bin");
        EXPECT_TRUE(cache.exists && S_ISREG(cache.mode) && cache.uid == 0 && (cache.mode & 022) == 0);
      }
    } else {
      // Nothing is written into what nobody put there, and the one warning line says why.
      const std::string theirs = fs::is_symlink(folder) ? tmp / "theirs" : folder;
      EXPECT_TRUE(fs::is_empty(theirs)) << theirs;
      const std::string warning = "Warning: no home folder, and no private folder in the temporary folder (";
      EXPECT_TRUE(vztest::WaitUntil([&] { return prog->Err().find(warning) != std::string::npos; })) << prog->Err();
      const std::string err = prog->Err();
      EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
    }
    // Nothing holds the program: it ends at once on SIGTERM.
    prog->Signal(SIGTERM);
    EXPECT_EQ(prog->Wait(std::chrono::seconds(20)), 0) << prog->Out() << prog->Err();
  }
}

// A FIFO at the cache path itself (one the user made by mistake, or that came with a restored
// backup) counts as a damaged cache file: the start does not wait for a writer, it scans.
TEST(ProgramFilesIntegrationTest, AFifoAtTheCachePathDoesNotHoldTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the cache file is read only for a whole-volume root, which needs root";
  TempDir home;
  vztest::MakeDirs(home / "cache/vuderizide");
  ASSERT_EQ(::mkfifo((home / "cache/vuderizide/index.bin").c_str(), 0600), 0);
  Program p({"-nogui", "-path", "/"}, home.path());
  ASSERT_FALSE(p.URL(std::chrono::seconds(30)).empty()) << p.Err();
  EXPECT_TRUE(p.WaitForOutput("✓ Saved index cache to " + home.path() + "/cache/vuderizide/index.bin (",
                              std::chrono::seconds(120)))
      << p.Out() << p.Err();
  EXPECT_TRUE(S_ISREG(entryAt(home / "cache/vuderizide/index.bin").mode));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
