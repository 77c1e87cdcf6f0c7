#pragma once
// Socket options that differ between platforms.

#include <expected>
#include <string>

namespace platform {

// Ties a socket to one interface, so that it sends and receives through that
// interface only: IP_BOUND_IF on macOS, SO_BINDTODEVICE on Linux. The error is
// the system's error text.
std::expected<void, std::string> bind_to_interface(int fd, unsigned interface_index);

// strerror text of an errno value.
std::string error_text(int err);

}  // namespace platform
