#pragma once
// The observer's interface lookups and its socket factory.
//
// The lookups read the interface list through a platform::InterfaceSource, so
// tests give them a fake list. The socket factory writes its own "[WARN] " and
// "[INFO] " lines straight to standard error, outside the logging facility.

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

// A non-blocking IPv4 UDP socket with address and port reuse, tied to the
// interface that holds `addr`, bound to `addr` (or 0.0.0.0) and `port`.
// The error is the system's text for the step that failed.
std::expected<platform::UniqueFd, std::string> create_bound_udp_socket_ex(
    const asio::ip::address_v4& addr, std::uint16_t port, bool broadcast, bool bind_to_addr,
    const platform::InterfaceSource& interfaces);

// Registers a bound descriptor with the runtime; the error text on failure
// (the descriptor is closed then).
std::expected<SharedUdpSocket, std::string> register_socket(platform::UniqueFd fd,
                                                            const asio::any_io_executor& executor);

// The receiving side of one loop's socket, with a time-out per receive.
//
// Create it in the receiving task with that task's executor (its strand), so
// that the time-out handler never runs beside the task. A receive on a busy
// socket touches no timer: one timer, armed for the current deadline, is
// re-armed only when it fires, so the receive path adds no allocation and no
// timer operation per datagram. A time-out cancels the pending receive only;
// a datagram that completed as the timer fired is still delivered.
class TimedReceiver {
 public:
  TimedReceiver(SharedUdpSocket socket, const asio::any_io_executor& task_executor);
  ~TimedReceiver();
  TimedReceiver(const TimedReceiver&) = delete;
  TimedReceiver& operator=(const TimedReceiver&) = delete;

  // One datagram into `buffer`, waiting at most `timeout`; nothing on a
  // time-out or a receive error. A datagram longer than the buffer is cut.
  asio::awaitable<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer,
                                                      asio::ip::udp::endpoint& from,
                                                      std::chrono::milliseconds timeout);

 private:
  struct Watch;
  static void arm(const std::shared_ptr<Watch>& watch);
  // Shared with the timer's handler, which may run after the receiver is gone.
  std::shared_ptr<Watch> watch_;
};

// Dotted text of an IPv4 address into a small fixed buffer (no allocation).
struct Ipv4Text {
  char data[16];
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};
Ipv4Text ipv4_text(const asio::ip::address_v4& addr);

}  // namespace prolink
