// One running copy per machine: the listening name, held for the life of the
// process and naming its holder, and the older copies' lock file.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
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

// A name of its own for each test: these run in the machine's namespace, beside a copy of the program.
std::string unique_name() {
  static int n = 0;
  return "velmaridon-ridiziv-test/" + std::to_string(::getpid()) + "/" + std::to_string(n++);
}

TEST(InstanceLock, ASecondTakerIsToldTheHoldersProcessIdAndUser) {
  TempDir dir;
  const auto name = unique_name();
  auto first = platform::InstanceLock::acquire(dir.path / "instance.lock", name);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->file_note(), "");
  EXPECT_EQ(read_text(dir.path / "instance.lock"), std::to_string(::getpid()) + "\n");

  // Another data folder (another user's) does not matter: the name is the machine's.
  TempDir other;
  auto second = platform::InstanceLock::acquire(other.path / "instance.lock", name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::InstanceLockError::kHeld);
  EXPECT_EQ(second.error().holder, ::getpid());
  EXPECT_EQ(second.error().holder_uid, ::getuid());

  // Released with its holder: the next taker gets it.
  *first = platform::InstanceLock{};
  auto third = platform::InstanceLock::acquire(other.path / "instance.lock", name);
  EXPECT_TRUE(third) << third.error().text;
}

// A copy that was killed, or whose disk was full when it started (its file
// could not be made or written), still holds the others off; once it is
// gone, its file holds nobody off.
TEST(InstanceLock, TheLockDependsOnNoWriteAndEndsWithItsHolder) {
  struct Case {
    const char* what;
    bool missing_folder;  // the file cannot be created
    bool no_writes;       // the file cannot be written (RLIMIT_FSIZE 0, as a full disk)
  };
  const Case cases[] = {{"a writable folder", false, false},
                        {"a file that cannot be created", true, false},
                        {"a file that cannot be written", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto name = unique_name();
    const auto path = c.missing_folder ? dir.path / "gone" / "instance.lock" : dir.path / "instance.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.no_writes) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
      }
      auto held = platform::InstanceLock::acquire(path, name);
      char r = held ? (held->file_note().empty() ? '1' : '2') : '0';
      [[maybe_unused]] auto n = ::write(ready[1], &r, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Ended on every way out of the case, a failed assertion's too.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{child};
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    // Held, with the file's part missing where the file could not be made or written.
    EXPECT_EQ(r, c.missing_folder || c.no_writes ? '2' : '1');
    auto while_alive = platform::InstanceLock::acquire(dir.path / "other.lock", name);
    ASSERT_FALSE(while_alive);
    EXPECT_EQ(while_alive.error().holder, child);
    EXPECT_NE(while_alive.error().text.find(std::to_string(child)), std::string::npos)
        << while_alive.error().text;

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    if (!c.missing_folder && !c.no_writes) {
      EXPECT_EQ(read_text(path), std::to_string(child) + "\n");
    }
    auto after = platform::InstanceLock::acquire(path, name);
    ASSERT_TRUE(after) << after.error().text;
    if (!c.missing_folder) {
      EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");
    }
  }
}

// An older copy of this user knows only the file: its lock on the file refuses a new copy too.
TEST(InstanceLock, AnOlderCopysFileLockRefuses) {
  TempDir dir;
  const auto path = dir.path / "instance.lock";
  std::ofstream(path) << "4242\n";
  const int old = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::flock(old, LOCK_EX | LOCK_NB), 0);
  auto lock = platform::InstanceLock::acquire(path, unique_name());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, platform::InstanceLockError::kHeld);
  EXPECT_EQ(lock.error().holder, 4242);
  ::close(old);
}

// Something else at the file's name is never followed or written: the lock is
// the name's alone then.
TEST(InstanceLock, WhatStandsAtTheFileNameIsNotFollowedOrTrusted) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& dir);
    bool file_taken;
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
    auto lock = platform::InstanceLock::acquire(path, unique_name());
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_EQ(lock->file_fd() >= 0, c.file_taken);
    EXPECT_EQ(lock->file_note().empty(), c.file_taken) << lock->file_note();
    if (c.file_taken) {
      EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n");
    }
  }
  TempDir dir;
  std::ofstream(dir.path / "elsewhere") << "x";
  fs::create_symlink(dir.path / "elsewhere", dir.path / "instance.lock");
  (void)platform::InstanceLock::acquire(dir.path / "instance.lock", unique_name());
  EXPECT_EQ(read_text(dir.path / "elsewhere"), "x");
}

// The companion programs the shell starts must not inherit the lock: they
// would hold it after the program ends.
TEST(InstanceLock, TheDescriptorsAreCloseOnExec) {
  TempDir dir;
  auto lock = platform::InstanceLock::acquire(dir.path / "instance.lock", unique_name());
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(lock->file_fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
