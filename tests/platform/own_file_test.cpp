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
    // mkdtemp writes the final name into the array it is given, so the template must be a writable
    // array and not a literal.
    path = ::mkdtemp(tmpl);
  }
  // remove_all removes a symbolic link itself and not what it leads to, so the link to /dev/zero
  // is cleaned up without touching the device.
  ~TempDir() { fs::remove_all(path); }
};

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(OwnFile, OnlyARegularFileWithinItsCeilingIsRead) {
  struct Case {
    const char* what;
    // Creates the object under test at the first path. The second path is a spare in the same
    // directory, for the target of a link.
    std::function<void(const fs::path& at, const fs::path& other)> make;
    std::string error;  // empty: read
  };
  // The FIFO has no writer, so an ordinary blocking open for reading would hang here. The device
  // is reached through a link and would never come to an end if it were read.
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p, const fs::path&) { write_text(p, "0123456789"); }, ""},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a regular file",
       [](const fs::path& p, const fs::path& other) {
         // The target holds 10 bytes and would be accepted by its own name, so the refusal can
         // come only from the link.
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
    // is_own_file looks at the kind of file and not its size, so the 11-byte file counts as our
    // own although the read below refuses it.
    const bool regular = c.error.empty() || c.error.starts_with("larger than");
    EXPECT_EQ(platform::is_own_file(at.string()), regular);
    // The ceiling is inclusive: 10 bytes are read, 11 are not. The same 10 goes to text(), which
    // names it in the message.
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
  // In turn: no suffix, five characters instead of six, a dash for the dot, a character that is
  // not alphanumeric, and nothing before the suffix.
  for (const char* name : {"abc.rwf", "abc.rwf.a1B2c", "abc.rwf-a1B2c3", "abc.rwf.a1B2c!", ".a1B2c3"})
    EXPECT_FALSE(platform::is_atomic_temp_name(name)) << name;
}

// The stamp of a read tells one version of a file from another: a file
// replaced by a rename is another, whatever its size and times.
TEST(OwnFile, AReadsStampChangesWithTheFile) {
  TempDir dir;
  const fs::path p = dir.path / "wave.rwf";
  write_text(p, "0123456789");
  const auto stamp_of = [&] {
    std::optional<platform::FileStamp> stamp;
    EXPECT_TRUE(platform::read_own_file(p.string(), 100, &stamp));
    return stamp;
  };
  const auto first = stamp_of();
  ASSERT_TRUE(first);
  EXPECT_EQ(stamp_of(), first) << "the same file read again";
  // The new content also has 10 bytes, so a stamp that compared sizes alone would miss the change.
  ASSERT_TRUE(platform::write_file_atomic(
      p.string(), std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("abcdefghij"), 10)));
  const auto replaced = stamp_of();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, first);
  // A failed read leaves no stamp.
  std::optional<platform::FileStamp> none = platform::FileStamp{};
  // The stamp goes in filled, so the call has to clear it; leaving it untouched on failure would
  // not pass.
  EXPECT_FALSE(platform::read_own_file((dir.path / "missing").string(), 100, &none));
  EXPECT_FALSE(none);
}

}  // namespace
