#pragma once
// Handlers of the status port (UDP 50002) that run as tasks of their own:
// mixer and timing packets (type 0x39). Player data packets (type 0x56) are
// handled by prolink/data_packet.h, one after another on a strand of their own.
// CDJ status packets (type 0x0a) are applied by the status loop itself, in
// arrival order, so that an older packet can never undo a newer one.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "prolink/observer.h"

namespace prolink {

// One type-0x39 datagram: the 24-byte timing form or the mixer form.
asio::awaitable<void> handle_mixer_packet(std::vector<std::uint8_t> datagram, std::string source_ip,
                                          SharedObserverState state,
                                          std::shared_ptr<const ObserverCallbacks> callbacks);

}  // namespace prolink
