// Observer::sender_loop: keepalives about once a second with the Link ID in
// use, sockets that follow the interface's address, loop queries, and
// metadata requests as RequestSchedule lets them go (at most one at a time
// per player). Each pass works first, then sleeps.

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <map>

#include "prolink/discovery.h"
#include "prolink/metadata.h"
#include "prolink/observer_net.h"
#include "prolink/sender.h"
#include "rt/log.h"

namespace prolink {

namespace {

std::optional<asio::ip::udp::endpoint> keepalive_target(const std::string& broadcast) {
  const auto a = platform::parse_ipv4(broadcast);
  if (!a) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::address_v4(*a), kDiscoveryPort);
}

bool elapsed_at_least(std::optional<rt::Instant> since, rt::Instant now, rt::Duration d) {
  return !since || now - *since >= d;
}

// Empties the query socket slot however the loop ends.
struct SlotClearer {
  SharedSocketSlot slot;
  ~SlotClearer() {
    if (slot) slot->set(nullptr);
  }
};

}  // namespace

asio::awaitable<void> Observer::sender_loop(LoopInputs in) {
  auto& log = rt::module_log("prolink");
  const auto& cb = in.callbacks;
  auto current = in.interface_addr;
  std::string broadcast = in.broadcast_text;
  VB_INFO(log, "[PDL] sender_loop: starting on {} \u2192 broadcast {}:{}", current.to_string(), broadcast,
          kDiscoveryPort);

  auto fd = create_send_socket(current, *in.interfaces);
  if (!fd) {
    cb.log(fmt::format("Cannot create send socket for {}", current.to_string()));
    co_return;
  }
  auto registered = register_socket(std::move(*fd), in.executor);
  if (!registered) {
    cb.log(fmt::format("Cannot convert send socket: {}", registered.error()));
    co_return;
  }
  SharedUdpSocket keepalive_socket = *registered;

  in.device_number->store(kObserverDeviceNumber);
  cb.log(fmt::format("Observer mode: device number {} (no slot claim)", kObserverDeviceNumber));
  if (!is_running(in.running)) co_return;

  cb.log("Keepalive starting");
  SlotClearer clearer{in.sender_socket};
  SharedUdpSocket query_socket = create_obs_socket(cb.on_log, current, in.executor, *in.interfaces);
  in.sender_socket->set(query_socket);

  // Shared with the request tasks, so that a gone interface's failed sends
  // give a line now and then, not one per datagram.
  const auto send_errors = std::make_shared<rt::LogRateLimiter>(in.clock);
  const DeviceName name = bridge_device_name();
  std::optional<rt::Instant> last_keepalive_at;
  rt::Instant last_address_check_at = in.clock->now();
  // One request task per player at most; a finished one's handle is released.
  std::map<std::uint8_t, rt::Task> request_tasks;
  RequestSchedule requests(in.timings.request_spacing);
  asio::steady_timer tick(co_await asio::this_coro::executor);

  while (is_running(in.running)) {
    try {
      const rt::Instant now = in.clock->now();
      if (now - last_address_check_at >= in.timings.address_check_interval) {
        const auto found = get_current_ip_for_mac(in.mac, *in.interfaces);
        if (!found || found->first == current) {
          last_address_check_at = now;
        } else {
          const auto old = current.to_bytes();
          current = found->first;
          broadcast = broadcast_for(current, *in.interfaces);
          cb.log(fmt::format("IP changed from {}.{}.{}.{} to {}", old[0], old[1], old[2], old[3],
                             current.to_string()));
          // On failure the old sockets stay in use; the next pass finds no
          // change and does not try this address again.
          auto nfd = create_send_socket(current, *in.interfaces);
          if (!nfd) {
            cb.log(fmt::format("Cannot create new send socket for {}", current.to_string()));
            continue;
          }
          auto ns = register_socket(std::move(*nfd), in.executor);
          if (!ns) {
            cb.log(fmt::format("Cannot convert new send socket: {}", ns.error()));
            continue;
          }
          keepalive_socket = *ns;
          cb.log(fmt::format("Recreated send socket for new IP {}", current.to_string()));
          query_socket = create_obs_socket(cb.on_log, current, in.executor, *in.interfaces);
          in.sender_socket->set(query_socket);
          cb.log(fmt::format("Send socket rebound to new IP {}", current.to_string()));
          last_address_check_at = now;
        }
      }

      if (elapsed_at_least(last_keepalive_at, now, in.timings.keepalive_interval)) {
        const std::uint8_t link_id = link_id_in_use(in.requested_link_id->load(), in.auto_link_id->load());
        in.effective_link_id->store(link_id);
        const std::uint8_t seen = in.devices_seen->load();
        const auto packet = build_keepalive(name, current.to_bytes(), in.mac, kObserverDeviceNumber,
                                            seen == 0 ? 1 : seen, link_id);
        // A failed keepalive is not reported; the next one follows a second later.
        if (auto to = keepalive_target(broadcast)) {
          const auto send = [&] { send_datagram(*keepalive_socket, packet, *to); };
          if (in.keepalive_gate) {
            in.keepalive_gate->send_if_open(send);
          } else {
            send();
          }
        }
        last_keepalive_at = now;
      }

      if (query_socket) {
        send_loop_queries(*query_socket, in.mac, in.state, in.effective_link_id->load(), cb,
                          send_errors.get());
      }

      if (query_socket) {
        std::erase_if(request_tasks, [](const auto& t) { return t.second.finished(); });
        std::vector<RequestSchedule::Due> due;
        const rt::Instant t = in.clock->now();
        {
          auto st = in.state->read();
          due = requests.due(st->decks, t, [&](std::uint8_t p) { return request_tasks.contains(p); });
        }
        if (!due.empty()) {
          const std::uint8_t link_id = in.effective_link_id->load();
          for (const auto& d : due) {
            request_tasks[d.player] =
                rt::spawn(in.executor, "metadata requests",
                          send_metadata_requests(query_socket, in.mac, in.state, cb.on_log, link_id, in.clock,
                                                 in.timings.metadata_query_pause, send_errors, d.player));
          }
          requests.started(due, t);
        }
      }
    } catch (const std::exception& e) {
      // A failing callback must not end the keepalives.
      VB_ERROR(log, "[PDL] sender_loop: {}", e.what());
    }
    tick.expires_after(in.timings.sender_tick);
    co_await tick.async_wait(asio::use_awaitable);
  }
  // The slot is emptied by `clearer`; a request task still sending keeps its
  // own reference to the query socket and finishes.
}

}  // namespace prolink
