#pragma once
// The program's own files. Replacing one atomically: the bytes go to a
// temporary file in the same folder, are flushed to the disk and renamed into
// place. A crash or a full disk leaves the old file or the new one at the path,
// never a torn one, and a failed write leaves no temporary file behind.
// Reading one back: only a regular file, not through a link, without blocking
// (a FIFO in its place gives an error at once) and up to a size cap.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct AtomicWriteOptions {
  // Permission bits of the new file before the process's file-creation mask
  // (mkstemp alone would give 0600).
  mode_t mode = 0666;
};

// The operating system's error text on failure.
std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                   std::span<const unsigned char> bytes,
                                                   AtomicWriteOptions options = {});

// Whether `name` is a temporary file name of write_file_atomic for a file
// named `target`: the target's name, a dot and six letters or digits.
bool is_atomic_temp_name(std::string_view name, std::string_view* target = nullptr);

// Removes the temporary files that interrupted writes left in `folder`: names
// of write_file_atomic's form whose target `keep_target` accepts, regular
// files (a link or anything else is left alone, never followed), last
// modified more than `older_than` ago, so that a write still running in
// another process keeps its file. Returns how many were removed; a folder
// that cannot be read removes nothing. Blocking.
std::size_t sweep_atomic_temps(const std::string& folder, std::chrono::seconds older_than,
                               const std::function<bool(std::string_view target)>& keep_target);
struct ReadError {
  enum Kind {
    kOpen,        // `error` holds the errno of the open
    kNotRegular,  // a link, FIFO, device or folder stands at the path
    kTooLarge,    // more than the cap
    kRead,        // `error` holds the errno of the read
  } kind;
  int error = 0;
  // "not a regular file", "larger than N bytes" or the system's error text.
  std::string text(std::size_t max_bytes) const;
};

// What tells one version of a file from another: a new file renamed into
// place has another inode, and any write changes the change time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The whole content of a regular file of at most `max_bytes`. With `stamp`,
// also the file's stamp, left empty when the file changed while it was read.
std::expected<std::vector<std::uint8_t>, ReadError> read_own_file(const std::string& path,
                                                                  std::size_t max_bytes,
                                                                  std::optional<FileStamp>* stamp = nullptr);

}  // namespace platform
