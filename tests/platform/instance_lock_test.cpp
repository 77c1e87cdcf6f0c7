// One running copy per user: the lock file in the data folder, held for the
// life of the process and naming its holder.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/instance_lock_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstanceLock, ASecondTakerIsToldTheHoldersProcessId) {
  TempDir dir;
  const auto path = dir.path / "instance.lock";
  auto first = platform::InstanceLock::acquire(path);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");

  // Another open of the file conflicts even inside one process, as a second copy would.
  auto second = platform::InstanceLock::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::InstanceLockError::kHeld);
  EXPECT_EQ(second.error().holder, ::getpid());
  // The holder's file is left as it was.
  EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");

  // Released with its holder: the next taker gets it.
  *first = platform::InstanceLock{};
  auto third = platform::InstanceLock::acquire(path);
  EXPECT_TRUE(third) << third.error().text;
}

// A copy that was killed leaves its file behind, with its process id in it:
// that does not hold anybody off.
TEST(InstanceLock, TheFileOfAKilledHolderDoesNotCount) {
  TempDir dir;
  const auto path = dir.path / "instance.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = platform::InstanceLock::acquire(path);
    char c = held ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  auto while_alive = platform::InstanceLock::acquire(path);
  ASSERT_FALSE(while_alive);
  EXPECT_EQ(while_alive.error().holder, child);
  EXPECT_NE(while_alive.error().text.find(std::to_string(child)), std::string::npos)
      << while_alive.error().text;

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(read_text(path), std::to_string(child) + "\n");
  auto after = platform::InstanceLock::acquire(path);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLock, WhatStandsAtTheNameIsNotFollowedOrTrusted) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& dir);
    bool taken;
  };
  const Case cases[] = {
      {"a stale file with junk",
       [](const fs::path& p, const fs::path&) { std::ofstream(p) << "abc\n99999999"; }, true},
      {"a link",
       [](const fs::path& p, const fs::path& d) {
         std::ofstream(d / "elsewhere") << "x";
         fs::create_symlink(d / "elsewhere", p);
       },
       false},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, false},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path / "instance.lock";
    c.make(path, dir.path);
    auto lock = platform::InstanceLock::acquire(path);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (lock) {
      EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");
    } else {
      EXPECT_EQ(lock.error().kind, platform::InstanceLockError::kSystem);
      EXPECT_FALSE(lock.error().holder);
    }
  }
  TempDir dir;
  std::ofstream(dir.path / "elsewhere") << "x";
  fs::create_symlink(dir.path / "elsewhere", dir.path / "instance.lock");
  (void)platform::InstanceLock::acquire(dir.path / "instance.lock");
  EXPECT_EQ(read_text(dir.path / "elsewhere"), "x");
}

// The companion programs the shell starts must not inherit the lock: they
// would hold it after the program ends.
TEST(InstanceLock, TheDescriptorIsCloseOnExec) {
  TempDir dir;
  auto lock = platform::InstanceLock::acquire(dir.path / "instance.lock");
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
