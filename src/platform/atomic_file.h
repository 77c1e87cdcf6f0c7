#pragma once
// Replacing a file atomically: the bytes go to a temporary file in the same
// folder, are flushed to the disk and renamed into place. A crash or a full
// disk leaves the old file or the new one at the path, never a torn one, and
// a failed write leaves no temporary file behind.

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>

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

}  // namespace platform
