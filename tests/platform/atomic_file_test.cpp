#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = (dir.path / "x.rwf").string();
  ASSERT_TRUE(platform::write_file_atomic(target, bytes_of("old")));
  ASSERT_TRUE(platform::write_file_atomic(target, bytes_of("new contents")));
  EXPECT_EQ(read_all(target), "new contents");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, ModeIsTheRequestedOneLessTheMask) {
  TempDir dir;
  const auto target = (dir.path / "settings.json").string();
  const mode_t old = ::umask(022);
  ASSERT_TRUE(platform::write_file_atomic(target, bytes_of("{}")));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndReportsTheError) {
  TempDir dir;
  // A folder that does not exist: no temporary can be made, nothing changes.
  auto r = platform::write_file_atomic((dir.path / "missing" / "f").string(), bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("create temporary file"), std::string::npos);
  // A target that is a folder: the rename fails and the temporary is removed.
  fs::create_directory(dir.path / "taken");
  fs::create_directory(dir.path / "taken" / "inner");
  r = platform::write_file_atomic((dir.path / "taken").string(), bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

// Reading a file of ours back: what is not a regular file at the name is
// refused at once (a FIFO without a writer would block a plain open for ever),
// a link is not followed, and the cap holds for the size the file claims.
// Each read runs in a child process whose alarm ends a read that blocks.
TEST(OwnFile, OnlyARegularFileUpToTheCapIsRead) {
  TempDir dir;
  const auto good = dir.path / "good";
  std::ofstream(good, std::ios::binary) << "twelve bytes";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int expected;  // the ReadError kind, or -1 for the content
  };
  const Case cases[] = {
      {"regular", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "twelve bytes"; }, -1},
      {"at the cap", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(16, 'x'); },
       -1},
      {"over the cap", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(17, 'x'); },
       platform::ReadError::kTooLarge},
      {"sparse and huge",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary).close();
         fs::resize_file(p, 1u << 30);
       },
       platform::ReadError::kTooLarge},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       platform::ReadError::kNotRegular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, platform::ReadError::kNotRegular},
      {"link to a regular file", [&](const fs::path& p) { fs::create_symlink(good, p); },
       platform::ReadError::kNotRegular},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       platform::ReadError::kNotRegular},
      {"nothing", [](const fs::path&) {}, platform::ReadError::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path / c.name;
    c.make(path);
    const int expected = c.expected;
    EXPECT_EXIT(
        {
          ::alarm(20);
          auto r = platform::read_own_file(path.string(), 16);
          if (r) ::_exit(std::string(r->begin(), r->end()) == read_all(path) ? 100 : 101);
          ::_exit(r.error().kind);
        },
        ::testing::ExitedWithCode(expected < 0 ? 100 : expected), "");
  }
  auto missing = platform::read_own_file((dir.path / "none").string(), 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(16), std::strerror(ENOENT));
  auto big = platform::read_own_file((dir.path / "over the cap").string(), 16);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(16), "larger than 16 bytes");
  auto fifo = platform::read_own_file((dir.path / "fifo").string(), 16);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(16), "not a regular file");
}

}  // namespace
