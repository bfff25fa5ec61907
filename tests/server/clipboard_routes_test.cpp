// The server's file clipboard, its state and paste: copy names, recursive copy, moves.
#include <sys/socket.h>
#include <sys/un.h>

#include "support/routes_harness.h"
#include "support/small_volume.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

class ClipboardRoutesTest : public RoutesTest {
 protected:
  // A paste's reply. "errors" must name each failed source, in the order of "failed", with a
  // reason; it is then left out, so that the rest of the reply can be compared whole.
  Reply paste(const std::string& target, const std::vector<std::string>& paths, bool cut) {
    Reply r = post("/api/clipboard/paste", nlohmann::json{{"target_dir", target}, {"paths", paths}, {"is_cut", cut}});
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return r;
    if (j["failed"].is_null()) {
      EXPECT_FALSE(j.contains("errors")) << r.body;
      return r;
    }
    const nlohmann::json errors = j["errors"];
    EXPECT_EQ(errors.size(), j["failed"].size()) << r.body;
    for (size_t i = 0; i < errors.size() && i < j["failed"].size(); i++) {
      EXPECT_EQ(errors[i]["path"], j["failed"][i]) << r.body;
      EXPECT_FALSE(errors[i].value("error", std::string()).empty()) << r.body;
    }
    j.erase("errors");
    r.body = j.dump() + "\n";
    return r;
  }
  std::vector<std::string> reasons(const std::string& target, const std::vector<std::string>& paths, bool cut) {
    nlohmann::json j = nlohmann::json::parse(
        post("/api/clipboard/paste", nlohmann::json{{"target_dir", target}, {"paths", paths}, {"is_cut", cut}}).body);
    std::vector<std::string> out;
    for (const auto& e : j.value("errors", nlohmann::json::array())) out.push_back(e.value("error", std::string()));
    return out;
  }
  std::string state() { return get("/api/clipboard/state").body; }
  static std::string pasteReply(const nlohmann::json& failed, bool cut, const nlohmann::json& pasted) {
    return nlohmann::json({{"failed", failed}, {"is_cut", cut}, {"pasted", pasted}, {"success", failed.is_null()}}).dump() + "\n";
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ClipboardRoutesTest, CopyOrCutFillsTheClipboardAndThePasteboard) {
  EXPECT_EQ(state(), "{\"count\":0,\"has_files\":false,\"is_cut\":false,\"paths\":[]}\n");
  std::vector<std::pair<std::vector<std::string>, bool>> board;
  useHooks({.PasteboardFunc = [&](const std::vector<std::string>& p, bool cut) { board.emplace_back(p, cut); }});

  // As received: untrimmed, empty entries counted; "paths" wins over "path".
  EXPECT_EQ(post("/api/clipboard/file", nlohmann::json{{"paths", {" /a ", ""}}, {"path", "/p"}, {"is_cut", true}}).body,
            "{\"count\":2,\"is_cut\":true,\"success\":true}\n");
  EXPECT_EQ(state(), "{\"count\":2,\"has_files\":true,\"is_cut\":true,\"paths\":[\" /a \",\"\"]}\n");
  EXPECT_EQ(post("/api/clipboard/file", nlohmann::json{{"path", "/p"}}).body, "{\"count\":1,\"is_cut\":false,\"success\":true}\n");
  EXPECT_EQ(state(), "{\"count\":1,\"has_files\":true,\"is_cut\":false,\"paths\":[\"/p\"]}\n");
  // Neither: the clipboard is cleared and the pasteboard left alone.
  EXPECT_EQ(post("/api/clipboard/file", std::string("garbage")).body, "{\"count\":0,\"is_cut\":false,\"success\":true}\n");
  EXPECT_EQ(state(), "{\"count\":0,\"has_files\":false,\"is_cut\":false,\"paths\":[]}\n");
  EXPECT_EQ(board, (std::vector<std::pair<std::vector<std::string>, bool>>{{{" /a ", ""}, true}, {{"/p"}, false}}));

  // A pasteboard reader answers the state when it has files.
  useHooks({.PasteboardReadFunc = [] { return std::make_pair(std::vector<std::string>{"/board"}, true); }});
  EXPECT_EQ(state(), "{\"count\":1,\"has_files\":true,\"is_cut\":true,\"paths\":[\"/board\"]}\n");
  useHooks({.PasteboardReadFunc = [] { return std::make_pair(std::vector<std::string>{}, true); }});
  EXPECT_EQ(state(), "{\"count\":0,\"has_files\":false,\"is_cut\":false,\"paths\":[]}\n");
}

TEST_F(ClipboardRoutesTest, PasteRefusals) {
  WriteFile(path("file"), "x");
  EXPECT_EQ(get("/api/clipboard/paste").status, 405);
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: any text
  } cases[] = {
      {"", 400, ""},
      {"{\"target_dir\": \"  \"}", 400, "Target directory required\n"},
      {nlohmann::json{{"target_dir", path("nope")}}.dump(), 400,
       "Target directory is invalid: stat " + path("nope") + ": No such file or directory\n"},
      {nlohmann::json{{"target_dir", path("file")}}.dump(), 400,
       "Target directory is invalid: stat " + path("file") + ": Not a directory\n"},
      {nlohmann::json{{"target_dir", dir_}, {"paths", nlohmann::json::array()}}.dump(), 400, "Clipboard has no files to paste\n"},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/clipboard/paste", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
}

TEST_F(ClipboardRoutesTest, CopyNames) {
  for (const char* n : {"report.txt", "archive.tar.gz", "README", ".profile"}) WriteFile(path(n), n);
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {
      {"report.txt", "report copy.txt", "report copy 2.txt"},
      {"archive.tar.gz", "archive.tar copy.gz", "archive.tar copy 2.gz"},
      {"README", "README copy", "README copy 2"},
      {".profile", " copy.profile", " copy 2.profile"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paste(dir_, {path(c.name)}, false).body, pasteReply(nullptr, false, {path(c.first)}));
    EXPECT_EQ(paste(dir_, {path(c.name)}, false).body, pasteReply(nullptr, false, {path(c.second)}));
    EXPECT_EQ(ReadFile(path(c.second)), c.name);
  }
  // Nothing is there: the plain name.
  fs::create_directories(path("else"));
  EXPECT_EQ(paste(path("else"), {path("README")}, false).body, pasteReply(nullptr, false, {path("else/README")}));
}

TEST_F(ClipboardRoutesTest, ADanglingLinkAtTheDestinationKeepsItsName) {
  // A link is an entry of its own, dangling or not: it is neither written through nor replaced,
  // and the pasted item takes the next free copy name.
  fs::create_directories(path("t"));
  fs::create_directories(path("outside"));
  WriteFile(path("f.txt"), "f");
  fs::create_symlink(path("outside/f.txt"), path("t/f.txt"));
  fs::create_symlink(path("outside/g"), path("t/f copy 2.txt"));
  EXPECT_EQ(paste(path("t"), {path("f.txt")}, false).body, pasteReply(nullptr, false, {path("t/f copy.txt")}));
  EXPECT_EQ(paste(path("t"), {path("f.txt")}, true).body, pasteReply(nullptr, true, {path("t/f copy 3.txt")}));
  EXPECT_TRUE(fs::is_empty(path("outside")));
  EXPECT_TRUE(fs::is_symlink(path("t/f.txt")));
  EXPECT_TRUE(fs::is_symlink(path("t/f copy 2.txt")));
  EXPECT_EQ(ReadFile(path("t/f copy 3.txt")), "f");
  EXPECT_FALSE(fs::exists(path("f.txt")));
}

// "link/" on the clipboard is the link, not the folder it points to: a cut moves the link and
// leaves the folder's tree where it was.
TEST_F(ClipboardRoutesTest, ALinkWithATrailingSlashIsPastedAsTheLink) {
  fs::create_directories(path("real/sub"));
  WriteFile(path("real/sub/f.txt"), "f");
  fs::create_directories(path("from"));
  fs::create_directories(path("to"));
  fs::create_symlink(path("real"), path("from/link"));
  Reply r = paste(path("to"), {path("from/link") + "/"}, true);
  EXPECT_EQ(r.json()["success"], true) << r.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("from/link"))));
  ASSERT_TRUE(fs::is_symlink(path("to/link")));
  EXPECT_EQ(fs::read_symlink(path("to/link")), path("real"));
  EXPECT_EQ(ReadFile(path("real/sub/f.txt")), "f");
}

