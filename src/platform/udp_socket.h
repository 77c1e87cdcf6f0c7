#pragma once
// The one UDP socket factory of the program.
//
// Every socket is IPv4, non-blocking and close-on-exec (the shell launches
// companion programs, which must not inherit our ports). Each option is off
// unless asked for, so every caller states the options its socket needs.
//
// The factory reports some outcomes itself with "[WARN] " and "[INFO] " lines
// written straight to standard error, outside the logging facility: a failed
// port reuse, the interface a socket was tied to and the address it was bound
// to. Everything else is the caller's to log.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/interfaces.h"
#include "platform/socket_options.h"

namespace platform {

struct UdpSocketOptions {
  Ipv4 address{};              // local address to bind; 0.0.0.0 binds every address
  std::uint16_t port = 0;      // 0: an ephemeral port
  bool reuse_address = false;  // SO_REUSEADDR; a failure is an error
  bool reuse_port = false;     // SO_REUSEPORT; a failure is only a warning line
  bool broadcast = false;      // SO_BROADCAST; a failure is an error
  std::optional<int> ttl{};    // IP_TTL; a failure is ignored
  // SO_RCVBUF in bytes. The kernel may grant less (net.core.rmem_max); only a
  // refused request is an error, and only when `receive_buffer_required`.
  std::optional<int> receive_buffer{};
  bool receive_buffer_required = true;
  // Ties the socket to the interface that holds this address, found in
  // `interfaces`; the outcome is reported on standard error, and a failure
  // does not stop the socket.
  std::optional<Ipv4> device_of{};
  const InterfaceSource* interfaces = nullptr;
  bool report_bound_address = false;  // "[INFO] Socket bound to {}:{}" after the bind
};

// The step that failed ("socket", "set_reuse_address", "set_broadcast",
// "set_recv_buffer", "bind", "set_nonblocking"), its errno and the system's text.
struct SocketError {
  std::string_view step;
  int code = 0;
  std::string text;
};

std::expected<UniqueFd, SocketError> open_udp_socket(const UdpSocketOptions& options);

// The receive buffer the kernel granted, as it reports it; none on failure.
std::optional<int> receive_buffer_size(int fd);

// One "[WARN] …" or "[INFO] …" line of the socket layer, logged at that level
// (target "VelmaridonBridge::platform") without its prefix.
void socket_note(std::string_view line);

}  // namespace platform
