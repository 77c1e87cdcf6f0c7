#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// A refused copy connects and asks who listens; the holder never accepts, so
// the queue is only as long as the refused copies that are starting at once.
constexpr int kBacklog = 16;

InstanceLockError system_error(std::string what, int err) {
  return InstanceLockError{InstanceLockError::kSystem, std::nullopt, std::nullopt,
                           what + ": " + error_text(err)};
}

std::optional<sockaddr_un> abstract_address(std::string_view name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Who listens under the name: the process and user that made the listening socket.
void ask_holder(const sockaddr_un& addr, socklen_t length, InstanceLockError& held) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length);
  while (r != 0 && errno == EINTR);
  if (r != 0) return;  // a full queue: the holder stays unnamed
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return;
  held.holder = cred.pid;
  held.holder_uid = cred.uid;
}

// The holder writes its id right after it takes the file; a reader that comes
// in between finds the file empty and looks again a few times.
std::optional<pid_t> holder_of(int fd) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n > 0) {
      std::string_view text(buf, static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
      pid_t pid = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (ec == std::errc{} && end == text.data() + text.size() && pid > 0) return pid;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string held_text(const InstanceLockError& held) {
  return held.holder ? "it is held by process " + std::to_string(*held.holder)
                     : "it is held by another process";
}

}  // namespace

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& file,
                                                                     std::string_view socket_name) {
  InstanceLock lock;
  socklen_t length = 0;
  const auto addr = abstract_address(socket_name, length);
  if (!addr) return std::unexpected(system_error("cannot use the lock name", EINVAL));
  lock.socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lock.socket_) return std::unexpected(system_error("cannot open the lock socket", errno));
  if (::bind(lock.socket_.get(), reinterpret_cast<const sockaddr*>(&*addr), length) != 0) {
    const int err = errno;
    if (err != EADDRINUSE) return std::unexpected(system_error("cannot take the lock socket", err));
    InstanceLockError held{InstanceLockError::kHeld, std::nullopt, std::nullopt, {}};
    ask_holder(*addr, length, held);
    held.text = held_text(held);
    return std::unexpected(std::move(held));
  }
  if (::listen(lock.socket_.get(), kBacklog) != 0)
    return std::unexpected(system_error("cannot listen on the lock socket", errno));

  const auto note = [&](std::string what, int err) {
    lock.file_note_ = what + " " + file.string() + ": " + error_text(err);
  };
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) {
    note("cannot open", errno);
    return lock;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    note("cannot use", EINVAL);
    return lock;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      note("cannot lock", errno);
      return lock;
    }
    // An older copy of this user, which knows only the file, in this or another network namespace.
    InstanceLockError held{InstanceLockError::kHeld, holder_of(fd.get()), std::nullopt, {}};
    held.text = held_text(held);
    return std::unexpected(std::move(held));
  }
  // Ours now: this process' id for a copy that reads only the file. A failed
  // write (a full disk) keeps the lock: the socket holds the others off.
  const std::string text = std::to_string(::getpid()) + "\n";
  std::string_view rest = text;
  off_t at = 0;
  if (::ftruncate(fd.get(), 0) != 0) note("cannot write", errno);
  while (lock.file_note_.empty() && !rest.empty()) {
    const ssize_t n = ::pwrite(fd.get(), rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note("cannot write", n < 0 ? errno : EIO);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  lock.file_ = std::move(fd);
  return lock;
}

}  // namespace platform
