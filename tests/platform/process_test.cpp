/*
 * Tests the platform process helpers: Run executes an argument vector directly, optionally
 * capturing output and the exit code and honouring a working folder; StartDetached starts children
 * that are not waited on; FindInPath looks a tool up on the search path. The cases check that
 * arguments reach the tool verbatim, that standard input reads as empty, that only descriptors 0
 * to 2 reach the child, that a NUL in an argument or the working folder starts nothing, and that
 * detached children are reaped by one extra thread.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/processes.h"

#include "support/temp_dir.h"
#include "support/wait.h"

namespace platform {
namespace {

TEST(ProcessTest, RunCapturesOutputAndStatus) {
  auto r = platform::Run({"sh", "-c", "echo hi; exit 3"}, {.captureOutput = true});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.output, "hi\n");
  EXPECT_EQ(r.value.exitCode, 3);
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  auto r = platform::Run({"printf", "%s|", "a b", "$(echo x)", "*"}, {.captureOutput = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.output, "a b|$(echo x)|*|");
}

TEST(ProcessTest, StandardInputIsTheNullDeviceAndWorkdirApplies) {
  // cat ends at once only if its input is empty, so the captured output is pwd's line alone.
  auto r = platform::Run({"sh", "-c", "cat; pwd"}, {.workdir = "/tmp", .captureOutput = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.output, "/tmp\n");
}

TEST(ProcessTest, MissingToolIsAnError) {
  auto r = platform::Run({"no-such-tool-vz"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("no-such-tool-vz"), std::string::npos);
  EXPECT_FALSE(StartDetached({"no-such-tool-vz"}).ok());
  EXPECT_FALSE(FindInPath("no-such-tool-vz"));
  std::string where;
  EXPECT_TRUE(FindInPath("sh", &where));
  EXPECT_FALSE(where.empty());
}

TEST(ProcessTest, OnlyTheStandardDescriptorsAreInherited) {
  // As the server's sockets are: open without close-on-exec.
  int fd = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so a fresh open gets 3 or above; a lower number would make the
  // probe test a standard descriptor.
  ASSERT_GE(fd, 3);
  // $$ is the shell's own process number, so the probe looks in the child's descriptor table for
  // fd; "echo done" always runs, so "done\n" alone means fd was not inherited.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo inherited; echo done";
  auto r = platform::Run({"sh", "-c", probe}, {.captureOutput = true});
  close(fd);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.output, "done\n");
}

TEST(ProcessTest, AnArgumentHoldingANulStartsNothing) {
  // The tool would see the argument cut at the NUL: "/\0x" as "/".
  const std::string nul("/\0x", 3);
  auto r = platform::Run({"sh", "-c", "echo ran", nul}, {.captureOutput = true});
  EXPECT_FALSE(r.ok());
  // Nothing ran, so nothing was captured even though the command would echo.
  EXPECT_EQ(r.value.output, "");
  EXPECT_FALSE(StartDetached({"true", nul}).ok());
  EXPECT_FALSE(platform::Run({"true"}, {.workdir = nul}).ok());
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  // Each entry of /proc/self/task is one thread of the test process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ProcessTest, DetachedChildrenAreReapedByOneOwnedThread) {
  vztest::TempDir tmp("vz-reap");
  const std::string dir = tmp.path();
  // A private copy of sleep gives the children an executable path unique to this test, so the
  // lookup and the kill by folder match them alone.
  std::filesystem::copy_file("/bin/sleep", dir + "/sleeper");

  const size_t before = threadsOfThisProcess();
  constexpr int kChildren = 8;
  for (int i = 0; i < kChildren; ++i) ASSERT_TRUE(StartDetached({dir + "/sleeper", "30"}).ok());
  std::vector<pid_t> children = ProcessesRunningFrom(dir);
  EXPECT_EQ(children.size(), static_cast<size_t>(kChildren));
  // One reaper for all of them, not a thread per child.
  EXPECT_LE(threadsOfThisProcess(), before + 1);

  EXPECT_EQ(KillProcessesRunningFrom(dir, std::chrono::seconds(5)), kChildren);
  // Each ended child is reaped: its process number is gone, not left as a zombie.
  auto anyLeft = [&] {
    for (pid_t p : children)
      if (kill(p, 0) == 0) return true;
    return false;
  };
  // kill with signal 0 only tests that the process number exists, and a zombie still has one, so
  // this waits until every child is reaped.
  EXPECT_TRUE(vztest::WaitUntil([&] { return !anyLeft(); }));
}

}  // namespace
}  // namespace platform
