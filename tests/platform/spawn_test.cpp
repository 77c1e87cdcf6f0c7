/*
 * Starts a detached child and learns what it inherited from a report the child writes, since a
 * detached program has no output to read. The rest checks the user's data directory, the path of
 * the running program, and the updater, which stays inactive outside an application bundle. The
 * data directory comes from an environment variable shared by the whole process, so its old value
 * is put back afterwards.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/updater.h"
#include "platform/user_dirs.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Polls every 10 ms for about 20 seconds at most. If the file never appears the result is an empty
// string, and the caller's checks fail instead of hanging.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(SpawnDetached, ChildGetsNullStdioAndNoInheritedDescriptors) {
  char tmpl[] = "/tmp/vb-spawn-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  const auto out = dir / "report";
  const std::string tmp = (dir / "tmp").string();
  // The report is written under another name and then renamed, so wait_for_file cannot see it half
  // written.
  const std::string script =
      "import os\n"
      "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
      "links = [os.readlink('/proc/self/fd/%d' % f) for f in (0, 1, 2)]\n"
      "open('" +
      tmp +
      "', 'w').write(' '.join(links) + '|' + ' '.join(map(str, fds)))\n"
      "os.rename('" +
      tmp + "', '" + out.string() + "')\n";
  ASSERT_TRUE(platform::spawn_detached("/usr/bin/python3", {"-c", script}).has_value());
  const auto report = wait_for_file(out);
  ::close(leaked);
  // Only the start is compared: listing /proc/self/fd opens a descriptor of its own, which can
  // appear after 0 1 2.
  EXPECT_TRUE(report.starts_with("/dev/null /dev/null /dev/null|0 1 2")) << report;
  EXPECT_EQ(report.find(" 57"), std::string::npos) << report;
  fs::remove_all(dir);
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  // The child is detached, yet a failure to start it must still reach the caller.
  EXPECT_FALSE(platform::spawn_detached("/nonexistent/companion").has_value());
  EXPECT_FALSE(platform::spawn_detached("").has_value());
}

TEST(UserDirs, DataDirectoryFromTheEnvironment) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // A copy, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(platform::user_data_dir(), fs::path("/srv/data"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  const auto fallback = platform::user_data_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->filename(), "share");
  // A variable that was unset before is removed again, since an empty value is not the same as
  // none.
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_test");
}

TEST(Updater, InactiveOutsideAnApplicationBundle) {
  // The path must have Contents/MacOS inside the .app directory; the third path shows that the
  // .app suffix is not enough.
  EXPECT_TRUE(platform::in_app_bundle("/Applications/Velmaridon Ridiziv.app/Contents/MacOS/velmaridon"));
  EXPECT_FALSE(platform::in_app_bundle("/home/dj/build/src/main/velmaridon-bridge"));
  EXPECT_FALSE(platform::in_app_bundle("/opt/x.app/bin/velmaridon"));
  // The capture must exist before start_updater, which writes the line counted below.
  test_support::LogCapture log;
  auto updater = platform::start_updater();
  EXPECT_FALSE(updater->active());
  EXPECT_EQ(log.count("Sparkle: Not running from .app bundle, updater disabled"), 1u);
  updater->check_for_updates();  // does nothing
}

}  // namespace
