#pragma once
// One running copy of the program per machine, whoever runs it.
//
// Two copies on one network stream two sets of deck packets to the QTN (the
// second one's playheads at 0), bind the status port beside each other and
// fight over settings.json. The lock is a listening unix socket under a fixed
// name in the abstract namespace: there is one such namespace per network
// namespace, every user reaches the same names in it, and binding a name
// writes nothing to any disk, so a full disk or a read-only home cannot let a
// second copy in. The system releases the name when the process ends in any
// way. A copy that is refused asks the holder's socket who holds it.
//
// Besides, an advisory lock (flock) on a file in the user's data folder keeps
// an older copy of this user (which knows only the file) and this one apart.
// That file is taken when it can be; a file that cannot be made or written
// (a full disk) does not let a second copy in, since the socket decides.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_options.h"

namespace platform {

// The name under which the program's copy listens.
inline constexpr std::string_view kInstanceSocketName = "velmaridon-ridiziv/instance";

struct InstanceLockError {
  enum Kind {
    kHeld,    // another process holds the lock
    kSystem,  // the lock could not be taken (`text` says why)
  } kind = kSystem;
  // The holder's process id and user, when they are known.
  std::optional<pid_t> holder;
  std::optional<uid_t> holder_uid;
  std::string text;
};

class InstanceLock {
 public:
  InstanceLock() = default;

  // Takes the socket name `socket_name` and then the file lock at `file`
  // without waiting; either held by another process refuses. A file that
  // cannot be opened or written only loses its part (`file_note()` says why).
  // Only a regular file is used: a link, folder or FIFO at the name is never
  // followed. The descriptors are close-on-exec, so programs that this one
  // starts do not keep the lock alive.
  static std::expected<InstanceLock, InstanceLockError> acquire(
      const std::filesystem::path& file, std::string_view socket_name = kInstanceSocketName);

  int fd() const { return socket_.get(); }
  int file_fd() const { return file_.get(); }
  // Why the file's part is missing or incomplete; empty when it is held and names this process.
  const std::string& file_note() const { return file_note_; }
  explicit operator bool() const { return static_cast<bool>(socket_); }

 private:
  UniqueFd socket_;
  UniqueFd file_;
  std::string file_note_;
};

}  // namespace platform
