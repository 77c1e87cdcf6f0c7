#pragma once
// What the kernel's neighbour table says of one address on one link, asked for that address
// alone, and an address lookup (an ARP request) the bridge sends itself, so that the kernel's
// word on a link is fresh: the kernel keeps an entry reachable for up to 45 s after its last
// confirmation, whether the host still answers or not.
//
// Both are plain system calls that do not wait; neither is for a hot path, but neither costs
// more with a larger table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/interfaces.h"
#include "platform/socket_options.h"

namespace platform {

// One neighbour entry: its state bits (NUD_*), how long ago the link last confirmed it and
// the hardware address it holds, when the kernel says.
struct NeighbourEntry {
  std::uint16_t state = 0;
  std::optional<std::uint32_t> confirmed_ms;
  std::optional<HardwareAddress> hardware{};
  bool operator==(const NeighbourEntry&) const = default;
};

// The kernel's state bits (the values of linux/neighbour.h). A host that only receives goes
// REACHABLE, STALE, DELAY, PROBE, REACHABLE for as long as it answers the kernel's own checks;
// INCOMPLETE is a lookup under way, FAILED one that went unanswered.
inline constexpr std::uint16_t kNeighbourIncomplete = 0x01;
inline constexpr std::uint16_t kNeighbourReachable = 0x02;
inline constexpr std::uint16_t kNeighbourStale = 0x04;
inline constexpr std::uint16_t kNeighbourDelay = 0x08;
inline constexpr std::uint16_t kNeighbourProbe = 0x10;
inline constexpr std::uint16_t kNeighbourFailed = 0x20;
inline constexpr std::uint16_t kNeighbourNoArp = 0x40;
inline constexpr std::uint16_t kNeighbourPermanent = 0x80;

// The hardware address that `target` answered from, when `frame` (an ARP packet, without its
// link-layer header) is an Ethernet/IPv4 reply from that address, whatever it was sent to
// (pure).
std::optional<HardwareAddress> parse_arp_reply(std::span<const std::uint8_t> frame, const Ipv4& target);

// How long the kernel of this machine takes at most, on one interface, from the last answer of
// a host that only receives to its entry's failure while datagrams go to it: the longest
// reachable time (1.5 times the base), the delay before its first check, and its unicast checks.
// None when the interface's settings cannot be read.
std::optional<std::chrono::milliseconds> kernel_failure_bound(const std::string& interface_name);

// The answer of the kernel to one query, read from one received datagram (pure): the entry,
// no entry for the address on that link, the kernel refused the query, or nothing of this
// query in the datagram (another's, or too short to tell).
struct NoNeighbour {
  bool operator==(const NoNeighbour&) const = default;
};
struct NeighbourRefused {
  int error = 0;
  bool operator==(const NeighbourRefused&) const = default;
};
struct NotThisQuery {
  bool operator==(const NotThisQuery&) const = default;
};
using NeighbourReply = std::variant<NotThisQuery, NeighbourEntry, NoNeighbour, NeighbourRefused>;
// `ticks_per_second`: the unit of the kernel's ages (USER_HZ).
NeighbourReply parse_neighbour_reply(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                     const Ipv4& address, long ticks_per_second);

// Queries of the IPv4 neighbour table for one address on one interface (RTM_GETNEIGH with
// NDA_DST, not a dump). One thread at a time.
class NeighbourQuery {
 public:
  NeighbourQuery();
  // The entry; none when the link has none for the address; nothing when the table cannot be
  // asked (no netlink, outside Linux, a refused query).
  std::optional<std::optional<NeighbourEntry>> ask(unsigned interface_index, const Ipv4& address);

 private:
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  long ticks_per_second_ = 100;
};

// Address lookups sent by the bridge itself (an ARP request) on one interface, and the replies
// read back whatever their destination: a host that answers by broadcast leaves the kernel's
// entry stale, yet it answered. The kernel takes a unicast answer into its table like one of
// its own. Needs the right to send raw link-layer frames; without it `open_error()` says why
// and nothing is sent or read.
class AddressProbe {
 public:
  AddressProbe();
  const std::string& open_error() const { return open_error_; }
  bool usable() const { return static_cast<bool>(fd_); }
  // Asks on the interface who holds `target`, as `sender` at `hardware`: to every host of the
  // link, or to `to` alone when given (a check of a known host, as the kernel makes its own).
  // The system's error text, or empty when sent.
  std::string send(unsigned interface_index, const HardwareAddress& hardware, const Ipv4& sender,
                   const Ipv4& target, const std::optional<HardwareAddress>& to = std::nullopt) const;
  // Reads every ARP frame waiting, without blocking, and calls `replied` with the interface
  // index and hardware address of each reply from `target` (at most `limit` frames a call).
  void read_replies(const Ipv4& target, const std::function<void(unsigned, const HardwareAddress&)>& replied,
                    int limit = 256) const;

 private:
  UniqueFd fd_;
  std::string open_error_;
};

}  // namespace platform
