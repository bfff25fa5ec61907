// Rename (with index re-keying) and new folder (with the free-name search).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "base/paths.h"
#include "support/routes_harness.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

class RenameRoutesTest : public RoutesTest {
 protected:
  Reply rename(const std::string& oldPath, const std::string& newName) {
    return post("/api/rename", nlohmann::json{{"old_path", oldPath}, {"new_name", newName}});
  }
  Reply mkdir(const std::string& target, const std::string& name) {
    return post("/api/mkdir", nlohmann::json{{"target_dir", target}, {"name", name}});
  }
};

TEST_F(RenameRoutesTest, RenameRefusals) {
  WriteFile(path("a.txt"), "a");
  WriteFile(path("b.txt"), "b");
  EXPECT_EQ(get("/api/rename").status, 405);
  EXPECT_EQ(get("/api/rename").body, "Method not allowed\n");
  EXPECT_EQ(post("/api/rename", std::string("{")).status, 400);
  EXPECT_EQ(post("/api/rename", std::string("{\"old_path\": 1}")).status, 400);
  // Text after the request object makes the body unreadable as a whole: nothing is renamed.
  const std::string trailing = nlohmann::json{{"old_path", path("a.txt")}, {"new_name", "c.txt"}}.dump() + " x";
  EXPECT_EQ(post("/api/rename", trailing).status, 400);
  EXPECT_TRUE(std::filesystem::exists(path("a.txt")));

  struct Case {
    std::string oldPath, newName;
    int status;
    std::string body;
  } cases[] = {
      {"", "x", 400, "Invalid source path\n"},
      {" \t ", "x", 400, "Invalid source path\n"},
      {" / ", "x", 400, "Invalid source path\n"},
      {path("a.txt"), "  ", 400, "Invalid target filename (must not contain / or :)\n"},
      {path("a.txt"), "x/y", 400, "Invalid target filename (must not contain / or :)\n"},
      {path("a.txt"), "x:y", 400, "Invalid target filename (must not contain / or :)\n"},
      {path("nope"), "x", 404, "Source file not found: stat " + path("nope") + ": No such file or directory\n"},
      {path("a.txt"), "b.txt", 409, "A file or folder named 'b.txt' already exists in this location\n"},
      {path("a.txt"), " b.txt ", 409, "A file or folder named 'b.txt' already exists in this location\n"},
      {path("a.txt"), ".", 409, "A file or folder named '.' already exists in this location\n"},
      {path("a.txt"), "..", 409, "A file or folder named '..' already exists in this location\n"},
      // A NUL would cut the path short at the system: it names no item.
      {path("a.txt") + std::string("\0x", 2), "c.txt", 404,
       "Source file not found: stat " + path("a.txt") + std::string("\0x", 2) + ": Invalid argument\n"},
      {path("a.txt"), std::string("c.txt\0", 6), 500,
       "Failed to rename: rename " + path("a.txt") + " " + path("c.txt") + std::string("\0", 1) + ": Invalid argument\n"},
  };
  for (const auto& c : cases) {
    Reply r = rename(c.oldPath, c.newName);
    EXPECT_EQ(r.status, c.status) << c.oldPath << " -> " << c.newName;
    EXPECT_EQ(r.body, c.body) << c.oldPath << " -> " << c.newName;
  }
  EXPECT_EQ(ReadFile(path("a.txt")), "a");
  EXPECT_EQ(ReadFile(path("b.txt")), "b");
}

TEST_F(RenameRoutesTest, RenameMovesTheItemAndReKeysTheIndex) {
  fs::create_directories(path("old/sub"));
  WriteFile(path("old/sub/f.txt"), "f");
  index({path("old/"), path("old/sub/"), path("old/sub/f.txt"), path("older")});

  Reply r = rename("  " + path("old") + " ", " new ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nlohmann::json({{"new_name", "new"}, {"new_path", path("new")}, {"old_path", path("old")}, {"success", true}})
                        .dump() + "\n");
  EXPECT_EQ(ReadFile(path("new/sub/f.txt")), "f");
  EXPECT_FALSE(fs::exists(path("old")));
  for (const char* p : {"new", "new/sub", "new/sub/f.txt", "older"}) EXPECT_TRUE(indexed(path(p))) << p;
  for (const char* p : {"old", "old/sub", "old/sub/f.txt"}) EXPECT_FALSE(indexed(path(p))) << p;

  // The same name: success, nothing touched.
  r = rename(path("new"), "new");
  EXPECT_EQ(r.json()["new_path"], path("new"));
  EXPECT_TRUE(indexed(path("new/sub/f.txt")));

  // A link to a folder is renamed as a link but re-keyed as a folder (the status follows it).
  fs::create_symlink(path("new"), path("ln"));
  index({path("ln"), path("ln/sub/f.txt")});
  EXPECT_EQ(rename(path("ln"), "ln2").status, 200);
  EXPECT_TRUE(fs::is_symlink(path("ln2")));
  EXPECT_TRUE(indexed(path("ln2/sub/f.txt")));
  EXPECT_FALSE(indexed(path("ln/sub/f.txt")));
}

TEST_F(RenameRoutesTest, RenameFailureLeavesDiskAndIndexAlone) {
  fs::create_directories(path("d"));
  WriteFile(path("d/x"), "x");
  index({path("d/x")});
  int fd = open(path("d").c_str(), O_RDONLY);
  int flags = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  int on = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &on) != 0) {
    close(fd);
    GTEST_SKIP() << "no immutable flag here";
  }
  Reply r = rename(path("d/x"), "y");
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to rename: rename " + path("d/x") + " " + path("d/y") + ": Operation not permitted\n");
  EXPECT_TRUE(indexed(path("d/x")));
}

