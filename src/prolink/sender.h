#pragma once
// Helpers of the sender loop (Observer::sender_loop): loop queries to players
// that have just entered a loop. The keepalive and the Link ID rule are in
// packets.h and discovery.h.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "prolink/observer.h"
#include "rt/rate_limit.h"

namespace prolink {

// A deck owed a loop query.
struct LoopQueryTarget {
  std::string ip;
  std::uint8_t player = 0;
  std::uint32_t track_id = 0;
  std::uint8_t track_slot = 0;
};

// Clears every deck's loop_query_pending and gives the flagged decks that
// have a track and an address, in deck order. Write lock.
std::vector<LoopQueryTarget> take_loop_queries(ObserverState& state);

// The loop query of one deck: kind 8 (loop data) for its track.
std::array<std::uint8_t, kQuerySize> build_loop_query(const Mac& mac, const LoopQueryTarget& t,
                                                      std::uint8_t link_id);

// Takes the owed loop queries and sends them to the players' port 50002 from
// `socket`, one after another; a failed send is reported and the next follows.
void send_loop_queries(UdpSocket& socket, const Mac& mac, const SharedObserverState& state,
                       std::uint8_t link_id, const ObserverCallbacks& callbacks,
                       rt::LogRateLimiter* send_errors = nullptr);

// A failed query send to a player's port 50002: "ERROR {kind} to {ip}:50002:
// {error}" through `on_log`. With `limits`, at most one such line per kind and
// player each period, with the count of those left out: a socket whose
// interface has gone fails every send until it is made again.
void report_query_send_failure(const std::function<void(const std::string&)>& on_log,
                               rt::LogRateLimiter* limits, std::string_view kind, std::string_view ip,
                               const std::error_code& error);

}  // namespace prolink
