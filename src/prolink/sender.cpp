/*
 * Collects the loop queries that decks are owed and sends them to the players, with a limit on
 * repeated error lines. send_loop_queries drives the rest: it takes the targets under the write
 * lock, releases it, then builds and sends one packet after another. A query is attempted once,
 * because taking it clears the flag whether or not the send works.
 */
#include "prolink/sender.h"

#include <fmt/format.h>

#include "platform/interfaces.h"
#include "prolink/metadata.h"

namespace prolink {

std::vector<LoopQueryTarget> take_loop_queries(ObserverState& state) {
  std::vector<LoopQueryTarget> out;
  for (auto& [player, d] : state.decks) {
    if (!d.loop_query_pending) continue;
    // Cleared before the checks, so a deck without a track or address loses its query instead of
    // keeping it for the next call.
    d.loop_query_pending = false;
    if (d.track_id != 0 && !d.ip.empty()) out.push_back({d.ip, d.player, d.track_id, d.track_slot});
  }
  return out;
}

// The track id is split high byte first: 0x01020304 becomes 01 02 03 04.
std::array<std::uint8_t, kQuerySize> build_loop_query(const Mac& mac, const LoopQueryTarget& t,
                                                      std::uint8_t link_id) {
  // Selector 6 of the profile for players other than the CDJ-3000 family.
  const QuerySelector loop{
      {static_cast<std::uint8_t>(t.track_id >> 24), static_cast<std::uint8_t>(t.track_id >> 16),
       static_cast<std::uint8_t>(t.track_id >> 8), static_cast<std::uint8_t>(t.track_id)},
      0,
      0,
      8,
      kKindLoop};
  return build_selector_query(mac, loop, t.player, t.track_slot, link_id);
}

void report_query_send_failure(const std::function<void(const std::string&)>& on_log,
                               rt::LogRateLimiter* limits, std::string_view kind, std::string_view ip,
                               const std::error_code& error) {
  if (!on_log) return;
  // An empty result means this line is held back; without a limiter the count is zero and each
  // failure is logged.
  const auto left_out = limits ? limits->admit(kind, ip) : std::optional<std::uint64_t>(0);
  if (!left_out) return;
  on_log(fmt::format("ERROR {} to {}:{}: {}{}", kind, ip, kStatusPort, error.message(),
                     rt::suppressed_suffix(*left_out)));
}

void send_loop_queries(UdpSocket& socket, const Mac& mac, const SharedObserverState& state,
                       std::uint8_t link_id, const ObserverCallbacks& callbacks,
                       rt::LogRateLimiter* send_errors) {
  std::vector<LoopQueryTarget> targets;
  {
    auto st = state->write();
    targets = take_loop_queries(*st);
  }
  for (const auto& t : targets) {
    const auto addr = platform::parse_ipv4(t.ip);
    if (!addr) continue;
    const asio::ip::udp::endpoint to(asio::ip::address_v4(*addr), kStatusPort);
    const auto packet = build_loop_query(mac, t, link_id);
    if (auto ec = send_datagram(socket, packet, to)) {
      report_query_send_failure(callbacks.on_log, send_errors, "loop query", t.ip, ec);
    }
  }
}

}  // namespace prolink
