#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  ASSERT_GE(fd, 3);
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
  EXPECT_EQ(r.value.output, "");
  EXPECT_FALSE(StartDetached({"true", nul}).ok());
  EXPECT_FALSE(platform::Run({"true"}, {.workdir = nul}).ok());
}

}  // namespace
}  // namespace platform