TEST_F(ClipboardRoutesTest, RecursiveCopyKeepsModesAndLinksAndSkipsSpecialFiles) {
  fs::create_directories(path("src/inner"));
  WriteFile(path("src/run.sh"), "#!/bin/sh\n", 0755);
  WriteFile(path("src/secret"), "s", 0600);
  WriteFile(path("src/inner/big"), std::string(3 << 20, 'b'), 0640);
  chmod(path("src/inner").c_str(), 02750);
  fs::create_directories(path("src/ro"));
  WriteFile(path("src/ro/f"), "f", 0444);
  chmod(path("src/ro").c_str(), 0555);  // filled although its bits forbid writing
  fs::create_symlink("../run.sh", path("src/inner/rel"));
  fs::create_symlink("/nowhere/at/all", path("src/dangling"));
  ASSERT_EQ(mkfifo(path("src/pipe").c_str(), 0644), 0);
  fs::create_directories(path("dst"));

  EXPECT_EQ(paste(path("dst"), {path("src")}, false).body, pasteReply(nullptr, false, {path("dst/src")}));
  EXPECT_EQ(ReadFile(path("dst/src/inner/big")), std::string(3 << 20, 'b'));
  EXPECT_EQ(modeOf(path("dst/src/run.sh")), 0755u);
  EXPECT_EQ(modeOf(path("dst/src/secret")), 0600u);
  EXPECT_EQ(modeOf(path("dst/src/inner/big")), 0640u);
  EXPECT_EQ(modeOf(path("dst/src/inner")), 02750u);
  EXPECT_EQ(modeOf(path("dst/src/ro")), 0555u);
  EXPECT_EQ(ReadFile(path("dst/src/ro/f")), "f");
  EXPECT_EQ(fs::read_symlink(path("dst/src/inner/rel")), "../run.sh");
  EXPECT_EQ(fs::read_symlink(path("dst/src/dangling")), "/nowhere/at/all");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("dst/src/pipe"))));

  // A top-level link is pasted as a link; a top-level pipe fails without blocking.
  EXPECT_EQ(paste(path("dst"), {path("src/dangling"), path("src/pipe")}, false).body,
            pasteReply({path("src/pipe")}, false, {path("dst/dangling")}));
  EXPECT_TRUE(fs::is_symlink(path("dst/dangling")));
  chmod(path("src/ro").c_str(), 0755);
  chmod(path("dst/src/ro").c_str(), 0755);
}

