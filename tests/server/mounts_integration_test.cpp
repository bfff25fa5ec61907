// The real program while file systems are mounted and unmounted inside its root: what a file
// system mounted after the start holds becomes searchable, and goes when it is unmounted; a
// file system the program found mounted at its start unmounts while it runs.
//
// The program runs in a private mount namespace of its own (started under `unshare -m`); the
// test mounts and unmounts there through `nsenter` and reaches the files there through
// /proc/PID/root, so nobody else sees these mounts and they go with the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/event_stream.h"
#include "engine/index.h"
#include "engine/record.h"
#include "support/files.h"
#include "support/program.h"
#include "support/small_volume.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::TempDir;
using vztest::WaitUntil;
using namespace std::chrono_literals;

// Runs a tool (its output discarded) and returns its exit status, -1 when it did not run or end
// within a minute.
int runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program in a mount namespace of its own, with a client.
struct Isolated {
  std::unique_ptr<Program> prog;
  std::unique_ptr<httplib::Client> cli;

  Isolated(const std::vector<std::string>& args, const std::string& home) {
    prog = std::make_unique<Program>(args, home, std::vector<std::string>{"unshare", "-m", "--propagation", "private"});
    const std::string url = prog->URL(30s);
    if (url.empty()) return;
    cli = std::make_unique<httplib::Client>(url);
    cli->set_read_timeout(30, 0);
  }
  json get(const std::string& target) {
    auto r = cli->Get(target.c_str());
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  int64_t total(const std::string& q) {
    json j = get("/api/search?q=" + q);
    return j.is_object() ? j["total"].get<int64_t>() : -1;
  }
  // A tool run in the program's mount namespace.
  int inside(std::vector<std::string> args) {
    std::vector<std::string> all = {"nsenter", "-t", std::to_string(prog->pid()), "-m"};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all);
  }
  // A path as the program's namespace shows it.
  std::string seen(const std::string& path) const { return "/proc/" + std::to_string(prog->pid()) + "/root" + path; }
};

struct MountCase {
  const char* label;
  bool wholeVolume;  // started without -path (fanotify where permitted), else on the tree
};

TEST(MountsIntegrationTest, MountsInsideTheRootAreFollowedAndNeverHeld) {
  if (runTool({"unshare", "-m", "true"}) != 0) GTEST_SKIP() << "cannot make a mount namespace here";
  for (const MountCase& c : {MountCase{"a folder root", false}, MountCase{"the whole volume", true}}) {
    SCOPED_TRACE(c.label);
    TempDir home("vz-mounts"), tree("vz-mounts"), stage("vz-mounts");
    std::vector<std::string> args = {"-nogui"};
    std::optional<vztest::SmallVolume> held;
    if (c.wholeVolume) {
      {
        engine::EventStreamOptions o;
        o.fanotify = engine::FanotifyUse::Always;
        auto probe = engine::start_fsevents(tree.path().c_str(), o);
        if (!probe || !probe->Info().fanotify) GTEST_SKIP() << "fanotify file-system marks are not permitted here";
      }
      // The whole volume starts from its cache file, without a scan.
      std::filesystem::create_directories(home / "cache/vuderizide");
      auto idx = engine::NewIndex();
      idx->AddOrUpdate(engine::NewFileRecord("/vz-restored-marker-9d1e", 1, 1, 1, false));
      ASSERT_FALSE(idx->SaveToFile(home / "cache/vuderizide/index.bin"));
      // A file system mounted before the start (the program's namespace starts as a copy of
      // this one), which the program finds and marks.
      held.emplace(tree / "held", 1 << 20);
      if (!held->ok()) GTEST_SKIP() << held->why();
    } else {
      args.insert(args.end(), {"-path", tree.path()});
    }
    Isolated r(args, home.path());
    ASSERT_TRUE(r.cli) << r.prog->Err();
    ASSERT_TRUE(WaitUntil([&] {
      json s = r.get("/api/status");
      return s.is_object() && s["is_watching"].get<bool>() && !s["is_scanning"].get<bool>();
    }, 30s)) << r.prog->Out();
    vztest::WriteFile(tree / "m/covered-9d1e.txt", "c");
    ASSERT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 1; }, 30s)) << r.prog->Out();
    if (held) {
      vztest::WriteFile(r.seen(tree / "held/on-held-9d1e.txt"), "h");
      ASSERT_TRUE(WaitUntil([&] { return r.total("on-held-9d1e") == 1; }, 30s)) << "no event from the held mount";
      EXPECT_EQ(r.inside({"umount", tree / "held"}), 0) << "the program keeps the file system it found busy";
    }

    // A tmpfs filled elsewhere, then moved into the tree in one step.
    ASSERT_EQ(r.inside({"mount", "-t", "tmpfs", "-o", "size=4m", "vz-test", stage.path()}), 0);
    vztest::WriteFile(r.seen(stage / "deep/on-it-9d1e.txt"), "o");
    ASSERT_EQ(r.inside({"mount", "--move", stage.path(), tree / "m"}), 0);
    EXPECT_TRUE(WaitUntil([&] { return r.total("on-it-9d1e") == 1; }, 15s)) << "its files never came in";
    EXPECT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 0; }, 15s)) << "the covered file stayed";
    vztest::WriteFile(r.seen(tree / "m/deep/later-9d1e.txt"), "l");
    EXPECT_TRUE(WaitUntil([&] { return r.total("later-9d1e") == 1; }, 15s)) << "changes on it are not followed";

    EXPECT_EQ(r.inside({"umount", tree / "m"}), 0) << "the program keeps the file system busy";
    EXPECT_TRUE(WaitUntil([&] { return r.total("on-it-9d1e") == 0 && r.total("later-9d1e") == 0; }, 15s))
        << "its records stayed";
    EXPECT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 1; }, 15s)) << "the covered file did not come back";
    if (HasFailure()) ADD_FAILURE() << "the program's output:\n" << r.prog->Out();
    r.prog->Signal(SIGTERM);
    EXPECT_EQ(r.prog->Wait(30s), 0);
  }
}

}  // namespace
