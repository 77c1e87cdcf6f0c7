#pragma once
// One running copy of the program per user.
//
// Two copies on one network stream two sets of deck packets to the QTN (the
// second one's playheads at 0) and fight over settings.json. The lock is an
// advisory lock (flock) on a file in the data folder, held through an open
// descriptor for the life of the process: the system releases it when the
// process ends in any way, so a file left by a killed copy holds nobody off.
// The file holds the holder's process id, for the message of the one refused.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/socket_options.h"

namespace platform {

struct InstanceLockError {
  enum Kind {
    kHeld,    // another open of the file holds the lock
    kSystem,  // the file could not be opened or locked (`text` says why)
  } kind = kSystem;
  // The holder's process id as its file gives it, when it gives one.
  std::optional<pid_t> holder;
  std::string text;
};

class InstanceLock {
 public:
  InstanceLock() = default;

  // Takes the lock at `path` without waiting and writes this process' id into
  // the file. Only a regular file is used: a link, folder or FIFO at the name
  // is refused, never followed. The descriptor is close-on-exec, so programs
  // that this one starts do not keep the lock alive.
  static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
