// Observer::status_loop: the one reader of UDP 50002.
//
// CDJ status packets are parsed and applied here, one after another in
// arrival order: handling each in a task of its own would let a late, older
// packet of a player overwrite a newer one (its track id, play state or
// loop). The player's update is one write-lock section; the callbacks follow
// after the lock is released. Mixer and data packets go to tasks of their own
// (a mixer packet older than one applied already changes nothing).

#include "prolink/status_loop.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "prolink/data_packet.h"
#include "prolink/discovery.h"
#include "prolink/mixer_levels.h"
#include "prolink/mixer_packet.h"
#include "prolink/observer_net.h"
#include "prolink/packets.h"
#include "prolink/status_packet.h"
#include "rt/log.h"
#include "rt/timed_receive.h"

namespace prolink {

namespace {

constexpr std::size_t kMinDatagram = 20;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr int kSocketBuffer = 2 * 1024 * 1024;
constexpr std::uint8_t kTypeData = 0x56;

// Address reuse but no port reuse, and no tie to an interface; a refused
// receive buffer counts as a failed bind.
std::expected<SharedUdpSocket, std::string> bind_status_socket(const asio::any_io_executor& ex) {
  auto fd = platform::open_udp_socket(
      {.port = kStatusPort, .reuse_address = true, .ttl = 255, .receive_buffer = kSocketBuffer});
  if (!fd) return std::unexpected(fd.error().text);
  return register_socket(std::move(*fd), ex);
}

void handle_cdj_status(std::span<const std::uint8_t> datagram, std::string_view ip, rt::Instant now,
                       const LoopInputs& in, rt::LogRateLimiter& track_lines) {
  const auto status = parse_cdj_status(datagram);
  if (!status) return;
  // A packet without a player number is identified by its sender under the
  // read lock first: one from an unknown address never takes the write lock.
  if (!is_player_number(status->device_number)) {
    if (in.state->read()->pid_for_ip(ip) == 0) return;
  }
  CdjStatusApplied applied;
  {
    auto st = in.state->write();
    applied = apply_cdj_status(*st, ip, *status, now);
    if (applied.accepted) forget_stale_addresses(*st);
  }
  const auto& cb = in.callbacks;
  if (applied.held_by_another) {
    if (auto left_out = track_lines.admit("held", std::string(ip)))
      cb.log(fmt::format("Ignoring status from {}: player {} is another device's on the link", ip,
                         status->device_number) +
             rt::suppressed_suffix(*left_out));
    return;
  }
  if (!applied.accepted) return;
  if (applied.first) {
    const std::string ip_text(ip);
    const std::string name(status->name.view());
    cb.log(player_connected_line(applied.player, name, ip_text));
    if (cb.on_device_connected) cb.on_device_connected(ip_text, applied.player, name);
  }
  if (applied.track_changed && status->track_id != 0) {
    if (auto line = track_change_log_line(track_lines, applied.player, *status)) cb.log(*line);
  }
  if (applied.log_lkdc) {
    if (auto left_out = track_lines.admit("lkdc", std::to_string(applied.player)))
      cb.log(lkdc_track_line(*status) + rt::suppressed_suffix(*left_out));
  }
  if (cb.on_deck_changed) cb.on_deck_changed(applied.player);
}

}  // namespace

std::optional<std::string> track_change_log_line(rt::LogRateLimiter& limits, std::uint8_t player,
                                                 const CdjStatus& status) {
  const auto left_out = limits.admit("track", std::to_string(player));
  if (!left_out) return std::nullopt;
  return track_change_line(player, status) + rt::suppressed_suffix(*left_out);
}

asio::awaitable<void> handle_mixer_packet(std::vector<std::uint8_t> datagram, std::string source_ip,
                                          rt::Instant received_at, SharedObserverState state,
                                          std::shared_ptr<const ObserverCallbacks> callbacks) {
  if (datagram.size() == kTimingSize) {
    if (state->read()->pid_for_ip(source_ip) == 0) co_return;
    const auto record = parse_timing(datagram);
    if (!record) co_return;
    std::uint8_t player;
    {
      auto st = state->write();
      player = apply_timing(*st, source_ip, *record);
    }
    if (player != 0 && callbacks->on_deck_changed) callbacks->on_deck_changed(player);
    co_return;
  }
  const auto mixer = parse_djm_status(datagram);
  if (!mixer) co_return;
  bool first;
  {
    auto st = state->write();
    first = apply_djm_status(*st, *mixer, source_ip, received_at);
  }
  if (first) callbacks->log(mixer_first_line(mixer->name.view(), source_ip));
  if (callbacks->on_mixer_changed) callbacks->on_mixer_changed();
}

asio::awaitable<void> Observer::status_loop(LoopInputs in) {
  const auto& cb = in.callbacks;
  auto bound = bind_status_socket(in.executor);
  if (!bound) {
    report_bind_failure(cb, "status", kStatusPort,
                        "ProDJ Link status (no metadata, beat-grid, or track length)", bound.error());
    co_return;
  }
  SharedUdpSocket socket = *bound;
  cb.log(fmt::format("Status on {}:{}", in.interface_addr.to_string(), kStatusPort));

  // The handler tasks share one copy of the callbacks.
  const auto shared_cb = std::make_shared<const ObserverCallbacks>(cb);
  // Data packets run one at a time in arrival order, so that a fragment
  // cannot overtake the fragment 0 that opens its buffer.
  const auto data_ctx = std::make_shared<const DataPacketContext>(DataPacketContext{in.state, cb, in.clock});
  // Track-change and LKDC title lines, per player.
  rt::LogRateLimiter track_lines(in.clock);
  const asio::any_io_executor data_strand = asio::make_strand(in.executor);
  // A mixer's levels and flags hold until its next ones, however long they waited.
  rt::TimedReceiver receiver(socket, co_await asio::this_coro::executor, in.timings.queue_age_limit,
                             mixer_state_datagram);
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  asio::ip::udp::endpoint from;
  // The socket hands datagrams over in their order of arrival: a mixer packet
  // is dated no earlier than the one before it, whatever the wall clock that
  // dates the queue did meanwhile (a step, or a suspend the steady clock does
  // not count), so that an older one never outdates it.
  rt::Instant mixer_arrived = rt::Instant::min();
  while (is_running(in.running)) {
    const auto n = co_await receiver.receive(buffer, from, in.timings.status_receive_timeout);
    if (!n || *n < kMinDatagram || !from.address().is_v4()) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), *n);
    if (!has_magic(datagram)) continue;
    const auto ip = ipv4_text(from.address().to_v4());
    // Dated by its arrival, not by when it is handled.
    const rt::Instant arrived = in.clock->now() - receiver.queued_for();
    try {
      switch (datagram[kTypeOffset]) {
        case kTypeCdjStatus:
          handle_cdj_status(datagram, ip.view(), arrived, in, track_lines);
          break;
        case kTypeMixer:
          mixer_arrived = std::max(mixer_arrived, arrived);
          rt::spawn(in.executor, "prolink mixer packet",
                    handle_mixer_packet({datagram.begin(), datagram.end()}, std::string(ip.view()),
                                        mixer_arrived, in.state, shared_cb));
          break;
        case kTypeData:
          rt::spawn(
              data_strand, "prolink data packet",
              handle_data_packet_0x56({datagram.begin(), datagram.end()}, std::string(ip.view()), data_ctx));
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      // A failing callback must not end the status port.
      VB_ERROR(rt::module_log("prolink"), "[PDL] status loop: {}", e.what());
    }
  }
}

}  // namespace prolink
