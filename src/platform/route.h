#pragma once
// The system's own choice of the interface a datagram to an address leaves by.

#include <optional>

#include "platform/interfaces.h"

namespace platform {

// The interface by which the routing table sends to `destination` now, and
// whether it leads through a gateway (a router) rather than to the
// destination on the interface's own link; none when no route leads there or
// the table cannot be asked. One blocking query of the kernel (waits at most
// a second): not for a hot path.
struct RouteChoice {
  unsigned index = 0;
  bool via_gateway = false;
};
std::optional<RouteChoice> route_to(const Ipv4& destination);

}  // namespace platform
