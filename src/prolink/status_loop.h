#pragma once
// Handlers of the status port (UDP 50002) that run as tasks of their own:
// mixer and timing packets (type 0x39). Player data packets (type 0x56) are
// handled by prolink/data_packet.h, one after another on a strand of their own.
// CDJ status packets (type 0x0a) are applied by the status loop itself, in
// arrival order, so that an older packet can never undo a newer one.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prolink/observer.h"
#include "rt/rate_limit.h"

namespace prolink {

struct CdjStatus;

// The "Player {}: track→…" line of a track change, or nothing while `limits` holds back that
// player's line: a sender of junk status packets, each naming another track, must not turn into
// one line per packet. An admitted line carries the count of those left out before it.
std::optional<std::string> track_change_log_line(rt::LogRateLimiter& limits, std::uint8_t player,
                                                 const CdjStatus& status);

// One type-0x39 datagram: the 24-byte timing form or the mixer form.
// `received_at`: when the loop took the datagram in.
asio::awaitable<void> handle_mixer_packet(std::vector<std::uint8_t> datagram, std::string source_ip,
                                          rt::Instant received_at, SharedObserverState state,
                                          std::shared_ptr<const ObserverCallbacks> callbacks);

}  // namespace prolink
