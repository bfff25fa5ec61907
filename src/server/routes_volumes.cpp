// Volumes and folder listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/fd.h"
#include "base/home.h"
#include "base/mounts.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/store/record.h"
#include "platform/volumes.h"
#include "server/file_ops.h"
#include "server/reply.h"
#include "server/routes_volumes.h"

namespace server {

namespace {

// Name given to the start-up volume when no name can be found for it from the mount table.
constexpr const char* kRootVolumeFallbackName = "File System";
constexpr const char* kIconRoot = "\U0001F4BE";          // floppy disk
constexpr const char* kIconVolume = "\U0001F4BD";        // minidisc
constexpr const char* kIconBackup = "\u23F1\uFE0F";      // stopwatch, emoji presentation

// One volume of "/api/disks"; keys in this order.
struct DiskInfo {
  std::string Name;
  std::string MountPoint;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
  int64_t UsedPercent = 0;
  bool IsRoot = false;
  std::string Icon;

  // The sorted reply map holds these records, but ordered_json keeps this declared key order
  // inside each one.
  nlohmann::ordered_json ToJSON() const {
    return {{"name", Name},           {"mount_point", MountPoint}, {"total_bytes", TotalBytes},
            {"free_bytes", FreeBytes}, {"used_bytes", UsedBytes},   {"used_percent", UsedPercent},
            {"is_root", IsRoot},       {"icon", Icon}};
  }
};

// One entry of "/api/browse"; keys in this order.
struct BrowseItem {
  std::string Name;
  std::string Path;
  std::string Ext;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModifiedAt = 0;
  int64_t CreatedAt = 0;
  std::string Permissions;

