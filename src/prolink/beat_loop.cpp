// Observer::beat_loop: the one reader of UDP 50001 (beats, playhead positions,
// on-air flags). The socket takes no reuse option, so binding fails while
// another program holds the port.

#include "prolink/beat_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <exception>

#include "prolink/beat_packet.h"
#include "prolink/mixer_levels.h"
#include "prolink/observer_net.h"
#include "prolink/packets.h"
#include "rt/log.h"
#include "rt/timed_receive.h"

namespace prolink {

namespace {

constexpr std::size_t kMinDatagram = 20;

// No reuse option: binding fails while another program holds the port.
std::expected<SharedUdpSocket, std::string> bind_beat_socket(const asio::any_io_executor& ex) {
  auto fd = platform::open_udp_socket({.port = kBeatPort});
  if (!fd) return std::unexpected(fd.error().text);
  return register_socket(std::move(*fd), ex);
}

}  // namespace

asio::awaitable<void> handle_on_air(OnAirPacket packet, std::string source_ip, rt::Instant received_at,
                                    SharedObserverState state,
                                    std::shared_ptr<const ObserverCallbacks> callbacks) {
  bool first;
  {
    auto st = state->write();
    first = apply_on_air(*st, packet, source_ip, received_at);
  }
  if (first) callbacks->log(on_air_first_line(packet.name.view(), source_ip));
  if (callbacks->on_mixer_changed) callbacks->on_mixer_changed();
  co_return;
}

asio::awaitable<void> Observer::beat_loop(LoopInputs in) {
  const auto& cb = in.callbacks;
  auto bound = bind_beat_socket(in.executor);
  if (!bound) {
    report_bind_failure(cb, "beat", kBeatPort,
                        "ProDJ Link beat/position (CDJ timecodes will stay at 00:00:00:000)", bound.error());
    co_return;
  }
  SharedUdpSocket socket = *bound;
  cb.log(fmt::format("Beat on {}:{}", in.interface_addr.to_string(), kBeatPort));

  const auto shared_cb = std::make_shared<const ObserverCallbacks>(cb);
  // A mixer's levels and flags hold until its next ones, however long they waited.
  rt::TimedReceiver receiver(socket, co_await asio::this_coro::executor, in.timings.queue_age_limit,
                             mixer_state_datagram);
  std::array<std::uint8_t, 1024> buffer{};
  bool first_position_pending = true;
  asio::ip::udp::endpoint from;
  // On-air packets dated in their order of arrival (as in the status loop).
  rt::Instant on_air_arrived = rt::Instant::min();
  while (is_running(in.running)) {
    const auto n = co_await receiver.receive(buffer, from, in.timings.beat_receive_timeout);
    if (!n || !from.address().is_v4()) continue;
    const auto ip = ipv4_text(from.address().to_v4());
    const std::span<const std::uint8_t> datagram(buffer.data(), *n);
    if (datagram.size() < kMinDatagram || !has_magic(datagram)) continue;
    // Dated by its arrival: a position that waited in the queue was measured then.
    const rt::Instant arrived = in.clock->now() - receiver.queued_for();
    try {
      switch (datagram[kTypeOffset]) {
        case kTypeBeat: {
          const auto beat = parse_beat_packet(datagram);
          if (!beat) break;
          // The sender is looked up under the read lock; only a player may write.
          if (const auto mapped = in.state->read()->pid_for_ip(ip.view()); !is_player_number(mapped)) break;
          std::uint8_t player;
          {
            auto st = in.state->write();
            player = apply_beat(*st, ip.view(), *beat, arrived);
          }
          if (player != 0 && cb.on_deck_changed) cb.on_deck_changed(player);
          break;
        }
        case kTypePosition: {
          if (first_position_pending) {
            first_position_pending = false;
            cb.log(first_position_line(ip.view()));
          }
          PositionSource source;
          {
            auto st = in.state->read();
            source = position_source(*st, ip.view());
          }
          const auto position = parse_position(datagram, source.scrambled);
          if (!position || source.player == 0) break;
          {
            auto st = in.state->write();
            apply_position(*st, source.player, *position, arrived);
          }
          if (cb.on_deck_changed) cb.on_deck_changed(source.player);
          break;
        }
        case kTypeOnAir: {
          auto on_air = parse_on_air(datagram);
          if (!on_air) break;
          on_air_arrived = std::max(on_air_arrived, arrived);
          rt::spawn(in.executor, "prolink on-air packet",
                    handle_on_air(*on_air, std::string(ip.view()), on_air_arrived, in.state, shared_cb));
          break;
        }
        default:
          break;
      }
    } catch (const std::exception& e) {
      // A failing callback must not end the beat port.
      VB_ERROR(rt::module_log("prolink"), "[PDL] beat loop: {}", e.what());
    }
  }
}

}  // namespace prolink
