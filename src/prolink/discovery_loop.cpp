// Observer::discover_loop: receives on the discovery socket until the running
// flag goes false; the work is Discovery's.

#include <array>
#include <asio/this_coro.hpp>
#include <exception>

#include "prolink/discovery.h"
#include "prolink/observer_net.h"
#include "rt/log.h"
#include "rt/timed_receive.h"

namespace prolink {

asio::awaitable<void> Observer::discover_loop(SharedUdpSocket socket, LoopInputs in) {
  Discovery discovery(in, in.clock->now());
  rt::TimedReceiver receiver(socket, co_await asio::this_coro::executor, in.timings.queue_age_limit);
  std::array<std::uint8_t, 1024> buffer{};
  asio::ip::udp::endpoint from;
  // A pause of the process shows as a gap between two receives far beyond
  // their time-out; it is noted before any silence is judged.
  rt::PauseWatch pause(in.wake_clock, in.timings.discovery_receive_timeout);
  while (is_running(in.running)) {
    const auto n = co_await receiver.receive(buffer, from, in.timings.discovery_receive_timeout);
    // A failing callback must not end discovery: log it and go on.
    try {
      if (pause.paused()) note_pause_end(*in.state->write(), in.clock->now());
      if (n && from.address().is_v4()) {
        const auto sender = ipv4_text(from.address().to_v4());
        discovery.handle_datagram(std::span(buffer.data(), *n), sender.view(),
                                  in.clock->now() - receiver.queued_for());
      }
      const auto now = in.clock->now();
      if (discovery.housekeeping_due(now)) discovery.housekeeping(now);
    } catch (const std::exception& e) {
      VB_ERROR(rt::module_log("prolink"), "[PDL] discovery: {}", e.what());
    }
  }
}

}  // namespace prolink
