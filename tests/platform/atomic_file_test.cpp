#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
