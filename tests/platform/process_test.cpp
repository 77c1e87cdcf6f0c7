/*
 * Runs small shell scripts through run_capture and checks the output and exit status that come
 * back. Script writes each program into its own directory and must outlive the run, since its
 * destructor deletes the file. A program that cannot be started gives an error, whereas one that
 * is stopped for its output or its time still gives a result, with exit status -1.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/interfaces.h"

namespace {

using namespace std::chrono_literals;

// A script in a fresh temporary directory; removed with the fixture.
class Script {
 public:
  explicit Script(const std::string& body) {
    char tmpl[] = "/tmp/vb-process-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/prog";
    // The stream is a temporary and closes at the end of this statement. The script is then
    // complete, and is not still open for writing when it is executed, which Linux would refuse.
    std::ofstream(path_) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~Script() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(RunCapture, PassesArgumentsVerbatimWithoutAShell) {
  // Prints a bar after each argument, so an argument that was split, expanded or dropped would
  // change the text.
  Script s("printf '%s|' \"$@\"\n");
  auto r = platform::run_capture({s.path(), "a b", "$(id)", ";", "*"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "a b|$(id)|;|*|");
  EXPECT_EQ(r->exit_status, 0);
}

TEST(RunCapture, ReportsExitStatusAndDropsStderr) {
  Script s("echo out; echo err >&2; exit 3\n");
  auto r = platform::run_capture({s.path()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->exit_status, 3);
}

TEST(RunCapture, MissingProgramIsAnError) {
  EXPECT_FALSE(platform::run_capture({"/nonexistent/program"}).has_value());
  EXPECT_FALSE(platform::run_capture({}).has_value());
}

TEST(RunCapture, CapsOutputAndKillsAHungProgram) {
  Script chatty("yes x\n");
  auto r = platform::run_capture({chatty.path()}, {.timeout = 200ms, .max_output = 1000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text.size(), 1000u);
  EXPECT_EQ(r->exit_status, -1);

  // The shell closes its standard output and becomes sleep. The reader sees the end of the output
  // at once while the program lives on, so the timeout must cover the wait for its exit as well.
  Script quiet("exec >&- sleep 10\n");
  auto q = platform::run_capture({quiet.path()}, {.timeout = 200ms});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->exit_status, -1);
}

TEST(RunCapture, ConfigCommandCanBeAFakeProgram) {
  Script s("echo \"$1\"; echo '  ether 00:11:22:33:44:55'\n");
  platform::SystemInterfaces sys(s.path());
  auto out = sys.config_command_output("eth7");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->substr(0, 5), "eth7\n");
  EXPECT_EQ(platform::parse_config_ether(*out), (platform::HardwareAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

}  // namespace