// A copy belongs to whoever pastes it. Made by root from another user's set-id program, it must
// keep neither set-id bit, or that user would run it as root; the same for a cut to another
// volume, which copies. A copy in another group keeps no set-group-ID. Root's own items, and the
// sticky bit, keep their bits.
TEST_F(ClipboardRoutesTest, ACopyOwnedByAnotherUserKeepsNoSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make items of another user";
  struct stat here {}, shm {};
  const bool otherVolume = stat(dir_.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
  std::unique_ptr<TempDir> shmDir;
  if (otherVolume) shmDir = std::make_unique<TempDir>("vz-setid", "/dev/shm");
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t want;
  } cases[] = {
      {"suid", false, 04755, nobody, nobody, 0755},
      {"sgid", false, 02755, nobody, nobody, 0755},
      {"both", false, 06755, nobody, nobody, 0755},
      {"own-suid-other-group", false, 06755, 0, nobody, 04755},
      {"own", false, 06755, 0, 0, 06755},
      {"sgid-folder", true, 02755, nobody, nobody, 0755},
      {"sticky-folder", true, 01755, nobody, nobody, 01755},
      {"own-folder", true, 06755, 0, 0, 06755},
  };
  fs::create_directories(path("src"));
  fs::create_directories(path("to"));
  for (bool cut : {false, true}) {
    if (cut && !otherVolume) continue;
    const std::string target = cut ? shmDir->path() : path("to");
    for (const auto& c : cases) {
      const std::string item = path("src/" + std::string(c.name));
      if (c.folder) {
        fs::create_directories(item);
        WriteFile(item + "/inner", "i");
      } else {
        WriteFile(item, "#!/bin/sh\n");
      }
      // The owner first: a change of owner clears the set-id bits.
      ASSERT_EQ(lchown(item.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(chmod(item.c_str(), c.mode), 0);
      Reply r = paste(target, {item}, cut);
      ASSERT_EQ(r.json()["success"], true) << c.name << " " << r.body;
      const std::string copy = target + "/" + c.name;
      struct stat st {};
      ASSERT_EQ(lstat(copy.c_str(), &st), 0) << copy;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.want) << c.name << (cut ? " (cut)" : " (copy)");
      fs::remove_all(copy);
      fs::remove_all(item);
    }
  }
}

TEST_F(ClipboardRoutesTest, AnItemThatDoesNotFitLeavesNothingBehind) {
  vztest::SmallVolume vol(path("small"), 256 << 10);
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  const std::string big(512 << 10, 'b');
  fs::create_directories(path("src/tree/deep"));
  WriteFile(path("src/tree/a"), "a");  // fits, and is taken away with the rest of its folder
  WriteFile(path("src/tree/deep/big"), big);
  WriteFile(path("src/big.bin"), big);
  fs::create_directories(path("src/ro"));
  WriteFile(path("src/ro/big"), big);
  chmod(path("src/ro").c_str(), 0555);  // its copy gets these bits, and still goes
  WriteFile(path("src/small"), "s");
  index({path("src/tree/"), path("src/big.bin")});
  const std::vector<std::string> sources = {path("src/tree"), path("src/big.bin"), path("src/ro"), path("src/small")};
  const nlohmann::json failed = {path("src/tree"), path("src/big.bin"), path("src/ro")};
  auto leftAtDestination = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vol.dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // A copy: each item that does not fit fails and leaves nothing; the one after them still lands.
  EXPECT_EQ(paste(vol.dir(), sources, false).body, pasteReply(failed, false, {vol.dir() + "/small"}));
  EXPECT_EQ(leftAtDestination(), std::vector<std::string>{"small"});
  // A move to another volume: the same, and every source stays where it was, whole.
  fs::remove(vol.dir() + "/small");
  EXPECT_EQ(paste(vol.dir(), {sources[0], sources[1], sources[2]}, true).body, pasteReply(failed, true, nullptr));
  EXPECT_TRUE(leftAtDestination().empty());
  EXPECT_EQ(ReadFile(path("src/tree/a")), "a");
  EXPECT_EQ(ReadFile(path("src/tree/deep/big")), big);
  EXPECT_EQ(ReadFile(path("src/big.bin")), big);
  EXPECT_EQ(ReadFile(path("src/ro/big")), big);
  EXPECT_TRUE(indexed(path("src/tree")));
  EXPECT_TRUE(indexed(path("src/big.bin")));
  chmod(path("src/ro").c_str(), 0755);
}

TEST_F(ClipboardRoutesTest, AFolderIsNeverPastedIntoItself) {
  fs::create_directories(path("a/b/c"));
  WriteFile(path("a/f"), "f");
  fs::create_symlink(path("a/b"), path("into-a"));
  for (bool cut : {false, true}) {
    for (const std::string& target : {path("a"), path("a/b/c"), path("into-a")}) {
      EXPECT_EQ(paste(target, {path("a")}, cut).body, pasteReply({path("a")}, cut, nullptr)) << target;
    }
  }
  // Nothing was written anywhere below the source.
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(path("a"))) all.push_back(e.path().string());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{path("a/b"), path("a/b/c"), path("a/f")}));
}

