// Event stream: the platform's change notifications for one folder and everything below it.
//
// start_fsevents opens a stream on a path and returns at once; from then on every change to an
// item at or below the path is reported by that item's own path to the options' callback, one
// call at a time and in the kernel's order, on the stream's own threads; possible losses are
// reported to the options' lost callback. The stream keeps no other reference to its user.
//
// On Linux the stream is recursive inotify (a watch on every folder, new folders watched as soon
// as their creation is read) or, for a whole-volume root where the process may mark file
// systems, fanotify with directory file handles and names, resolved through every mount of the
// marked file systems. Setting up inotify watches (the whole tree at the start and after a
// kernel queue overflow, each new folder's tree) is the work of a set-up thread beside the
// reader, so reading never waits for it: a new folder's own event is handed on once its watches
// are set, after every event read before it and possibly after later ones. A watch is filed
// under the path the kernel gives for its folder at a moment when every queued event has been
// applied, and checked against its folder's inode a little later, so that folders that trade
// places while they are being watched keep watches on themselves. A stream takes at
// most half of the user's inotify watch limit and prints one warning line when it cannot watch
// every folder; the folders left without a watch are looked at instead, a few at a time on a
// thread of their own with a fixed budget of processor time (a changed modification time, or a
// changed entry, size or modification time of a file in it, is reported as lost), and take a
// watch as soon as one is free.
//
// Both kinds follow the mount table: a file system mounted below the root after the start is
// watched (or marked) and its mount point handed on as a new folder; where one is unmounted, the
// folder it covered is watched again and handed on. Pseudo file systems and what a whole-volume
// root leaves out are not followed. A fanotify stream opens a mount only while it resolves the
// events of one read, so that it never keeps a file system from being unmounted.
//
// stop_fsevents stops the stream's threads and releases every descriptor before it returns; no
// callback runs after that. start_fsevents and stop_fsevents may be called from any thread, but
// not at the same time for one stream. start_fsevents returns null when no stream can be made
// (the path does not exist or cannot be watched).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace engine {

// The flag bit of an event whose item is a folder (inotify's IN_ISDIR and fanotify's FAN_ONDIR
// are this same bit).
constexpr uint32_t kEventIsDir = 0x40000000;

// When the stream uses fanotify instead of inotify.
enum class FanotifyUse {
  WholeVolume,  // only for the root "/" (the default)
  Never,
  Always,  // for any path: marks the file systems at and below it, drops events outside it
};

struct EventStreamOptions {
  // The user's inotify watch limit; 0 reads /proc/sys/fs/inotify/max_user_watches. The stream
  // takes at most half of it.
  int64_t maxUserWatches = 0;
  FanotifyUse fanotify = FanotifyUse::WholeVolume;
  // Receives every event on the stream's thread: path is valid only during the call, flags are
  // the platform's event bits. Must not wait. Empty: events go nowhere.
  std::function<void(const char* path, uint32_t flags)> callback;
  // Told, on the stream's thread, that changes at or below folder may have gone unreported (the
  // kernel's queue overflowed, a folder could not be watched, a folder without a watch became
  // readable); the receiver compares that folder with the disk. why says which, in a few words.
  // Must not wait. Empty: nobody is told.
  std::function<void(const std::string& folder, const char* why)> lost;
  // Receives the stream's warning line; empty means standard output.
  std::function<void(const std::string& line)> warn;
  // The rolling look at the folders left without a watch (the limit reached): each one whose
  // modification time, or whose files' sizes or modification times, changed is reported as lost
  // (why: "a folder without a watch changed"), and each takes a watch as soon as one is free.
  // It reads the folders' own status and their entries' in turns: the status turns get enough
  // of the share to go round every folder in a few seconds (at most nineteen twentieths of it), the
  // entry turns the rest. It takes at most this share of one processor and at most this many
  // status reads a second (0: it never looks), so its lag grows with the number of such
  // folders, not its processor time.
  double unwatchedCpuShare = 0.018;
  int64_t unwatchedReadsPerSecond = 40000;
  // Told once, on the stream's thread, when the watches are set up (the moment Info().ready
  // turns true). Must not wait. Empty: nobody is told.
  std::function<void()> ready;
};

struct EventStreamInfo {
  bool fanotify = false;  // which service the stream runs on
  bool ready = false;     // the watches are set up (fanotify: at once)
  int64_t watches = 0;    // inotify watches held now (fanotify: file-system marks)
  int64_t unwatched = 0;  // folders without a watch now because of the limit
  // Folders seen made or moved in whose watches are not set up yet (or the first set-up runs):
  // their entries may not have been reported yet.
  bool settingUp = false;
  // The time the rolling look at the folders without a watch takes to read every such folder's
  // own status, and to read their entries, in its last full round (0: none yet).
  double unwatchedFolderRound = 0, unwatchedEntryRound = 0;
  int64_t overflows = 0;  // times the kernel queue overflowed (the root is then reported)
  int64_t eventsRead = 0;  // kernel events read
  int64_t delivered = 0;   // calls made to the callback (repeats within one read merged)
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual EventStreamInfo Info() const = 0;
  // Waits until the watches are set up, at most timeout; true when they are.
  virtual bool WaitReady(std::chrono::milliseconds timeout) const = 0;
};

std::unique_ptr<EventStream> start_fsevents(const char* path, const EventStreamOptions& options = {});
void stop_fsevents(std::unique_ptr<EventStream> stream);

}  // namespace engine
