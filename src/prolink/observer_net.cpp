/*
 * Ties an IPv4 address, a hardware address and a broadcast address to one network interface, and
 * opens the UDP sockets that belong to it. The lookups walk lists from the InterfaceSource and
 * keep nothing between calls, so a result holds only for the moment it was read. Sockets are made
 * in steps: interface_socket_options fills the options, open_udp_socket yields a bound descriptor,
 * and register_socket moves that into a non-blocking asio socket.
 */
#include "prolink/observer_net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "rt/log.h"

namespace prolink {

namespace {

spdlog::logger& plog() { return rt::module_log("prolink"); }

platform::Ipv4 to_bytes(const asio::ip::address_v4& a) { return a.to_bytes(); }

}  // namespace

// Works in two passes because the IPv4 address and the hardware address may sit in different
// entries that share only the interface name: the first pass finds the name, the second looks at
// hardware addresses under it.
std::optional<Mac> get_mac_for_ip(std::string_view ip, const platform::InterfaceSource& interfaces) {
  const auto addr = platform::parse_ipv4(ip);
  if (!addr) return std::nullopt;
  auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  std::string name;
  for (const auto& e : *list) {
    if (e.ipv4 && *e.ipv4 == *addr) {
      name = e.name;
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  VB_DEBUG(plog(), "[PDL] Found interface '{}' for IP {}", name, ip);

  std::optional<Mac> local;
  list = interfaces.enumerate();
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    if (e.name != name || !e.hardware) continue;
    const auto& m = *e.hardware;
    if (platform::is_locally_administered(m)) {
      VB_DEBUG(plog(), "[PDL] Skipping locally-administered MAC {}", platform::hardware_text(m));
      // Kept as a last resort while the scan goes on, because a later entry of the same interface
      // may still carry a universally administered address.
      if (!local) local = m;
    } else {
      VB_DEBUG(plog(), "[PDL] Found hardware MAC {} for {}", platform::hardware_text(m), name);
      return m;
    }
  }

  if (auto out = interfaces.config_command_output(name)) {
    // A locally administered answer is refused here too, so it cannot displace the one already
    // found in the list.
    if (auto m = platform::parse_config_ether(*out); m && !platform::is_locally_administered(*m)) return *m;
  }

  if (local) {
    VB_WARN(plog(), "[PDL] Only found locally-administered MAC for {}, CDJs may reject packets", name);
    return local;
  }
  return std::nullopt;
}

std::string broadcast_for(const asio::ip::address_v4& addr, const platform::InterfaceSource& interfaces) {
  const auto bytes = to_bytes(addr);
  if (auto list = interfaces.enumerate()) {
    for (const auto& e : *list) {
      // A zero mask would turn every octet into 255, so such an entry is passed over like one
      // without a mask.
      if (!e.ipv4 || *e.ipv4 != bytes || !e.netmask || *e.netmask == platform::Ipv4{}) continue;
      platform::Ipv4 b{};
      // The complement is an int with its high bits set, and the cast keeps the low eight: octet
      // 20 under mask octet 240 gives 20 | 15 = 31.
      for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(bytes[i] | ~(*e.netmask)[i]);
      return platform::ipv4_text(b);
    }
  }
  return fmt::format("{}.{}.255.255", bytes[0], bytes[1]);
}

std::optional<std::pair<asio::ip::address_v4, std::string>> get_current_ip_for_mac(
    const Mac& mac, const platform::InterfaceSource& interfaces) {
  auto list = interfaces.enumerate();
  if (!list) return std::nullopt;
  std::string name;
  bool found = false;
  for (const auto& e : *list) {
    if (e.hardware && *e.hardware == mac) {
      name = e.name;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  list = interfaces.enumerate();
  if (!list) return std::nullopt;
  // Both candidates are gathered in one pass so that list order does not decide between them: a
  // 169.254 address listed second still beats an ordinary one listed first.
  std::optional<platform::Ipv4> first, link_local;
  for (const auto& e : *list) {
    if (e.name != name || !e.ipv4 || (*e.ipv4)[0] == 127) continue;
    if (!first) first = *e.ipv4;
    if (!link_local && (*e.ipv4)[0] == 169 && (*e.ipv4)[1] == 254) link_local = *e.ipv4;
  }
  const auto pick = link_local ? link_local : first;
  if (!pick) return std::nullopt;
  return std::make_pair(asio::ip::address_v4(*pick), name);
}

platform::UdpSocketOptions interface_socket_options(const asio::ip::address_v4& addr, std::uint16_t port,
                                                    bool bind_to_addr,
                                                    const platform::InterfaceSource& interfaces) {
  platform::UdpSocketOptions o;
  o.address = bind_to_addr ? to_bytes(addr) : platform::Ipv4{};
  o.port = port;
  o.reuse_address = true;
  o.reuse_port = true;
  o.device_of = to_bytes(addr);
  // Only the pointer is kept, so the source must outlive the use of these options.
  o.interfaces = &interfaces;
  o.report_bound_address = bind_to_addr;
  return o;
}

void report_bind_failure(const ObserverCallbacks& callbacks, std::string_view loop, std::uint16_t port,
                         const std::string& what, const std::string& error) {
  callbacks.log(fmt::format("Cannot bind {}: {}", loop, error));
  if (callbacks.on_port_bind_failed) callbacks.on_port_bind_failed(port, what, error);
}

std::expected<SharedUdpSocket, std::string> register_socket(platform::UniqueFd fd,
                                                            const asio::any_io_executor& executor) {
  try {
    auto s = std::make_shared<UdpSocket>(executor);
    s->assign(asio::ip::udp::v4(), fd.get());
    // Given up only once assign has succeeded. Before that, a throw leaves fd to close the
    // descriptor; from here on the socket owns it, and a second owner would close it twice.
    fd.release();
    // Sends never wait for buffer space: a full buffer is a failed send.
    s->non_blocking(true);
    return s;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

std::optional<platform::UniqueFd> Observer::create_send_socket(const asio::ip::address_v4& addr,
                                                               const platform::InterfaceSource& interfaces) {
  auto options = interface_socket_options(addr, kDiscoveryPort, true, interfaces);
  options.broadcast = true;
  options.ttl = 255;
  auto r = platform::open_udp_socket(options);
  if (!r) {
    VB_WARN(plog(), "[PDL] Failed to create send socket for {}: {}", addr.to_string(), r.error().text);
    return std::nullopt;
  }
  return std::move(*r);
}

SharedUdpSocket Observer::create_obs_socket(const std::function<void(const std::string&)>& on_log,
                                            const asio::ip::address_v4& addr,
                                            const asio::any_io_executor& executor,
                                            const platform::InterfaceSource& interfaces) {
  auto options = interface_socket_options(addr, kQueryPort, true, interfaces);
  options.ttl = 255;
  auto fd = platform::open_udp_socket(options);
  if (!fd) {
    VB_WARN(plog(), "Cannot bind obs port {} on {}: {}", kQueryPort, addr.to_string(), fd.error().text);
    return nullptr;
  }
  auto s = register_socket(std::move(*fd), executor);
  if (!s) {
    VB_WARN(plog(), "Cannot convert obs socket: {}", s.error());
    return nullptr;
  }
  if (on_log) on_log(fmt::format("Status-request socket bound to {}:{}", addr.to_string(), kQueryPort));
  return *s;
}

// The error_code overload hands a failure back as a value, so a full buffer does not throw into
// the caller's loop.
std::error_code send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                              const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return ec;
}

Ipv4Text ipv4_text(const asio::ip::address_v4& addr) {
  Ipv4Text t;
  const auto b = addr.to_bytes();
  char* p = t.data;
  for (std::size_t i = 0; i < 4; ++i) {
    // The longest text, four three-digit octets and three dots, takes 15 of the 16 bytes. to_chars
    // adds no terminator, so readers must go by size.
    p = std::to_chars(p, t.data + sizeof t.data, b[i]).ptr;
    if (i < 3) *p++ = '.';
  }
  t.size = static_cast<std::size_t>(p - t.data);
  return t;
}

}  // namespace prolink
