// One copy per machine whoever runs it: a copy as root and a copy as an
// ordinary user (uid 65534, no capabilities), in either order, each with its
// own data folder. Run in a private network namespace, where the lock's name
// is the program's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Copy {
  pid_t pid = -1;
  int in = -1;   // the copy's standard input: closing it lets a holder end
  int out = -1;  // its standard output

  Copy(bool as_user, const fs::path& file) {
    std::vector<std::string> argv = {INSTANCE_LOCK_PROBE, file.string()};
    if (as_user) argv = test_support::as_ordinary_user(std::move(argv));
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  std::string line() {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  ~Copy() {
    ::close(in);
    ::close(out);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// A data folder of its own for each copy, which the ordinary user may write.
fs::path folder(const char* name) {
  static const fs::path base = [] {
    char made[] = "/tmp/instance_lock_netns.XXXXXX";
    fs::path p = ::mkdtemp(made);
    ::chmod(p.c_str(), 0755);
    return p;
  }();
  const fs::path p = base / name;
  fs::create_directories(p);
  ::chmod(p.c_str(), 0777);
  return p / "instance.lock";
}

TEST(InstanceLockNetns, OneCopyPerMachineWhoeverRunsIt) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private network namespace";
  struct Case {
    const char* what;
    bool first_as_user, second_as_user;
  };
  const Case cases[] = {
      {"root, then an ordinary user", false, true},
      {"an ordinary user, then root", true, false},
      {"an ordinary user twice, each with its own folder", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    Copy first(c.first_as_user, folder(("first" + tag).c_str()));
    ASSERT_EQ(first.line(), "held");
    {
      Copy second(c.second_as_user, folder(("second" + tag).c_str()));
      // The one refused names the copy that runs, and its user.
      EXPECT_EQ(second.line(),
                "refused " + std::to_string(first.pid) + " " + (c.first_as_user ? "65534" : "0"));
    }
    // setpriv execs the probe: its pid is the holder's.
  }
  // Once the holder is gone, the next copy runs.
  Copy again(true, folder("again"));
  EXPECT_EQ(again.line(), "held");
}

}  // namespace
