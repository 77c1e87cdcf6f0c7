#pragma once
// Why does a Pro DJ Link player that we can see send us no status?
//
// Compares the player's address and the address the bridge is bound to with
// the IPv4 ranges of this computer's adapters and produces a finding. A
// finding has a key (two findings are the same when their keys are equal) and
// a user text naming the affected players and saying what to do.
//
// Pure computation over values: no state, no locks, nothing sent. The link
// health loop is the caller; it enumerates adapters once per cycle.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/interfaces.h"

namespace link_diag {

using Ipv4 = platform::Ipv4;

// One IPv4 address of a local adapter; an interface with two addresses gives
// two Adapters with the same name.
struct Adapter {
  std::string name;
  Ipv4 ip{};
  Ipv4 mask{255, 255, 255, 255};  // when the system gives no netmask
  bool operator==(const Adapter&) const = default;
};

// `ip` AND `mask`.
Ipv4 network_of(const Adapter& a);
// Count of one bits of the mask (a non-contiguous mask still counts its ones).
int prefix_length(const Adapter& a);
// (x XOR ip) AND mask == 0, with the adapter's own mask.
bool on_range(const Adapter& a, const Ipv4& x);
// "169.254.0.0/16".
std::string network_text(const Adapter& a);

// The player is off the bound adapter's range; `right` has it on its range.
struct WrongInterface {
  Adapter bound;
  Adapter right;
  bool operator==(const WrongInterface&) const = default;
};
// The player is off the bound adapter's range and on no other adapter's.
struct OffSubnet {
  Adapter bound;
  bool operator==(const OffSubnet&) const = default;
};
// The player is on the bound range and on the range of `others` (never empty) too.
struct AmbiguousRange {
  Adapter bound;
  std::vector<Adapter> others;
  bool operator==(const AmbiguousRange&) const = default;
};
// The path looks right, yet the player sends no status.
struct SilentOnSubnet {
  Adapter bound;
  bool operator==(const SilentOnSubnet&) const = default;
};
// No local adapter holds the bound address.
struct BoundAdapterMissing {
  Ipv4 bound_ip{};
  bool operator==(const BoundAdapterMissing&) const = default;
};

struct Reason : std::variant<WrongInterface, OffSubnet, AmbiguousRange, SilentOnSubnet, BoundAdapterMissing> {
  using variant::variant;

  // "wrong:<right ip>", "offsubnet", "ambiguous", "silent" or "missing".
  std::string key() const;
  // The user text about the players named by `labels` (each "<name> at <ip>").
  std::string message(std::span<const std::string> labels) const;
  // Field-by-field rendering for log lines, e.g.
  // OffSubnet { bound: Adapter { name: "en0", ip: 10.0.0.2, mask: 255.0.0.0 } }
  std::string debug() const;
};

// The running, non-loopback-range IPv4 addresses of a list of interface
// entries, in list order: entries of interfaces without the running flag and
// every 127.x.y.z address are left out.
std::vector<Adapter> adapters_from(std::span<const platform::InterfaceEntry> entries);
// The adapters of an interface source; empty when enumeration fails.
std::vector<Adapter> local_adapters(const platform::InterfaceSource& source);
// The adapters of this computer.
std::vector<Adapter> local_adapters();

Reason diagnose(const Ipv4& player, const Ipv4& bound, std::span<const Adapter> adapters);

// For a player that does send status: WrongInterface (naming the adapter that
// has it on its range) or OffSubnet when it is off the bound adapter's range;
// nothing when it is on that range, when the bound address means every
// adapter (0.0.0.0) or when no adapter holds it (the adapter watchdog speaks
// for that). A bound 127.x.y.z address, which `adapters` never lists, counts
// as the adapter "loopback" with the mask 255.0.0.0.
std::optional<Reason> status_off_range(const Ipv4& player, const Ipv4& bound,
                                       std::span<const Adapter> adapters);
// The status-line sentence of such a finding about the players of `labels`.
std::string status_off_range_message(const Reason& finding, std::span<const std::string> labels);

}  // namespace link_diag
