// Files read back as our own: only a regular file of a bounded size, neither
// followed through a link nor waited on.

#include "platform/own_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/atomic_file.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/own_file_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(OwnFile, OnlyARegularFileWithinItsCeilingIsRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& other)> make;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p, const fs::path&) { write_text(p, "0123456789"); }, ""},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a regular file",
       [](const fs::path& p, const fs::path& other) {
         write_text(other, "0123456789");
         fs::create_symlink(other, p);
       },
       "not a regular file"},
      {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
       "not a regular file"},
      {"a device", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a file past the ceiling", [](const fs::path& p, const fs::path&) { write_text(p, "0123456789a"); },
       "larger than 10 bytes"},
      {"nothing", [](const fs::path&, const fs::path&) {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path at = dir.path / "file";
    c.make(at, dir.path / "other");
    const bool regular = c.error.empty() || c.error.starts_with("larger than");
    EXPECT_EQ(platform::is_own_file(at.string()), regular);
    const auto r = platform::read_own_file(at.string(), 10);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text(10);
      EXPECT_EQ(std::string(r->begin(), r->end()), "0123456789");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(10), c.error);
    }
  }
}

TEST(OwnFile, TemporaryNamesOfAtomicWrites) {
  std::string_view target;
  EXPECT_TRUE(platform::is_atomic_temp_name("abc.rwf.a1B2c3", &target));
  EXPECT_EQ(target, "abc.rwf");
  for (const char* name : {"abc.rwf", "abc.rwf.a1B2c", "abc.rwf-a1B2c3", "abc.rwf.a1B2c!", ".a1B2c3"})
    EXPECT_FALSE(platform::is_atomic_temp_name(name)) << name;
}

}  // namespace
