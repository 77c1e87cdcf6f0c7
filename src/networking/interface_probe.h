#pragma once
// One probe of the adapter watchdog: does a running interface hold an address?
//
// Anything the probe cannot judge counts as up, so that the watchdog never
// pauses the bridge on a guess: an address text that is not an IP address, a
// failed interface enumeration, and (while the interface list carries IPv4
// addresses only) any IPv6 address.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"

namespace networking {

// Against an enumeration result. Loopback interfaces count like any other;
// the interface's running flag must be set, the up flag alone is not enough.
bool interface_is_up(std::string_view address,
                     const std::expected<std::vector<platform::InterfaceEntry>, std::string>& entries);
// Enumerates `source` (only when the text parses).
bool interface_is_up(std::string_view address, const platform::InterfaceSource& source);
// This machine's interfaces.
bool interface_is_up(std::string_view address);

// The index of the interface that holds the IPv4 address; 0 when none does,
// when the text is not an IPv4 address or the list cannot be read.
unsigned interface_index(std::string_view address, const platform::InterfaceSource& source);
unsigned interface_index(std::string_view address);

// The adapter (interface name, hardware address) that holds the IPv4 address;
// nothing when none does or the text is not an IPv4 address.
std::optional<platform::Adapter> adapter_of(std::string_view address, const platform::InterfaceSource& source);
std::optional<platform::Adapter> adapter_of(std::string_view address);

// The IPv4 address the running adapter holds now (platform::address_of_adapter
// with `previous`, the address the bridge was on); nothing when it is gone or
// holds none.
std::optional<std::string> adapter_address(const platform::Adapter& adapter, std::string_view previous,
                                           const platform::InterfaceSource& source);
std::optional<std::string> adapter_address(const platform::Adapter& adapter, std::string_view previous);

}  // namespace networking