// A link is an item of its own, whether or not its target exists: it is renamed as a link, and
// its name is taken for a new folder.
TEST_F(RenameRoutesTest, DanglingLinksAreItemsOfTheirOwn) {
  fs::create_symlink(path("gone"), path("dangling"));
  Reply r = rename(path("dangling"), "renamed");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::is_symlink(path("dangling")));
  ASSERT_TRUE(fs::is_symlink(path("renamed")));
  EXPECT_EQ(fs::read_symlink(path("renamed")), path("gone"));

  fs::create_symlink(path("gone"), path("untitled folder"));
  Reply m = mkdir(dir_, "");
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json()["path"], path("untitled folder 2"));
  EXPECT_TRUE(fs::is_symlink(path("untitled folder")));
  EXPECT_TRUE(fs::is_directory(path("untitled folder 2")));
}

// Written with ".." after a link, an old path leads the system into the link's target's parent,
// while its text names another folder. The item is renamed only within the folder the system
// reaches it in, and only when that is the folder the text names; otherwise the rename is
// refused. It is never moved from one folder to another.
TEST_F(RenameRoutesTest, RenameThroughDotDotAfterALinkNeverMovesTheItemElsewhere) {
  fs::create_directories(path("here/real"));
  fs::create_directories(path("elsewhere/sub"));
  WriteFile(path("elsewhere/x.txt"), "E");
  WriteFile(path("elsewhere/sub/y.txt"), "Y");
  fs::create_directory_symlink(path("elsewhere/sub"), path("here/link"));
  struct Case {
    std::string oldPath;
    bool hereHasX;  // here/x.txt exists too
    int status;
    std::string renamed;  // where the renamed item must be, "" when nothing may move
    std::string text;     // and what it holds
  } cases[] = {
      {path("here/link/../x.txt"), false, 400, "", ""},
      {path("here/link/../x.txt"), true, 400, "", ""},
      {path("here/real/../x.txt"), true, 200, path("here/renamed.txt"), "H"},
      {path("here/link/y.txt"), false, 200, path("elsewhere/sub/renamed.txt"), "Y"},
  };
  for (const auto& c : cases) {
    if (c.hereHasX) WriteFile(path("here/x.txt"), "H");
    Reply r = rename(c.oldPath, "renamed.txt");
    EXPECT_EQ(r.status, c.status) << c.oldPath << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Invalid source path\n");
    }
    std::vector<std::string> found;
    for (const char* p : {"here/renamed.txt", "elsewhere/renamed.txt", "elsewhere/sub/renamed.txt"})
      if (fs::exists(path(p))) found.push_back(path(p));
    EXPECT_EQ(found, c.renamed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.renamed}) << c.oldPath;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["new_path"], base::JoinPath(base::DirName(c.oldPath), "renamed.txt")) << c.oldPath;
      EXPECT_EQ(ReadFile(c.renamed), c.text) << c.oldPath;
      fs::remove(c.renamed);
    }
    EXPECT_EQ(ReadFile(path("elsewhere/x.txt")), "E") << c.oldPath;
    fs::remove(path("here/x.txt"));
  }
}

TEST_F(RenameRoutesTest, MkdirChoosesAFreeName) {
  EXPECT_EQ(get("/api/mkdir").status, 405);
  EXPECT_EQ(post("/api/mkdir", std::string("")).status, 400);
  struct Refusal {
    std::string target, name;
    int status;
    std::string body;
  } refusals[] = {
      {"  ", "x", 400, "Target directory required\n"},
      {dir_, "a/b", 400, "Folder name cannot contain '/' or ':'\n"},
      {dir_, "a:b", 400, "Folder name cannot contain '/' or ':'\n"},
      {path("missing"), "x", 500, "Failed to create folder: mkdir " + path("missing/x") + ": No such file or directory\n"},
  };
  for (const auto& c : refusals) {
    Reply r = mkdir(c.target, c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }

  struct Case {
    std::string target, name, created;
  } cases[] = {
      {dir_, " ", "untitled folder"},
      {dir_, "", "untitled folder 2"},
      {dir_ + "/./", "untitled folder", "untitled folder 3"},
      {dir_, " Photos ", "Photos"},
      {dir_, "Photos", "Photos 2"},
      {dir_, ".", ". 2"},  // "." names the target itself, which exists
  };
  for (const auto& c : cases) {
    Reply r = mkdir(c.target, c.name);
    EXPECT_EQ(r.body, nlohmann::json({{"name", c.created}, {"path", path(c.created)}, {"success", true}}).dump() + "\n");
    EXPECT_TRUE(fs::is_directory(path(c.created))) << c.created;
  }
  EXPECT_EQ(fs::status(path("Photos")).permissions() & fs::perms::all, fs::perms(0755 & ~[] {
              mode_t m = umask(0);
              umask(m);
              return m;
            }()));

  // Below the home folder by "~".
  Reply home = mkdir("~/", "Docs");
  EXPECT_EQ(home.json()["path"], Home() + "/Docs");
  EXPECT_TRUE(fs::is_directory(Home() + "/Docs"));
  fs::remove(Home() + "/Docs");

  // A taken name at the length limit: the numbered candidate is too long, and that ends it.
  std::string longName(255, 'n');
  ASSERT_EQ(mkdir(dir_, longName).status, 200);
  Reply r = mkdir(dir_, longName);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to create folder: mkdir " + path(longName + " 2") + ": File name too long\n");
}

}  // namespace
}  // namespace vztest
