#pragma once
// The observer's sockets and the local networks it checks devices against.
//
// Every socket is tied to the chosen interface only through the local address
// it is bound to (no bind-to-device), and every socket is close-on-exec.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/interfaces.h"
#include "prolink/deck_verdict.h"
#include "stagelinq/wire.h"

namespace stagelinq {

using SharedUdp = std::shared_ptr<asio::ip::udp::socket>;

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
// How long bytes we sent may stay unacknowledged before the system gives the
// connection up. A device's kernel acknowledges within milliseconds whether
// or not the device has anything to say, so only a device that is gone
// (cable, power) reaches this; without it a write succeeds into the send
// buffer for the many minutes TCP retransmits by default. It is the stream's
// loss: twice the device's, as the retransmissions back off, so a link back
// within the device's loss (5 s) is acknowledged before the limit.
inline constexpr auto kUnacknowledgedLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(prolink::kDeckLimits.beatinfo.loss);

// A TCP connection from `local` (port chosen by the system) to `remote`,
// given up after `timeout`, with kUnacknowledgedLimit as its user time-out.
// Errors: "socket: {}", "bind {}: {}", "connect {}: {}", "register socket: {}".
asio::awaitable<std::expected<std::shared_ptr<asio::ip::tcp::socket>, std::string>> tcp_connect_bound(
    Ipv4 local, asio::ip::tcp::endpoint remote, std::chrono::milliseconds timeout = kConnectTimeout);

// A non-blocking UDP socket with address reuse, broadcast and port reuse,
// bound to `at` and registered with `executor`; the system's error text.
std::expected<SharedUdp, std::string> bound_udp(asio::ip::udp::endpoint at,
                                                const asio::any_io_executor& executor);

struct LocalNet {
  std::string name;
  Ipv4 address;
  Ipv4 netmask;
};

// Every IPv4 address with a netmask, in the system's order; empty on failure.
std::vector<LocalNet> local_ipv4_nets(const platform::InterfaceSource& interfaces);

struct Reachability {
  bool reachable = true;
  std::optional<std::pair<std::string, Ipv4>> hint;  // an interface whose network holds the device
};
Reachability check_reachable(const std::vector<LocalNet>& nets, Ipv4 interface_ip, Ipv4 device);

std::string unreachable_warning(std::string_view device_name, Ipv4 device, Ipv4 interface_ip,
                                const std::optional<std::pair<std::string, Ipv4>>& hint);

// 169.254.255.255 for a link-local interface address, else 255.255.255.255.
Ipv4 announce_broadcast(Ipv4 interface_ip);

}  // namespace stagelinq