TEST_F(ClipboardRoutesTest, EachFailedItemSaysWhy) {
  // A 255-byte name: its copy's free name ("<name> copy") is longer than any name can be.
  const std::string longName(255, 'n');
  WriteFile(path(longName), "x");
  fs::create_directories(path("a/b"));
  fs::create_directories(path("to"));
  const struct {
    std::string target;
    std::vector<std::string> sources;
    bool cut;
    std::vector<std::string> reasons;
  } cases[] = {
      {dir_, {path(longName)}, false, {"File name too long"}},
      {path("a/b"), {path("a")}, true, {"a folder cannot be pasted into itself"}},
      {path("to"), {path("missing"), path("a") + std::string("\0", 1)}, false,
       {"No such file or directory", "the path holds a NUL byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reasons(c.target, c.sources, c.cut), c.reasons) << c.target;
  // A paste without failure has no "errors".
  EXPECT_EQ(nlohmann::json::parse(paste(path("to"), {path(longName)}, false).body).contains("errors"), false);
}

TEST_F(ClipboardRoutesTest, ASourceHoldingANulIsNeverCutShort) {
  // Read up to its NUL, this source would name the folder "a" and move it to "<target>/b".
  fs::create_directories(path("a"));
  WriteFile(path("a/f"), "f");
  fs::create_directories(path("t"));
  const std::string source = path("a") + std::string("\0/b", 3);
  for (bool cut : {false, true}) EXPECT_EQ(paste(path("t"), {source}, cut).body, pasteReply({source}, cut, nullptr));
  EXPECT_EQ(ReadFile(path("a/f")), "f");
  EXPECT_TRUE(fs::is_empty(path("t")));
  Reply r = paste(path("t") + std::string("\0", 1), {path("a")}, false);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(fs::is_empty(path("t")));
}

TEST_F(ClipboardRoutesTest, CutMovesClearsTheClipboardAndTheIndex) {
  fs::create_directories(path("d/sub"));
  WriteFile(path("d/sub/x"), "x");
  WriteFile(path("f.txt"), "f");
  fs::create_directories(path("to"));
  index({path("d/"), path("d/sub/"), path("d/sub/x"), path("f.txt")});

  // Cut into the folder that holds it, however that folder is spelled: the item stays as it is,
  // and the cut is done.
  fs::create_directory_symlink(dir_, path("here"));
  for (const std::string& target : {dir_, path("here"), path("to/..")}) {
    post("/api/clipboard/file", nlohmann::json{{"paths", {path("f.txt")}}, {"is_cut", true}});
    EXPECT_EQ(post("/api/clipboard/paste", nlohmann::json{{"target_dir", target}}).body,
              pasteReply(nullptr, true, {path("f.txt")})) << target;
    EXPECT_EQ(ReadFile(path("f.txt")), "f");
    EXPECT_TRUE(indexed(path("f.txt")));
    EXPECT_EQ(state(), "{\"count\":0,\"has_files\":false,\"is_cut\":false,\"paths\":[]}\n");
  }
  EXPECT_FALSE(fs::exists(path("f copy.txt")));
  fs::remove(path("here"));

  // A cut with one failed source keeps the clipboard; the list from the body still counts.
  post("/api/clipboard/file", nlohmann::json{{"paths", {"/kept"}}, {"is_cut", false}});
  EXPECT_EQ(paste(path("to"), {path("d"), "", path("missing")}, true).body,
            pasteReply({path("missing")}, true, {path("to/d")}));
  EXPECT_EQ(ReadFile(path("to/d/sub/x")), "x");
  for (const char* p : {"d", "d/sub", "d/sub/x"}) EXPECT_FALSE(indexed(path(p))) << p;
  EXPECT_EQ(state(), "{\"count\":1,\"has_files\":true,\"is_cut\":false,\"paths\":[\"/kept\"]}\n");
  // A cut without failure clears it even when the list came in the body.
  EXPECT_EQ(paste(dir_, {path("to/d")}, true).body, pasteReply(nullptr, true, {path("d")}));
  EXPECT_EQ(state(), "{\"count\":0,\"has_files\":false,\"is_cut\":false,\"paths\":[]}\n");

  // Only empty sources: nothing pasted, nothing failed.
  EXPECT_EQ(paste(dir_, {"", ""}, false).body, pasteReply(nullptr, false, nullptr));
  // A copy paste leaves the clipboard as it was, so it can be pasted again.
  post("/api/clipboard/file", nlohmann::json{{"paths", {path("d")}}});
  EXPECT_EQ(post("/api/clipboard/paste", nlohmann::json{{"target_dir", path("to")}}).body,
            pasteReply(nullptr, false, {path("to/d")}));
  EXPECT_EQ(post("/api/clipboard/paste", nlohmann::json{{"target_dir", path("to")}}).body,
            pasteReply(nullptr, false, {path("to/d copy")}));
  EXPECT_NE(state().find("\"count\":1"), std::string::npos);
}

TEST_F(ClipboardRoutesTest, MoveToAnotherVolumeCopiesThenRemovesAndNeverLosesTheSource) {
  struct stat here {}, shm {};
  if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir otherDir("vz-paste", "/dev/shm");
  const std::string other = otherDir.path();

  fs::create_directories(path("m/sub"));
  WriteFile(path("m/sub/x"), "x", 0600);
  index({path("m/"), path("m/sub/x")});
  EXPECT_EQ(paste(other, {path("m")}, true).body, pasteReply(nullptr, true, {other + "/m"}));
  EXPECT_FALSE(fs::exists(path("m")));
  EXPECT_EQ(ReadFile(other + "/m/sub/x"), "x");
  EXPECT_EQ(modeOf(other + "/m/sub/x"), 0600u);
  EXPECT_FALSE(indexed(path("m")));
  EXPECT_FALSE(indexed(path("m/sub/x")));

  // A folder holding a pipe cannot be moved whole: the source stays, its copy is taken away.
  fs::create_directories(path("p"));
  WriteFile(path("p/keep"), "k");
  ASSERT_EQ(mkfifo(path("p/pipe").c_str(), 0644), 0);
  index({path("p/"), path("p/keep")});
  EXPECT_EQ(paste(other, {path("p")}, true).body, pasteReply({path("p")}, true, nullptr));
  EXPECT_FALSE(fs::exists(other + "/p"));
  EXPECT_EQ(ReadFile(path("p/keep")), "k");
  EXPECT_TRUE(fs::is_fifo(path("p/pipe")));
  EXPECT_TRUE(indexed(path("p/keep")));

  // A socket cannot be copied at all: the move fails and the socket stays.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = path("sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(paste(other, {sock}, true).body, pasteReply({sock}, true, nullptr));
  EXPECT_TRUE(fs::is_socket(sock));
  close(s);

  // A source that cannot be removed after its copy: the move failed and says so, the whole copy
  // stays (nothing is lost), and what is left of the source stays in the index.
  fs::create_directories(path("imm/keep"));
  WriteFile(path("imm/keep/lock.txt"), "l");
  index({path("imm/"), path("imm/keep/"), path("imm/keep/lock.txt")});
  if (Immutable lock(path("imm/keep/lock.txt")); lock.ok()) {
    EXPECT_EQ(paste(other, {path("imm")}, true).body, pasteReply({path("imm")}, true, nullptr));
    EXPECT_EQ(ReadFile(other + "/imm/keep/lock.txt"), "l");
    EXPECT_TRUE(fs::exists(path("imm/keep/lock.txt")));
    EXPECT_TRUE(indexed(path("imm/keep/lock.txt")));
  }
}

}  // namespace
}  // namespace vztest
