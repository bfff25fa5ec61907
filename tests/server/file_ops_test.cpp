/*
 * Tests the path helpers behind the server's file routes: mapping an app path between
 * `/Applications` and its `/System/Volumes/Data` twin, recognising paths that resolve to nothing
 * or to `/`, picking a free "copy" name for a paste, and removing a tree. Each test stands alone.
 * The two that touch disk work inside a fresh `vztest::TempDir`.
 */
#include "server/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"


namespace server {
namespace {

TEST(FileOpsTest, DataVolumeTwin) {
  // Only paths starting with exactly "/Applications/" or "/System/Volumes/Data/Applications/" get
  // a twin, which is the same path with the other prefix. A bare folder name without its slash,
  // another letter case or a doubled leading slash gets "".
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Tool.app", "/System/Volumes/Data/Applications/Tool.app"},
      {"/Applications/Tool.app/Contents", "/System/Volumes/Data/Applications/Tool.app/Contents"},
      {"/System/Volumes/Data/Applications/Tool.app", "/Applications/Tool.app"},
      {"/Applications", ""},
      {"/Applications/", "/System/Volumes/Data/Applications/"},
      {"/System/Volumes/Data/Applications", ""},
      {"/applications/Tool.app", ""},
      {"//Applications/Tool.app", ""},
      {"/usr/share/applications/x.desktop", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dataVolumeTwin(in), out) << in;
}

TEST(FileOpsTest, EmptyOrRootPath) {
  std::string cwd = std::filesystem::current_path().string();
  std::string climb;
  // `climb` holds one "../" per slash in the working folder, so "/home/u" gives "../../", which
  // leads from there up to "/". A relative path is judged by where it resolves.
  for (char c : cwd)
    if (c == '/') climb += "../";
  // "." counts as the root only when the tests run from "/" itself. "/tmp/..x" has a name that
  // merely starts with dots.
  const std::pair<std::string, bool> cases[] = {
      {"", true},    {"/", true},          {"//", true},       {"/..", true},   {"/./", true},
      {climb, true}, {climb + "..", true}, {"/tmp", false},    {".", cwd == "/"}, {"/tmp/..x", false},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(emptyOrRootPath(in), out) << in;
}

TEST(FileOpsTest, UniquePastePath) {
  vztest::TempDir tmp("vz-fileops");
  const std::string dir = tmp.path();
  // The first copy puts " copy" before the extension.
  EXPECT_EQ(getUniquePastePath(dir, "a.txt"), dir + "/a copy.txt");
  std::filesystem::create_directory(dir + "/a copy.txt");
  std::filesystem::create_directory(dir + "/a copy 2.txt");
  // Folders block a name as files do: with "a copy.txt" and "a copy 2.txt" taken, the count goes
  // on to 3.
  EXPECT_EQ(getUniquePastePath(dir, "a.txt"), dir + "/a copy 3.txt");
  // A trailing slash on the folder is not doubled, and a name ending in "." keeps its empty
  // extension after " copy".
  EXPECT_EQ(getUniquePastePath(dir + "/", "x."), dir + "/x copy.");
}

TEST(FileOpsTest, RemoveAllRefusesDotNamesAndNulPaths) {
  vztest::TempDir tmp("vz-fileops");
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/a/b");
  std::ofstream(dir + "/a/b/f") << "f";
  std::ofstream(dir + "/keep") << "k";
  // Each of these would empty a folder it cannot remove (or another item than the one named).
  for (std::string p : {dir + "/a/b/..", dir + "/a/b/../", dir + "/a/.", dir + "/a/./", dir + std::string("\0/a", 3)}) {
    // Every case ends in "." or "..", with or without a slash, or holds a NUL; each is refused and
    // leaves both files in place.
    EXPECT_FALSE(removeAll(p).ok()) << p;
    EXPECT_TRUE(std::filesystem::exists(dir + "/a/b/f")) << p;
    EXPECT_TRUE(std::filesystem::exists(dir + "/keep")) << p;
  }
  EXPECT_TRUE(removeAll(dir + "/a/b/").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/b"));
  // Removing a path that does not exist counts as success.
  EXPECT_TRUE(removeAll(dir + "/missing").ok());
}

}  // namespace
}  // namespace server
