#pragma once
// The datagram transport of one NFS client: its socket, its pauses and its
// clock. The client takes it as a parameter so that tests drive the timing
// rules with a fake transport on a manual clock; production uses UdpTransport.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rt/clock.h"

namespace nfs {

// One received datagram: its length in the buffer and whether it came from
// the player's address (any port).
struct Received {
  std::size_t size = 0;
  bool from_host = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one datagram to the player at `port`; false when the send failed.
  virtual asio::awaitable<bool> send(std::span<const std::uint8_t> datagram, std::uint16_t port) = 0;
  // One datagram into `buffer` (cut to its size), waiting at most `timeout`;
  // nothing on a time-out or a receive error.
  virtual asio::awaitable<std::optional<Received>> receive(std::span<std::uint8_t> buffer,
                                                           std::chrono::nanoseconds timeout) = 0;
  // Discards every datagram already waiting, without blocking.
  virtual void drain() = 0;
  virtual asio::awaitable<void> pause(std::chrono::nanoseconds d) = 0;
  virtual rt::Instant now() const = 0;
};

// Periods of the client's timing rules; the defaults are the players' values.
struct Timing {
  std::uint16_t portmap_port = 111;
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
  // The pause before attempt k + 1 is k times this.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(2);
  std::chrono::nanoseconds lookup_pause = std::chrono::milliseconds(2);
  std::chrono::nanoseconds readdir_pause = std::chrono::milliseconds(5);
  std::chrono::nanoseconds read_wait = std::chrono::milliseconds(40);
  std::chrono::nanoseconds resend_after = std::chrono::milliseconds(400);
  // A download that receives less than stall_bytes (or the rest of the file,
  // when that is less) in stall_after ends as stalled: a one-byte drip or an
  // empty reply is traffic, not progress.
  std::chrono::nanoseconds stall_after = std::chrono::seconds(20);
  std::uint32_t stall_bytes = 64 * 1024;
  // A walk of the medium ends, incomplete, after this long in all.
  std::chrono::nanoseconds walk_budget = std::chrono::seconds(60);
};

// A UDP socket on the runtime: IPv4, bound to 0.0.0.0 on an ephemeral port,
// close-on-exec, non-blocking, 4 MiB receive buffer asked for. The error
// texts name the step that failed ("socket2 new: {}", "set_nonblocking: {}",
// "bind UDP: {}", "from_std: {}"). `host` must be an IPv4 address text.
std::expected<std::unique_ptr<Transport>, std::string> make_udp_transport(
    const asio::any_io_executor& executor, const std::string& host, std::shared_ptr<const rt::Clock> clock);

}  // namespace nfs
