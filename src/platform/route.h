#pragma once
// The system's own choice of the interface a datagram to an address leaves by.

#include <optional>

#include "platform/interfaces.h"

namespace platform {

// The index of the interface by which the routing table sends to `destination`
// now; none when no route leads there or the table cannot be asked. One
// blocking query of the kernel (waits at most a second): not for a hot path.
std::optional<unsigned> route_interface(const Ipv4& destination);

}  // namespace platform
