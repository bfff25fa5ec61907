// Watcher: keeps the Index (and the content index) current from file-system events.
//
// Start opens an event stream on a folder (inotify, or fanotify for a whole-volume root where
// the process may use it); the stream hands each changed path to this watcher's bounded queue of
// 10000 events (a full queue drops the event, the stream never waits), and one event task applies
// them in order by looking at the path on disk; a folder's event makes the index equal to the
// disk below that folder (a folder moved in over another leaves no records of the old one's
// entries). Start always stops a previous run first.
//
// Nothing is lost for good: when events may have been missed (the queue was full, the kernel's
// queue overflowed, a folder could not be watched or became readable, a folder left without a
// watch changed), the event task walks the affected folders (or the root) and makes the index
// equal to the disk below them, removals included, and prints one line saying what it repaired. A scan that runs while the watcher is
// live is bracketed by BeginScan and EndScan: every path an event touched during the scan is
// looked at again after it, so a change seen during the scan wins over what the scan read.
//
// Every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/store/index.h"

namespace engine {

struct WatcherRun;
struct EventStreamOptions;
struct EventStreamInfo;

// The program's own file as events may name it: its path cleaned, and with its folder's links
// resolved.
struct OwnFile {
  std::string clean, real;
  // True for the file itself and for files beside it whose names begin with its name.
  bool Matches(std::string_view path) const;
};

struct WatcherStats {
  std::string watchedPath;
  bool isWatching = false;
  int64_t eventsHandled = 0;  // since the program started
  // Local wall-clock time the last event was taken off the queue; empty before the first.
  std::optional<std::chrono::system_clock::time_point> lastEventTime;
  int64_t repairs = 0;  // walks made after possibly lost events, since the program started
  // Folders seen made or moved in wait for their watches or their walk, or a walk after lost
  // events waits or runs: what is on disk there may not be searchable yet.
  bool catchingUp = false;
};

class Watcher {
 public:
  explicit Watcher(Index& index);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts (or restarts) watching path. Returns "invalid argument" when no stream can be made.
  base::Error Start(const std::string& path);
  // Stops watching; harmless when not watching.
  void Stop();
  WatcherStats Stats() const;

  // Waits until the latest start's stream sees every change below its root (inotify: the
  // watches are set up), at most timeout. False when not watching or the time ran out.
  bool WaitReady(std::chrono::milliseconds timeout) const;
  // The same, and gives up (false) as soon as stop is requested. A restart while waiting waits
  // for the new start's stream; a stop ends the wait at once.
  bool WaitReady(std::chrono::milliseconds timeout, std::stop_token stop) const;

  // The program's own file (the index cache): changes to it, and to any file in its folder whose
  // name begins with its name (its temporary files), are not changes of the indexed tree. Applies
  // to later starts. An empty path ignores nothing.
  void SetOwnFile(const std::string& path);

  // Bracket a scan that fills the index while the watcher runs: from BeginScan on, the paths of
  // the events handled are remembered; EndScan has the event task look at each of them again
  // (or walk the root, when there were very many), after the events already queued.
  void BeginScan();
  void EndScan();

  // Where the repair lines go; standard output by default.
  void SetLog(std::function<void(const std::string& line)> log);

 private:
  friend struct WatcherTestPeer;
  struct State;
  struct Walk;
  // The body of a stop; called with the start/stop mutex held.
  void stopLocked();
  // The event task of one start: handles that start's queue until its stop signal.
  void processEvents(const std::shared_ptr<WatcherRun>& run);
  // Brings the index into line with what is at path on disk now. maybeDir: the event says the
  // item is (or may be) a folder, which matters when it is gone and the index has no record.
  void handleItem(const std::string& path, bool maybeDir);
  // Makes the index equal to the disk below folder (depth first, names in byte order, links not
  // followed), removals included, streaming the entries in batches; new and changed files of
  // content folders are read into the content index. Returns what changed.
  SubtreeChanges syncSubtree(const std::string& folder);
  // Makes the index equal to the disk at and below folder, removals included; returns the
  // number of records added, changed and removed.
  SubtreeChanges repairFolder(const std::string& folder);
  // Repairs each of folders (the root when it is among them) and prints what changed.
  void repair(std::vector<std::string> folders, const char* why);
  // The latest start's root, as the event task reads it.
  std::string taskRoot() const;

  // What the tests' peer (WatcherTestPeer, in the tests' support folder) reaches, for tests and
  // benchmarks only; the peer says what each does.
  void testSetStreamOptions(EventStreamOptions options);
  void testInject(const std::string& path);
  bool testWaitIdle(std::chrono::milliseconds timeout);
  void testHoldEvents(bool hold);
  size_t testQueueLength();
  int64_t testDropped();
  size_t testLiveTasks();
  std::optional<EventStreamInfo> testStreamInfo();

  std::unique_ptr<State> state_;
  Index& index_;
};

std::unique_ptr<Watcher> NewWatcher(Index& index);

class Scanner;

// One scan of root while watcher follows it: waits (at most setUpWait) until the watcher sees
// every change below its root, then runs scanner.Scan(root, clear) between BeginScan and EndScan,
// so that a change made while the scan runs wins over what the scan read. Returns the scan's
// result. Runs on the calling thread for as long as the scan takes.
base::Error ScanWhileWatching(Scanner& scanner, Watcher& watcher, const std::string& root, bool clear,
                              std::chrono::milliseconds setUpWait);

}  // namespace engine
