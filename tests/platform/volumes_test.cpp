/*
 * Tests mount-table parsing and volume selection: base::ParseMountInfo turns mountinfo text into
 * entries, VolumeMountPoints picks the volume mount points from them, RootVolumeName maps the root
 * mount's source to a name through a folder of label links, and StatVolume reports byte totals for
 * a path.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"


namespace platform {
namespace {

namespace fs = std::filesystem;

// Fields before " - " are id, parent, device, root, mount point and options, and after it come
// type and source; \040 and \134 are octal escapes for a space and a backslash.
constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,relatime shared:5 - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 SRC rw\n"
    "40 28 8:17 / /media/u/USB\\040Stick rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
    "41 28 8:18 / /run/media/u/My\\134Backup rw - ext4 /dev/sdb2 rw\n"
    "42 28 8:19 / /mnt/data rw - xfs /dev/sdc1 rw\n"
    "43 28 8:19 / /mnt/data rw - xfs /dev/sdc1 rw\n"         // mounted twice: listed once
    "44 28 0:50 / /mnt/auto rw - autofs systemd-1 rw\n"      // pseudo file system
    "45 28 0:51 / /mnt rw - tmpfs tmpfs rw\n"                // the folder itself is not below it
    "46 28 8:20 / /mediax/no rw - ext4 /dev/sdd1 rw\n"
    "47 28 8:21 / /home rw - ext4 /dev/sde1 rw\n"
    "garbage line without separator\n"
    "48 28 8:22 / /media/.hidden rw - ext4 /dev/sdf1 rw";  // no final newline

TEST(VolumesTest, MountInfoParsingAndVolumeSelection) {
  auto mounts = base::ParseMountInfo(kMountInfo);
  // Twelve lines, less the garbage one, leave 11 entries.
  ASSERT_EQ(mounts.size(), 11u);
  EXPECT_EQ(mounts[2].mountPoint, "/media/u/USB Stick");
  EXPECT_EQ(mounts[2].fsType, "vfat");
  EXPECT_EQ(mounts[2].source, "/dev/sdb1");
  // Two mounts of one device at one point stay two mounts.
  EXPECT_EQ(mounts[4].id, 42);
  EXPECT_EQ(mounts[5].id, 43);
  EXPECT_EQ(mounts[3].mountPoint, "/run/media/u/My\\Backup");
  // Expected: the mounts below /media, /run/media or /mnt, sorted, with the twice-mounted
  // /mnt/data once; /mediax/no, /mnt itself, the autofs mount, /, /proc and /home are left out.
  EXPECT_EQ(VolumeMountPoints(mounts),
            (std::vector<std::string>{"/media/.hidden", "/media/u/USB Stick", "/mnt/data", "/run/media/u/My\\Backup"}));
  EXPECT_TRUE(base::IsPseudoFileSystem("sysfs"));
  EXPECT_FALSE(base::IsPseudoFileSystem("ext4"));
}

TEST(VolumesTest, RootVolumeNameComesFromTheLabelOfTheRootSource) {
  vztest::TempDir tmp("vz-labels");
  const std::string dir = tmp.path();
  std::ofstream(dir + "/rootdev") << "";
  std::ofstream(dir + "/otherdev") << "";
  fs::create_directories(dir + "/by-label");
  fs::create_symlink(dir + "/otherdev", dir + "/by-label/Other");
  // The link name carries the \x20 escape used for label links, which must come back as a space.
  fs::create_symlink(dir + "/rootdev", dir + "/by-label/My\\x20Disk");

  std::string text = kMountInfo;
  // Pointing the root mount's source at rootdev lets the My Disk link resolve to it.
  text.replace(text.find("SRC"), 3, dir + "/rootdev");
  auto mounts = base::ParseMountInfo(text);
  EXPECT_EQ(RootVolumeName(mounts, dir + "/by-label"), "My Disk");
  fs::remove(dir + "/by-label/My\\x20Disk");
  // With that link gone, no label points at the root source, so the name is empty.
  EXPECT_EQ(RootVolumeName(mounts, dir + "/by-label"), "");
  EXPECT_EQ(RootVolumeName(mounts, dir + "/no-such-folder"), "");

  auto figures = StatVolume("/");
  ASSERT_TRUE(figures.ok());
  EXPECT_GE(figures.value.totalBytes, figures.value.freeBytes);
  EXPECT_FALSE(StatVolume("/no/such/place").ok());
}

}  // namespace
}  // namespace platform
