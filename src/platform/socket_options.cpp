/*
 * Holds the helpers for descriptors and sockets: ownership of a descriptor, error texts and two
 * socket settings. The settings report a failure as the system's text, taken from errno right
 * after the failing call.
 */
#include "platform/socket_options.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Moving an object onto itself would otherwise close its descriptor and lose it.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string error_text(int err) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns the text, which need not be in `buf`; the other returns a status and
  // fills `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
#else
  if (strerror_r(err, buf, sizeof buf) != 0) return "error " + std::to_string(err);
  return std::string(buf);
#endif
}

std::expected<void, std::string> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // Adds to the flags already set, since F_SETFL replaces them all.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> bind_to_interface(int fd, unsigned interface_index) {
#ifdef __APPLE__
  const int idx = static_cast<int>(interface_index);
  if (setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &idx, sizeof idx) != 0)
    return std::unexpected(error_text(errno));
  return {};
#else
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(interface_index, name) == nullptr) return std::unexpected(error_text(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return std::unexpected(error_text(errno));
  }
  return {};
#endif
}

}  // namespace platform
