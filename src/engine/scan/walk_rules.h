// WalkRules: what a walk of the tree leaves out, in one place. The scanner, the watcher's walks,
// the event stream's watch set-up and the content indexer's walk ask it about each entry they
// list, so that no two of them disagree about a folder.
//
// The rules differ only where a walk's purpose does: every walk of the root "/" leaves out the
// whole-volume exclusions (pseudo file systems, removable and network mounts); the watcher's
// walks also leave out the pseudo file systems and the macOS volume prefixes wherever the root
// is; ".git" folders are never entered and "*.app" folders are one record; the content indexer
// also leaves out "node_modules" and bundles altogether. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace engine {

struct WalkRules {
  enum class Verdict {
    Walk,        // recorded, and entered when a folder
    RecordOnly,  // recorded, never entered (an application bundle)
    Skip,        // neither recorded nor entered
  };

  bool wholeVolume = false;  // the walk's root is "/"
  bool systemPaths = false;  // the watcher's system-path rule applies below any root
  bool content = false;      // the content indexer's walk

  // The scanner's walk of root.
  static WalkRules ForScan(std::string_view root) { return {.wholeVolume = root == "/"}; }
  // The watcher's walk below folder (an event's folder or a repair).
  static WalkRules ForWatcher(std::string_view folder) { return {.wholeVolume = folder == "/", .systemPaths = true}; }
  // The event stream's watch set-up below root.
  static WalkRules ForWatches(std::string_view root) { return {.wholeVolume = root == "/"}; }
  // The content indexer's walk of a content folder.
  static WalkRules ForContent() { return {.content = true}; }

  // The verdict on the entry at path (whose last element is name), a folder or not.
  Verdict Visit(std::string_view path, std::string_view name, bool isDir) const;
  // True when nothing at or below path is walked: a path the whole-volume rules leave out, or
  // one below such a path (for paths that come from events rather than from a walk).
  bool LeavesOutTree(std::string_view path) const;
};

}  // namespace engine
