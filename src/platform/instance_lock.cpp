#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

namespace platform {
namespace {

// The holder writes its id right after it takes the lock; a reader that comes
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

std::unexpected<InstanceLockError> system_error(std::string what, const std::filesystem::path& path,
                                                int err) {
  return std::unexpected(InstanceLockError{InstanceLockError::kSystem, std::nullopt,
                                           what + " " + path.string() + ": " + error_text(err)});
}

}  // namespace

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return system_error("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error("cannot examine", path, errno);
  if (!S_ISREG(st.st_mode)) return system_error("cannot use", path, EINVAL);

  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return system_error("cannot lock", path, errno);
    InstanceLockError held{InstanceLockError::kHeld, holder_of(fd.get()), {}};
    held.text = held.holder ? "it is held by process " + std::to_string(*held.holder)
                            : "it is held by another process";
    return std::unexpected(std::move(held));
  }
  // Ours now: replace whatever an earlier holder left with this process' id.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return system_error("cannot write", path, errno);
  std::string_view rest = text;
  off_t at = 0;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd.get(), rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return system_error("cannot write", path, n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return InstanceLock(std::move(fd));
}

}  // namespace platform
