// The real program while file systems are mounted and unmounted inside its root: what a file
// system mounted after the start holds becomes searchable, and goes when it is unmounted; a
// file system the program found mounted at its start unmounts while it runs.
//
// The test runs in a private mount namespace (support/mount_namespace.h), and the program it
// starts in the same one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/live/event_stream.h"
#include "engine/store/index.h"
#include "engine/store/record.h"
#include "support/files.h"
#include "support/mount_namespace.h"
#include "support/program.h"
#include "support/small_volume.h"

namespace {

using nlohmann::json;
using vztest::Program;
using vztest::SmallVolume;
using vztest::TempDir;
using vztest::WaitUntil;
using namespace std::chrono_literals;

struct Running {
  std::unique_ptr<Program> prog;
  std::unique_ptr<httplib::Client> cli;

  Running(const std::vector<std::string>& args, const std::string& home) {
    prog = std::make_unique<Program>(args, home);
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
};

struct MountCase {
  const char* label;
  bool wholeVolume;  // started without -path (fanotify where permitted), else on the tree
};

TEST(MountsIntegrationTest, MountsInsideTheRootAreFollowedAndNeverHeld) {
  if (vztest::InMountNamespaceChild()) GTEST_SKIP();
  const int status = vztest::RunInOwnMountNamespace("MountsIntegrationChild.*");
  if (status == vztest::kCannotMount) GTEST_SKIP() << "cannot make a private mount namespace and mount a tmpfs here";
  EXPECT_EQ(status, 0) << "the child's output above says which check failed";
}

TEST(MountsIntegrationChild, MountsInsideTheRootAreFollowedAndNeverHeld) {
  if (!vztest::InMountNamespaceChild()) GTEST_SKIP() << "runs only in the private namespace of its parent test";
  for (const MountCase& c : {MountCase{"a folder root", false}, MountCase{"the whole volume", true}}) {
    SCOPED_TRACE(c.label);
    TempDir home("vz-mounts"), tree("vz-mounts");
    std::vector<std::string> args = {"-nogui"};
    std::optional<SmallVolume> held;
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
      // A file system mounted before the start, which the program finds and marks.
      held.emplace(tree / "held", 1 << 20);
      if (!held->ok()) std::_Exit(vztest::kCannotMount);
    } else {
      args.insert(args.end(), {"-path", tree.path()});
    }
    Running r(args, home.path());
    ASSERT_TRUE(r.cli) << r.prog->Err();
    ASSERT_TRUE(WaitUntil([&] {
      json s = r.get("/api/status");
      return s.is_object() && s["is_watching"].get<bool>() && !s["is_scanning"].get<bool>();
    }, 30s)) << r.prog->Out();
    vztest::WriteFile(tree / "m/covered-9d1e.txt", "c");
    ASSERT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 1; }, 30s)) << r.prog->Out();
    if (held) {
      vztest::WriteFile(tree / "held/on-held-9d1e.txt", "h");
      ASSERT_TRUE(WaitUntil([&] { return r.total("on-held-9d1e") == 1; }, 30s)) << "no event from the held mount";
      EXPECT_EQ(held->Unmount(), 0) << "the program keeps the file system it found busy";
    }

    // A tmpfs filled at another place of the root, then moved to its place in one step.
    SmallVolume fsys(tree / "stage", 4 << 20);
    ASSERT_TRUE(fsys.ok()) << fsys.why();
    vztest::WriteFile(tree / "stage/deep/on-it-9d1e.txt", "o");
    ASSERT_TRUE(fsys.MoveTo(tree / "m"));
    EXPECT_TRUE(WaitUntil([&] { return r.total("on-it-9d1e") == 1; }, 15s)) << "its files never came in";
    EXPECT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 0; }, 15s)) << "the covered file stayed";
    vztest::WriteFile(tree / "m/deep/later-9d1e.txt", "l");
    EXPECT_TRUE(WaitUntil([&] { return r.total("later-9d1e") == 1; }, 15s)) << "changes on it are not followed";

    EXPECT_EQ(fsys.Unmount(), 0) << "the program keeps the file system busy";
    EXPECT_TRUE(WaitUntil([&] { return r.total("on-it-9d1e") == 0 && r.total("later-9d1e") == 0; }, 15s))
        << "its records stayed";
    EXPECT_TRUE(WaitUntil([&] { return r.total("covered-9d1e") == 1; }, 15s)) << "the covered file did not come back";
    if (HasFailure()) ADD_FAILURE() << "the program's output:\n" << r.prog->Out();
    r.prog->Signal(SIGTERM);
    EXPECT_EQ(r.prog->Wait(30s), 0);
  }
}

}  // namespace
