#include "platform/own_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::expected<std::vector<std::uint8_t>, std::string> read_own_file(const std::string& path,
                                                                    std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto announced = static_cast<std::uint64_t>(st.st_size);
  if (announced > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(announced));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A file that grows while it is read is held to the same ceiling.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("larger than {} bytes", max_bytes));
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool is_own_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
