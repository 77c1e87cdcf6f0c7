/*
 * Builds IPv4 UDP sockets from a set of options and reports side outcomes through the program's
 * log. Options go on before the bind, because address and port reuse have no effect on a bind
 * already made. A failed step either ends the attempt with its name and errno, or leaves a note
 * and lets the setup go on. The descriptor is owned throughout, so an early return closes the
 * socket.
 */
#include "platform/udp_socket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "rt/log.h"

namespace platform {

namespace {

std::unexpected<SocketError> failure(std::string_view step) {
  // Saved first, since a later call may overwrite errno; callers must return this directly after
  // the failing call.
  const int err = errno;
  return std::unexpected(SocketError{step, err, error_text(err)});
}

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

void socket_note(std::string_view line) {
  // Through the one logging path, so that the line has the log's form and reaches the log file.
  auto& log = rt::module_log("platform");
  // The prefix is seven characters long, hence substr(7); a line with neither prefix is logged
  // whole at info level.
  if (line.starts_with("[WARN] "))
    VB_WARN(log, "{}", line.substr(7));
  else if (line.starts_with("[INFO] "))
    VB_INFO(log, "{}", line.substr(7));
  else
    VB_INFO(log, "{}", line);
}

std::expected<UniqueFd, SocketError> open_udp_socket(const UdpSocketOptions& o) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return failure("socket");
  if (o.reuse_address && !set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return failure("set_reuse_address");
  if (o.reuse_port && !set_int(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) {
    socket_note(fmt::format("[WARN] SO_REUSEPORT failed: {}", error_text(errno)));
  }
  // With receive_buffer_required false, a refused request falls through and the socket keeps its
  // present size.
  if (o.receive_buffer && !set_int(fd.get(), SOL_SOCKET, SO_RCVBUF, *o.receive_buffer) &&
      o.receive_buffer_required) {
    return failure("set_recv_buffer");
  }
  // The kernel caps SO_RCVBUF at net.core.rmem_max; a process allowed to
  // (CAP_NET_ADMIN) gets the size it asked for all the same. Without that
  // right the capped size stands.
  if (o.receive_buffer) {
    const auto granted = receive_buffer_size(fd.get());
    if (granted && *granted < *o.receive_buffer)
      (void)set_int(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, *o.receive_buffer);
  }
  if (o.device_of && o.interfaces) {
    // Index 0 stands for no interface holding the address; that case and a failed tie both leave a
    // warning, and the socket is still bound below.
    if (const unsigned index = index_of_address(*o.device_of, *o.interfaces); index != 0) {
      if (auto r = bind_to_interface(fd.get(), index)) {
        socket_note(fmt::format("[INFO] IP_BOUND_IF set to interface index {}", index));
      } else {
        socket_note(fmt::format("[WARN] IP_BOUND_IF failed: {}", r.error()));
      }
    } else {
      socket_note(fmt::format("[WARN] Could not find interface index for {}", ipv4_text(*o.device_of)));
    }
  }
  if (o.broadcast && !set_int(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) return failure("set_broadcast");
  if (o.ttl) (void)set_int(fd.get(), IPPROTO_IP, IP_TTL, *o.ttl);

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(o.port);
  // The four bytes are already in wire order, so they are copied without the htons-style swap that
  // the port needs.
  std::memcpy(&sin.sin_addr.s_addr, o.address.data(), 4);  // network order: first byte first
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) return failure("bind");
  if (o.report_bound_address) {
    socket_note(fmt::format("[INFO] Socket bound to {}:{}", ipv4_text(o.address), o.port));
  }
  if (auto r = set_non_blocking(fd.get()); !r) return failure("set_nonblocking");
  return fd;
}

std::optional<int> receive_buffer_size(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return std::nullopt;
  return value;
}

}  // namespace platform
