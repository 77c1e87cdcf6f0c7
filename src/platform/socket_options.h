#pragma once
// Socket options that differ between platforms.

#include <expected>
#include <string>
#include <utility>

namespace platform {

// An open descriptor, closed on destruction unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Ties a socket to one interface, so that it sends and receives through that
// interface only: IP_BOUND_IF on macOS, SO_BINDTODEVICE on Linux. The error is
// the system's error text.
std::expected<void, std::string> bind_to_interface(int fd, unsigned interface_index);

// Switches a descriptor to non-blocking mode.
std::expected<void, std::string> set_non_blocking(int fd);

// strerror text of an errno value.
std::string error_text(int err);

}  // namespace platform
