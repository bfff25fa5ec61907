// Volumes and folder listing.
#include <sys/statvfs.h>

#include "support/routes_harness.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

using VolumeRoutesTest = RoutesTest;

// Returns the keys in stored order; with ordered_json that is the order the reply wrote them, so
// the comparisons check order as well as names.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(VolumeRoutesTest, BrowseListsFoldersFirstWithTheirFigures) {
  fs::create_directories(path("list/a"));
  fs::create_directories(path("list/Z"));
  fs::create_directories(path("list/Tool.app"));
  fs::create_directories(path("list/.hidden-dir"));
  WriteFile(path("list/b"), "bb");
  WriteFile(path("list/B.txt"), "x");
  WriteFile(path("list/archive.tar.GZ"), "x");
  WriteFile(path("list/ends."), "x");
  WriteFile(path("list/.profile"), "x");
  // Mode 04755 makes a set-user-id file, shown as u at the front of its permission string.
  WriteFile(path("list/suid"), "x", 04755);
  fs::create_symlink(path("list/a"), path("list/link"));
  ASSERT_EQ(mkfifo(path("list/pipe").c_str(), 0644), 0);
  // 01777 sets the sticky bit on Z, shown as the t after d.
  chmod(path("list/Z").c_str(), 01777);
  chmod(path("list/a").c_str(), 0755);

  // The path gets cleaned: a/.. and the doubled slash resolve to list, and parent is the folder
  // above it.
  Reply r = get("/api/browse?path=" + httplib::detail::encode_query_param(path("list/a/..//")));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"items", "parent", "path", "success", "total_items"}));
  EXPECT_EQ(j["path"], path("list"));
  EXPECT_EQ(j["parent"], dir_);
  // Folders come first, then everything else, and each group ignores case (a before Z, b before
  // B.txt). Tool.app is a real folder but is listed as a file with ext app, and the link to a
  // folder is not a folder either, shown with L. The ext is the lower-cased last suffix, and it is
  // empty after a trailing dot.
  struct Want {
    const char* name;
    bool isDir;
    const char* ext;
    const char* perms;
  } want[] = {
      {"a", true, "", "drwxr-xr-x"},
      {"Z", true, "", "dtrwxrwxrwx"},
      {"archive.tar.GZ", false, "gz", "-rw-r--r--"},
      {"b", false, "", "-rw-r--r--"},
      {"B.txt", false, "txt", "-rw-r--r--"},
      {"ends.", false, "", "-rw-r--r--"},
      {"link", false, "", "Lrwxrwxrwx"},
      {"pipe", false, "", "prw-r--r--"},
      {"suid", false, "", "urwxr-xr-x"},
      {"Tool.app", false, "app", "drwxr-xr-x"},
  };
  ASSERT_EQ(j["items"].size(), std::size(want));
  EXPECT_EQ(j["total_items"], std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& item = j["items"][i];
    EXPECT_EQ(item["name"], want[i].name) << i;
    EXPECT_EQ(item["path"], path("list/") + want[i].name);
    EXPECT_EQ(item["is_dir"], want[i].isDir) << want[i].name;
    EXPECT_EQ(item["ext"], want[i].ext) << want[i].name;
    EXPECT_EQ(item["permissions"], want[i].perms) << want[i].name;
  }
  EXPECT_EQ(keys(j["items"][0]), (std::vector<std::string>{"name", "path", "ext", "is_dir", "size", "modified_at",
                                                           "created_at", "permissions"}));
  // Index 3 is b, which holds two bytes.
  EXPECT_EQ(j["items"][3]["size"], 2);
  // The link's own size and times.
  struct stat lst {};
  lstat(path("list/link").c_str(), &lst);
  // Index 6 is the link; its size and modified time come from lstat, not from the folder it leads
  // to.
  EXPECT_EQ(j["items"][6]["size"], lst.st_size);
  EXPECT_EQ(j["items"][6]["modified_at"], lst.st_mtim.tv_sec);
  EXPECT_GE(j["items"][6]["created_at"].get<int64_t>(), 0);

  // Hidden entries only with show_hidden exactly "1".
  EXPECT_EQ(get("/api/browse?show_hidden=true&path=" + path("list")).json()["total_items"], std::size(want));
  auto shown = get("/api/browse?show_hidden=1&path=" + path("list")).json();
  EXPECT_EQ(shown["total_items"], std::size(want) + 2);
  // With hidden entries shown, .hidden-dir leads the folders and .profile the files, at index 3
  // after three folders; a leading dot counts as the start of the extension, giving ext profile.
  EXPECT_EQ(shown["items"][0]["name"], ".hidden-dir");
  EXPECT_EQ(shown["items"][3]["name"], ".profile");
  EXPECT_EQ(shown["items"][3]["ext"], "profile");
}

