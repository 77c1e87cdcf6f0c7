#pragma once
// The on-air handler of the beat port (UDP 50001), run as a task of its own
// for every on-air packet; beats and positions are applied by the beat loop
// itself, one at a time in arrival order.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "prolink/observer.h"
#include "prolink/on_air.h"

namespace prolink {

// `received_at`: when the loop took the packet in.
asio::awaitable<void> handle_on_air(OnAirPacket packet, std::string source_ip, rt::Instant received_at,
                                    SharedObserverState state,
                                    std::shared_ptr<const ObserverCallbacks> callbacks);

}  // namespace prolink