  nlohmann::ordered_json ToJSON() const {
    return {{"name", Name},   {"path", Path},       {"ext", Ext},
            {"is_dir", IsDir}, {"size", Size},       {"modified_at", ModifiedAt},
            {"created_at", CreatedAt}, {"permissions", Permissions}};
  }
  // Used only to order the listing; ToJSON leaves it out, so clients never see it.
  std::string sortKey;  // the name lower-cased
};

// Used bytes are total minus free, and the percentage is truncated: 1000 total and 250 free give
// 750 used and 75 percent. A zero total yields 0 instead of dividing by zero.
DiskInfo diskInfo(std::string name, std::string mountPoint, const platform::VolumeFigures& f, bool isRoot,
                  std::string icon) {
  DiskInfo d{std::move(name), std::move(mountPoint)};
  d.TotalBytes = f.totalBytes;
  d.FreeBytes = f.freeBytes;
  d.UsedBytes = f.totalBytes - f.freeBytes;
  d.UsedPercent = f.totalBytes == 0 ? 0 : static_cast<int64_t>(d.UsedBytes * 100 / f.totalBytes);
  d.IsRoot = isRoot;
  d.Icon = std::move(icon);
  return d;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  // Any failure gives an empty string, which never equals "/", so a mount point that cannot be
  // resolved is not taken for an alias of the start-up volume.
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

// Kind and flag letters, then the nine permission characters: "drwxr-xr-x", "Lrwxrwxrwx",
// "Dcrw-rw-rw-", "urwxr-xr-x", "-rw-r--r--".
std::string permissionText(mode_t mode) {
  // Letters build up, so one mode may yield several: a character device gets both 'D' and 'c', and
  // a setuid program gets 'u' with no kind letter, as in "urwxr-xr-x".
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  if (S_ISLNK(mode)) s += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) s += 'D';
  if (S_ISFIFO(mode)) s += 'p';
  if (S_ISSOCK(mode)) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (S_ISCHR(mode)) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s += '-';
  const char* rwx = "rwxrwxrwx";
  // Shifting 0400 right walks the nine bits from owner read (i=0) to others execute (0001 at i=8),
  // so mode 0644 writes "rw-r--r--".
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Lower-cased text after the last dot, when something follows it.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  // "archive.tar.gz" gives "gz" and "notes." gives ""; a leading dot counts, so ".bashrc" gives
  // "bashrc".
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  return base::ToLower(name.substr(dot + 1));
}

}  // namespace

void VolumeRoutes::Disks(const Request&, Reply& res) const {
  SetAPIHeaders(res);
  std::vector<DiskInfo> disks;
  std::set<std::string> listed;
  std::vector<base::MountEntry> mounts = base::ReadMountInfo();
  // The start-up volume comes first, and only when its figures can be read; it is put in the
  // listed set so a later mount at "/" is not added twice.
  if (auto root = platform::StatVolume("/"); root.ok()) {
    std::string name = platform::RootVolumeName(mounts);
    if (name.empty()) name = kRootVolumeFallbackName;
    disks.push_back(diskInfo(std::move(name), "/", root.value, true, kIconRoot));
    listed.insert("/");
  }
  for (const auto& mountPoint : platform::VolumeMountPoints(mounts)) {
    std::string name(base::BaseName(mountPoint));
    // Names starting with a dot or with "com.apple." are left out.
    if (base::HasPrefix(name, ".") || base::HasPrefix(name, "com.apple.")) continue;
    if (realPath(mountPoint) == "/") continue;  // an alias of the start-up volume
    if (listed.count(mountPoint)) continue;
    auto figures = platform::StatVolume(mountPoint);
    // A volume whose figures cannot be read is left out rather than shown with zeros.
    if (!figures.ok()) continue;
    // The check ignores case, so "TimeBackup" and "backup-2" both get the backup icon.
    const char* icon = base::ToLower(name).find("backup") != std::string::npos ? kIconBackup : kIconVolume;
    disks.push_back(diskInfo(name, mountPoint, figures.value, false, icon));
    listed.insert(mountPoint);
  }
  // The records keep their declared key order inside the sorted map reply.
  nlohmann::ordered_json reply;
  // With no volumes, "disks" is sent as null rather than an empty array.
  reply["disks"] = nullptr;
  if (!disks.empty()) {
    reply["disks"] = nlohmann::ordered_json::array();
    for (const auto& d : disks) reply["disks"].push_back(d.ToJSON());
  }
  reply["success"] = true;
  WriteJSON(res, reply);
}

void VolumeRoutes::Browse(const Request& req, Reply& res) const {
  SetAPIHeaders(res);
  std::string path(req.Query("path"));
  if (path.empty()) path = "/";
  // "~" is expanded before cleaning, so "~/x/../y" becomes the home folder's "y".
  path = base::CleanPath(base::ExpandHome(path));

  struct stat st {};
  if (auto err = statFolder(path, st)) {
    Refuse(res, 400, "Invalid directory: " + err.message());
    return;
  }
  base::UniqueFd dir = base::OpenFolder(path, /*followLast=*/true);
  if (!dir.valid()) {
    int e = errno;
    Refuse(res, 500, "Failed to read directory: " + base::Error::FromErrno(e, "open", path).message());
    return;
  }
  base::FolderNames entries;
  // A nonzero result is an errno value, reported under the name "readdirent".
  if (int readErr = base::ReadFolderNames(dir.get(), entries)) {
    Refuse(res, 500, "Failed to read directory: " + base::Error::FromErrno(readErr, "readdirent", path).message());
    return;
  }
  const int dfd = dir.get();

  const bool showHidden = req.Query("show_hidden") == "1";
  const std::string prefix = path == "/" ? "/" : path + "/";
  std::vector<BrowseItem> items;
  items.reserve(entries.items.size());
  for (const base::FolderNames::Item& it : entries.items) {
    const std::string_view name = entries.name(it);
    if (!showHidden && base::HasPrefix(name, ".")) continue;
    struct statx sx {};
    // An entry whose status cannot be read is skipped, so a single entry that cannot be read does
    // not fail the whole listing.
    if (engine::ReadEntryStatus(dfd, entries.cname(it), sx) != 0) continue;  // vanished meanwhile
    const engine::RecordFields fields = engine::FieldsOf(sx);
    // The entry type from the folder read is trusted; the status mode is consulted only for
    // DT_UNKNOWN. A link to a folder reports DT_LNK and is therefore listed as not a folder.
    bool isDir = it.type == DT_DIR || (it.type == DT_UNKNOWN && S_ISDIR(sx.stx_mode));
    // A ".app" entry is listed as an item, not a folder, so it also gets "app" as its extension.
    if (base::HasSuffix(name, ".app")) isDir = false;
    BrowseItem item;
    item.Name = name;
    item.Path = prefix;
    item.Path += name;
    item.Ext = isDir ? "" : extensionOf(name);
    item.IsDir = isDir;
    item.Size = fields.size;
    item.ModifiedAt = fields.modified;
    item.CreatedAt = fields.created;
    item.Permissions = permissionText(sx.stx_mode);
    item.sortKey = base::ToLower(name);
    items.push_back(std::move(item));
  }
  // The folder descriptor is closed once every status is read; the sort and encoding need only the
  // collected items.
  dir.reset();
  // Folders come before everything else, then names sort by their lower-cased text. std::sort is
  // not stable, so names that differ only in case may come out in either order.
  std::sort(items.begin(), items.end(), [](const BrowseItem& a, const BrowseItem& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.sortKey < b.sortKey;
  });

  // An empty listing, for instance one where every entry is hidden, sends "items" as null.
  nlohmann::ordered_json list = nullptr;
  if (!items.empty()) {
    list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(item.ToJSON());
  }
  // A map reply: keys in ascending byte order.
  nlohmann::ordered_json reply;
  reply["items"] = std::move(list);
  // The root has no parent, so an empty string is sent for it.
  reply["parent"] = path == "/" ? std::string() : base::DirName(path);
  reply["path"] = path;
  reply["success"] = true;
  // The count is taken after hidden and unreadable entries are dropped.
  reply["total_items"] = items.size();
  WriteJSON(res, reply);
}

}  // namespace server