TEST_F(VolumeRoutesTest, BrowseEdgeCases) {
  fs::create_directories(path("empty"));
  WriteFile(path("file"), "x");
  fs::create_directories(path("only"));
  WriteFile(path("only/.dot"), "x");
  // An empty folder gives items null rather than an empty array, with total_items 0.
  EXPECT_EQ(get("/api/browse?path=" + path("empty")).body,
            "{\"items\":null,\"parent\":\"" + dir_ + "\",\"path\":\"" + path("empty") + "\",\"success\":true,\"total_items\":0}\n");
  // A folder holding only hidden entries also lists as null when they are not shown.
  EXPECT_EQ(get("/api/browse?path=" + path("only")).json()["items"], nullptr);
  // A link to a folder lists the folder it leads to.
  fs::create_directory_symlink(path("only"), path("via"));
  // Entries keep the link's path, via/.dot, not the path of the folder it leads to.
  auto via = get("/api/browse?show_hidden=1&path=" + path("via")).json();
  EXPECT_EQ(via["total_items"], 1);
  EXPECT_EQ(via["items"][0]["path"], path("via/.dot"));
  // A folder whose listing takes many reads of the system's listing is listed whole.
  fs::create_directories(path("many"));
  // 3000 names of 65 characters each; their equal-length numeric prefixes sort in number order, so
  // the first and last are 10000 and 12999 plus the padding.
  const std::string pad(60, 'n');
  for (int i = 0; i < 3000; ++i) WriteFile(path("many/" + std::to_string(10000 + i) + pad), "");
  auto many = get("/api/browse?path=" + path("many")).json();
  ASSERT_EQ(many["total_items"], 3000);
  EXPECT_EQ(many["items"][0]["name"], "10000" + pad);
  EXPECT_EQ(many["items"][2999]["name"], "12999" + pad);

  // No path and an empty path both mean /, whose parent is empty; ~ alone expands to the home
  // folder.
  auto root = get("/api/browse").json();
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["parent"], "");
  EXPECT_EQ(get("/api/browse?path=").json()["path"], "/");
  EXPECT_EQ(get("/api/browse?path=~").json()["path"], Home());

  Reply missing = get("/api/browse?path=" + path("nope"));
  EXPECT_EQ(missing.status, 400);
  // The stat error is passed on with the system's message and status 400.
  EXPECT_EQ(missing.body, "Invalid directory: stat " + path("nope") + ": No such file or directory\n");
  Reply notDir = get("/api/browse?path=" + path("file"));
  EXPECT_EQ(notDir.status, 400);
  // Any path that is not a folder gets the same prefix, and error replies still carry the CORS
  // header.
  EXPECT_EQ(notDir.body.rfind("Invalid directory: ", 0), 0u);
  EXPECT_EQ(notDir.header("Access-Control-Allow-Origin"), "*");
  // Cut at its NUL, this path would list the folder before it.
  Reply nul = get("/api/browse?path=" + dir_ + "%00/x");
  EXPECT_EQ(nul.status, 400);
  // The reply echoes the path with its NUL byte, followed by the system's Invalid argument
  // message.
  EXPECT_EQ(nul.body, "Invalid directory: stat " + dir_ + std::string("\0", 1) + "/x: Invalid argument\n");
}

TEST_F(VolumeRoutesTest, DisksListsTheStartUpVolumeFirst) {
  Reply r = get("/api/disks");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"disks", "success"}));
  ASSERT_TRUE(j["disks"].is_array());
  const auto& root = j["disks"][0];
  // The keys of each disk in written order; the start-up volume's icon is checked below.
  EXPECT_EQ(keys(root), (std::vector<std::string>{"name", "mount_point", "total_bytes", "free_bytes", "used_bytes",
                                                  "used_percent", "is_root", "icon"}));
  EXPECT_EQ(root["mount_point"], "/");
  EXPECT_EQ(root["is_root"], true);
  EXPECT_EQ(root["icon"], "\U0001F4BE");
  EXPECT_FALSE(root["name"].get<std::string>().empty());
  // For every disk, used plus free equals total, and used_percent is the floor of used*100/total,
  // or 0 when total is 0: 333 used of 1000 gives 33.
  for (const auto& d : j["disks"]) {
    uint64_t total = d["total_bytes"], free = d["free_bytes"], used = d["used_bytes"];
    EXPECT_EQ(used + free, total) << d.dump();
    EXPECT_EQ(d["used_percent"], total == 0 ? 0 : used * 100 / total) << d.dump();
    // Only the first entry is the root; each other entry has is_root false and a different mount
    // point.
    if (&d != &root) {
      EXPECT_EQ(d["is_root"], false);
      EXPECT_NE(d["mount_point"], "/");
    }
  }
  struct statvfs sv {};
  ASSERT_EQ(statvfs("/", &sv), 0);
  // The root's total matches statvfs: f_blocks fragments of f_frsize bytes each.
  EXPECT_EQ(root["total_bytes"], static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize);
}

}  // namespace
}  // namespace vztest
