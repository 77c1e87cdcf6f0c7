#pragma once
// The observer's interface lookups and the options of its sockets.
//
// The lookups read the interface list through a platform::InterfaceSource, so
// tests give them a fake list.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/interfaces.h"
#include "platform/socket_options.h"
#include "platform/udp_socket.h"
#include "prolink/observer.h"
#include "prolink/packets.h"

namespace prolink {

// Used when no hardware address can be found: a fixed universally administered unicast address.
inline constexpr Mac kFallbackMac = {0x00, 0x1b, 0x21, 0x56, 0x42, 0x01};

// Hardware address of the interface that holds the IPv4 text: a universally
// administered link-layer address of that interface, else one from the
// interface configuration command's "ether" line, else the first locally
// administered one (with a warning), else nothing.
std::optional<Mac> get_mac_for_ip(std::string_view ip, const platform::InterfaceSource& interfaces);

// Broadcast address of the interface holding `addr` (address OR NOT mask), or
// "a.b.255.255" from the address's first two octets when no entry matches.
std::string broadcast_for(const asio::ip::address_v4& addr, const platform::InterfaceSource& interfaces);

// Current IPv4 address (and interface name) of the interface with this
// hardware address: its first 169.254.0.0/16 address, else its first address
// outside 127.0.0.0/8.
std::optional<std::pair<asio::ip::address_v4, std::string>> get_current_ip_for_mac(
    const Mac& mac, const platform::InterfaceSource& interfaces);

// Options of the observer's sockets on its interface (discovery, keepalive,
// query): address and port reuse, tied to the interface that holds `addr`,
// bound to `addr` (reported on standard error) or to 0.0.0.0.
platform::UdpSocketOptions interface_socket_options(const asio::ip::address_v4& addr, std::uint16_t port,
                                                    bool bind_to_addr,
                                                    const platform::InterfaceSource& interfaces);

// A loop that cannot bind its port and ends: "Cannot bind {loop}: {error}"
// through on_log, then on_port_bind_failed with what stops working.
void report_bind_failure(const ObserverCallbacks& callbacks, std::string_view loop, std::uint16_t port,
                         const std::string& what, const std::string& error);

// Registers a bound descriptor with the runtime; the error text on failure
// (the descriptor is closed then).
std::expected<SharedUdpSocket, std::string> register_socket(platform::UniqueFd fd,
                                                            const asio::any_io_executor& executor);

// Dotted text of an IPv4 address into a small fixed buffer (no allocation).
struct Ipv4Text {
  char data[16];
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};
Ipv4Text ipv4_text(const asio::ip::address_v4& addr);

}  // namespace prolink
