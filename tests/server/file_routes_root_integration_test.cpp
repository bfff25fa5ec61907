// The real program run as root, as it is to watch a whole volume: its file routes touch only what
// its user asked for. Another user's moves in the middle of a paste are made by that user
// (nobody, through setpriv); the home folder and the Trash are never removed for good.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/program.h"

namespace vztest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs argv as user and group nobody, without supplementary groups; true when it ended with 0.
bool asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto r = platform::Run(argv, {.quiet = true});
  return r.ok() && r.value.exitCode == 0;
}

// Gives path and everything below it to nobody.
void giveToNobody(const std::string& path) {
  lchown(path.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(path)) lchown(e.path().c_str(), kNobody, kNobody);
}

std::string skipReason() {
  if (geteuid() != 0) return "needs root";
  if (!platform::FindInPath("setpriv")) return "needs setpriv";
  return "";
}

// The real program headless over root with home as its HOME (no XDG_DATA_HOME: the Trash is
// home/.local/share/Trash), and a client to it.
struct RunningAsRoot {
  Program prog;
  std::string url;
  httplib::Client cli;
  RunningAsRoot(const std::string& root, const std::string& home)
      : prog({"-nogui", "-path", root}, home), url(prog.URL()), cli(url.empty() ? "http://127.0.0.1:1" : url) {
    cli.set_read_timeout(120, 0);
  }
  json post(const std::string& route, const json& body) {
    auto r = cli.Post(route.c_str(), body.dump(), "application/json");
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
  }
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Root pastes nobody's folder into a folder nobody may write. While the copy's big first file is
// written, nobody renames the new copy away and puts a link in its place: to a program of root's,
// or to a folder of root's. Nothing behind the link may be written or have its mode changed: the
// rest of the copy lands in the folder the copy made, wherever it was moved.
TEST(FileRoutesAsRootTest, AFolderSwappedForALinkDuringAPasteLeadsNothingOutside) {
  if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir world("vz-swap");
  chmod(world.path().c_str(), 0755);  // nobody reaches the folders below
  const std::string src = world / "src/S", target = world / "target", copy = target + "/S", moved = target + "/S.moved";
  WriteFile(src + "/a-big.bin", std::string(150 << 20, 'n'));
  WriteFile(src + "/b.txt", "nobody's");
  WriteFile(src + "/c/d.txt", "nobody's");
  MakeDirs(target);
  giveToNobody(world / "src");
  giveToNobody(target);
  chmod(src.c_str(), 04755);
  // Root's own: a program and an empty folder, in a folder only root may write.
  const std::string program = world / "victims/program", folder = world / "victims/folder";
  WriteFile(program, "#!/bin/sh\n", 0755);
  MakeDirs(folder);
  chmod(folder.c_str(), 0755);

  MakeDirs(world / "home");
  RunningAsRoot app(world.path(), world / "home");
  ASSERT_FALSE(app.url.empty()) << app.prog.Err();

  for (const std::string& victim : {program, folder}) {
    int landed = 0;
    for (int round = 0; round < 10 && landed < 3; ++round) {
      // Root's items as they were made (a failed round may have changed them).
      WriteFile(program, "#!/bin/sh\n", 0755);
      fs::remove_all(folder);
      MakeDirs(folder);
      chmod(folder.c_str(), 0755);

      std::atomic<bool> done{false};
      json reply;
      std::thread paste([&] {
        reply = app.post("/api/clipboard/paste", {{"target_dir", target}, {"paths", {src}}, {"is_cut", false}});
        done = true;
      });
      // The copy has begun its big file: swap the copy for the link.
      const bool begun = WaitUntil([&] { return fs::exists(copy + "/a-big.bin"); }, std::chrono::seconds(30));
      const bool swapped = begun && asNobody({"mv", "-T", copy, moved}) && asNobody({"ln", "-s", victim, copy});
      if (swapped && !done) ++landed;
      paste.join();
      EXPECT_FALSE(reply.is_null()) << "round " << round;

      const bool intact = modeOf(program) == 0755 && ReadFile(program) == "#!/bin/sh\n" && modeOf(folder) == 0755 &&
                          fs::is_empty(folder);
      EXPECT_TRUE(intact) << "through a link to " << victim << ", round " << round << ": program mode " << std::oct
                          << modeOf(program) << ", folder mode " << modeOf(folder) << std::dec << ", folder holds "
                          << std::distance(fs::directory_iterator(folder), fs::directory_iterator()) << " entries";
      fs::remove(copy);
      fs::remove_all(moved);
      if (!intact) break;
    }
    EXPECT_GE(landed, 1) << "the swap never landed during the copy (" << victim << ")";
  }
}

// Moving the home folder, its Trash or a folder holding either to the Trash fails (the Trash
// would end up inside the item). The item is then listed as failed and stays, whole: it is never
// removed for good.
TEST(FileRoutesAsRootTest, TheHomeFolderAndTheTrashAreNeverRemovedForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir world("vz-home");
  const std::string home = world / "home", trash = home + "/.local/share/Trash";
  // The user's files and Trash, made again wherever a failed case took them.
  auto makeHome = [&] {
    WriteFile(home + "/keep.txt", "mine");
    WriteFile(trash + "/files/old.txt", "trashed");
    WriteFile(trash + "/info/old.txt.trashinfo", "[Trash Info]\nPath=/old.txt\nDeletionDate=2026-01-01T00:00:00\n");
    WriteFile(home + "/Documents/doc.txt", "d");
  };
  makeHome();

  RunningAsRoot app(home + "/Documents", home);
  ASSERT_FALSE(app.url.empty()) << app.prog.Err();
  // Any spelling of the same folders; the folder holding the home folder last.
  const std::vector<std::string> protectedItems = {
      home,          home + "/",        world.path() + "//home", world / "home/Documents/../../home",
      trash,         home + "/.local/share", home + "/.local",  world.path(),
  };
  for (const auto& item : protectedItems) {
    makeHome();
    json reply = app.post("/api/delete", {{"paths", {item}}});
    EXPECT_EQ(reply, json({{"deleted", nullptr}, {"failed", {item}}, {"success", false}})) << item;
    EXPECT_EQ(ReadFile(home + "/keep.txt"), "mine") << item;
    EXPECT_EQ(ReadFile(trash + "/files/old.txt"), "trashed") << item;
  }
  makeHome();
  // An ordinary folder still goes to the Trash.
  json reply = app.post("/api/delete", {{"paths", {home + "/Documents"}}});
  EXPECT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(ReadFile(trash + "/files/Documents/doc.txt"), "d");
}

}  // namespace
}  // namespace vztest
