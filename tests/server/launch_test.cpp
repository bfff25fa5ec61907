// Launch at login: the unit file's text and location, and the systemctl calls (through a
// stand-in first on PATH, so the machine's service manager is never touched).
#include "server/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/routes_harness.h"

namespace server {
namespace {

using vztest::EnvGuard;
using vztest::ReadFile;
using vztest::WriteFile;

// Each case traces one quoting rule for ExecStart: the path goes in double quotes, a quote or
// backslash gets a backslash before it (a\b\\c becomes a\\b\\\\c), every % is doubled so 100%
// becomes 100%%, newline and tab become \x0a and \x09, and a single quote, $ and non-ASCII bytes
// pass unchanged.
TEST(LaunchTest, ProgramPathIsQuotedAndEscapedForExecStart) {
  struct Case {
    const char* program;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/vuderizide", R"("/usr/bin/vuderizide")"},
      {"/opt/Vu Der/bin/vz", R"("/opt/Vu Der/bin/vz")"},
      {R"(/opt/a"b/vz)", R"("/opt/a\"b/vz")"},
      {R"(/opt/a\b\\c/vz)", R"("/opt/a\\b\\\\c/vz")"},
      {"/opt/100%/%h%%/vz", R"("/opt/100%%/%%h%%%%/vz")"},
      {"/opt/it's $HOME/vz", R"("/opt/it's $HOME/vz")"},
      {"/opt/new\nline/tab\t/vz", R"("/opt/new\x0aline/tab\x09/vz")"},
      {"/opt/ünï/vz", R"("/opt/ünï/vz")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteUnitProgram(c.program), c.quoted) << c.program;
  }
}

// The path is quoted and escaped by the same rules, with -background after it on the ExecStart
// line.
TEST(LaunchTest, UnitFileTextIsTheFourteenLines) {
  EXPECT_EQ(launchAgentText("/home/u/My Apps/vu\"de%r"),
            "[Unit]\n"
            "Description=VudeRizide file search\n"
            "After=graphical-session.target\n"
            "PartOf=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/home/u/My Apps/vu\\\"de%%r\" -background\n"
            "Restart=always\n"
            "RestartSec=1\n"
            "StandardOutput=append:/tmp/vuderizide.log\n"
            "StandardError=append:/tmp/vuderizide.err\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
  // Whatever the path, the file keeps its 14 lines.
  std::string t = launchAgentText("/a\nExecStartPre=/bin/false\r\n/b");
  // A newline, a carriage return and an ExecStartPre line inside the path still leave exactly 14
  // newline characters, so the path adds no line of its own.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 14);
}

// Trailing slashes of HOME and XDG_CONFIG_HOME are dropped, and XDG_CONFIG_HOME counts only when
// absolute: unset, empty and relative values fall back to HOME/.config.
TEST(LaunchTest, UnitFileLocationFollowsXdgConfigHome) {
  EnvGuard h("HOME"), c("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u/", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(defaultLaunchAgentPath(), "/home/u/.config/systemd/user/vuderizide.service");
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(defaultLaunchAgentPath(), "/home/u/.config/systemd/user/vuderizide.service");
  setenv("XDG_CONFIG_HOME", "rel/config", 1);
  EXPECT_EQ(defaultLaunchAgentPath(), "/home/u/.config/systemd/user/vuderizide.service");
  setenv("XDG_CONFIG_HOME", "/x/conf/", 1);
  EXPECT_EQ(defaultLaunchAgentPath(), "/x/conf/systemd/user/vuderizide.service");
  // An empty HOME gives no path even while XDG_CONFIG_HOME is absolute, and with no path launch at
  // login reads as off.
  setenv("HOME", "", 1);
  EXPECT_EQ(defaultLaunchAgentPath(), "");
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
  unsetenv("HOME");
  EXPECT_EQ(defaultLaunchAgentPath(), "");
}

TEST(LaunchTest, ProgramPathIsTheRunningExecutable) {
  EXPECT_EQ(launchProgramPath(), std::filesystem::read_symlink("/proc/self/exe").string());
}

// A trailing (deleted) mark is cut unless a file with the whole name, mark included, exists; an
// empty or relative link falls back to /usr/local/bin/vuderizide.
TEST(LaunchTest, ReplacedExecutableKeepsItsInstalledPath) {
  vztest::TempDir tmp("vz-launch-exe");
  const std::string dir = tmp.path();
  WriteFile(dir + "/real (deleted)", "a program whose name happens to end in the mark\n");
  struct Case {
    std::string link;
    std::string program;
  } cases[] = {
      {"/usr/bin/vuderizide", "/usr/bin/vuderizide"},
      // Upgraded while running: the kernel marks the link, the unit must name the installed path.
      {"/usr/bin/vuderizide (deleted)", "/usr/bin/vuderizide"},
      {dir + "/gone (deleted)", dir + "/gone"},
      {dir + "/real (deleted)", dir + "/real (deleted)"},
      {"", "/usr/local/bin/vuderizide"},
      {"relative/vz", "/usr/local/bin/vuderizide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programPathFromExeLink(c.link), c.program) << c.link;
  }
}

// SetLaunchAtLogin against a temporary home and a recording systemctl.
class SetLaunchAtLoginTest : public vztest::SettingsRoutesTest {
 protected:
  void SetUp() override {
    SettingsRoutesTest::SetUp();
    Start();  // sets HOME, XDG_CONFIG_HOME and PATH; the HTTP side is not used here
  }
};

// Turning on runs disable, daemon-reload and enable in that order, and SetLaunchAtLogin returns an
// error that is false on success; the first stat keeps the inode for the check after the second
// turn-on.
TEST_F(SetLaunchAtLoginTest, OnTwiceOffTwice) {
  const std::vector<std::string> on = {"--user disable vuderizide.service", "--user daemon-reload",
                                       "--user enable vuderizide.service"};
  ASSERT_FALSE(SetLaunchAtLogin(true));
  EXPECT_EQ(SystemctlCalls(), on);
  EXPECT_TRUE(IsLaunchAtLoginEnabled());
  EXPECT_EQ(ReadFile(UnitFile()), launchAgentText(launchProgramPath()));
  struct stat first {};
  ASSERT_EQ(stat(UnitFile().c_str(), &first), 0);

  // Again: disabled, rewritten in place, enabled again.
  WriteFile(UnitFile(), "stale text that is longer than the unit itself ..................................\n"
                        "..........................................................................\n"
                        "..........................................................................\n"
                        "..........................................................................\n"
                        "..........................................................................\n");
  ClearSystemctlCalls();
  ASSERT_FALSE(SetLaunchAtLogin(true));
  EXPECT_EQ(SystemctlCalls(), on);
  EXPECT_EQ(ReadFile(UnitFile()), launchAgentText(launchProgramPath()));
  struct stat second {};
  ASSERT_EQ(stat(UnitFile().c_str(), &second), 0);
  // The same inode shows the unit is rewritten inside the existing file, not replaced by a new
  // one.
  EXPECT_EQ(first.st_ino, second.st_ino);

  ClearSystemctlCalls();
  // Turning off runs only disable and removes the file; a second turn-off finds no file, still
  // calls disable and returns no error.
  ASSERT_FALSE(SetLaunchAtLogin(false));
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
  ASSERT_FALSE(SetLaunchAtLogin(false)) << "no file to remove is no error";
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"--user disable vuderizide.service",
                                                        "--user disable vuderizide.service"}));
}

TEST_F(SetLaunchAtLoginTest, FailuresAndMissingTools) {
  // A unit file put there by hand counts as on.
  WriteFile(UnitFile(), "hand-made\n");
  // Being on goes by the unit file being there, not by its text.
  EXPECT_TRUE(IsLaunchAtLoginEnabled());
  std::filesystem::remove(UnitFile());

  // A file where the folder should be: the error is returned and nothing is enabled.
  std::filesystem::remove_all(tmp_ + "/config");
  WriteFile(tmp_ + "/config/systemd", "not a folder");
  base::Error err = SetLaunchAtLogin(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("systemd"), std::string::npos) << err.message();
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"--user disable vuderizide.service"}));
  std::filesystem::remove_all(tmp_ + "/config");

  // systemctl missing or failing does not matter.
  setenv("PATH", (tmp_ + "/nothing-here").c_str(), 1);
  EXPECT_FALSE(SetLaunchAtLogin(true));
  EXPECT_TRUE(IsLaunchAtLoginEnabled());
  EXPECT_FALSE(SetLaunchAtLogin(false));
  EXPECT_FALSE(IsLaunchAtLoginEnabled());

  // Without a home folder nothing runs.
  setenv("PATH", (tmp_ + "/bin").c_str(), 1);
  ClearSystemctlCalls();
  setenv("HOME", "", 1);
  for (bool want : {true, false}) {
    err = SetLaunchAtLogin(want);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "user home directory not found");
  }
  EXPECT_TRUE(SystemctlCalls().empty());
}

}  // namespace
}  // namespace server
