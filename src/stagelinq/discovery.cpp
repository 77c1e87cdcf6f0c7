#include "stagelinq/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "prolink/deck_verdict.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "rt/task.h"
#include "rt/timed_receive.h"
#include "stagelinq/connection.h"
#include "stagelinq/deck_claim.h"
#include "stagelinq/sockets.h"

namespace stagelinq {

namespace {

constexpr std::size_t kReceiveBuffer = 4096;

spdlog::logger& slog() { return rt::module_log("stagelinq"); }

void report_problem(const StageLinqCallbacks& cb, const std::string& text) {
  if (cb.on_warning) {
    cb.on_warning(text);
  } else {
    VB_WARN(slog(), "{}", text);
  }
}

struct Announcer {
  SharedUdp socket;
  RunningFlag running;
  Token token;
  Ipv4 interface_ip;
  std::shared_ptr<Admission> tables;
  Millis every;
};

// Says HOWDY every period (broadcast, then to every known device) and EXIT
// once when the flag goes false. Send errors are ignored.
asio::awaitable<void> announce(Announcer a) {
  const auto howdy = build_discovery_packet(a.token, kOwnSourceName, kActionHowdy, 0);
  const asio::ip::udp::endpoint target(announce_broadcast(a.interface_ip), kDiscoveryPort);
  std::error_code ignored;
  std::vector<Ipv4> devices;
  while (is_running(a.running)) {
    a.socket->send_to(asio::buffer(howdy), target, 0, ignored);
    if (a.tables->try_device_addresses(devices)) {
      for (const auto& ip : devices) {
        a.socket->send_to(asio::buffer(howdy), asio::ip::udp::endpoint(ip, kDiscoveryPort), 0, ignored);
      }
    }
    co_await rt::sleep_for(a.every);
  }
  const auto exit = build_discovery_packet(a.token, kOwnSourceName, kActionExit, 0);
  a.socket->send_to(asio::buffer(exit), target, 0, ignored);
}

// Runs one admitted device's connection, then gives its table entries back
// and reports its decks as gone.
asio::awaitable<void> device_task(
    DeviceContext ctx, std::shared_ptr<Admission> tables,
    std::function<void(const std::string&, std::uint8_t, const std::string&)> on_device_disconnected,
    std::shared_ptr<const rt::Clock> clock) {
  const Token token = ctx.device.token;
  const std::uint8_t slot = ctx.slot;
  const auto connected = ctx.connected;
  const std::string ip = ctx.device.ip.to_string();
  const std::string name = ctx.device.software_name;
  const auto state = ctx.state;
  const std::uint64_t connection = ctx.connection_id;
  const auto removed = co_await handle_device_connection(std::move(ctx));
  tables->finished(token, slot, connected->load(), clock->now());
  if (on_device_disconnected) {
    for (const auto deck : removed) on_device_disconnected(ip, deck, name);
  }
  // Only now may a device that this one displaced take the decks back, so its
  // DeviceConnected follows these reports.
  release_decks(*state->write(), connection);
}

std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool is_filtered_software(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kExact = {
      "Arena", "Avenue", "vururerezu", "OfflineAnalyzer", "Offline Analyzer", "JM08", "SSS0"};
  for (auto n : kExact) {
    if (name == n) return true;
  }
  return name.starts_with("SoundSwitch") || name.find("Resolume") != std::string_view::npos;
}

asio::awaitable<void> discovery_loop(DiscoveryInputs in) {
  const auto& cb = in.callbacks;
  auto log = [&](const std::string& line) {
    if (cb.on_log) cb.on_log(line);
  };
  const auto strand = co_await asio::this_coro::executor;
  auto listener = bound_udp(asio::ip::udp::endpoint(Ipv4::any(), kDiscoveryPort), strand);
  if (!listener) {
    report_problem(cb, fmt::format("StageLinQ: can't listen for Denon players on port {} ({}). Close other "
                                   "software using StageLinQ, then restart the Ridiziv.",
                                   kDiscoveryPort, listener.error()));
    co_return;
  }
  log(fmt::format("StageLinQ discovery listening on port {}", kDiscoveryPort));
  auto announce_socket = bound_udp(asio::ip::udp::endpoint(in.interface_ip, 0), in.executor);
  if (!announce_socket) {
    report_problem(cb,
                   fmt::format("StageLinQ: the selected network interface ({}) isn't available ({}). The "
                               "Ridiziv will start when it is connected; otherwise select another interface.",
                               in.interface_ip.to_string(), announce_socket.error()));
    co_return;
  }

  auto tables = std::make_shared<Admission>(in.timings.admission);
  // Not kept: the announcer always sees the flag go false and says goodbye.
  rt::spawn(in.executor, "stagelinq announcer",
            announce(Announcer{*announce_socket, in.running, in.token, in.interface_ip, tables,
                               in.timings.announce_every}));

  StageLinqCallbacks device_callbacks = cb;
  device_callbacks.on_warning = nullptr;
  device_callbacks.on_device_disconnected = nullptr;
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  asio::ip::udp::endpoint from;
  // Announcements queued while this process was paused are dropped by their
  // arrival stamp: a device that left meanwhile is not brought back by them.
  rt::TimedReceiver receiver(*listener, strand, in.timings.queue_age_limit);
  rt::PauseWatch pause(in.wake_clock, in.timings.discovery_receive + in.timings.admission_pause);
  std::optional<rt::Instant> resumed_at;
  // The devices whose streams flow (prolink::present()), whatever their
  // announcements do; the loss is this run's admission expiry.
  std::vector<Token> there;
  // The datagram in hand, read into storage kept from one to the next.
  DiscoveredDevice announced;
  std::string action;
  prolink::DeckLimits limits = prolink::kDeckLimits;
  limits.statemap.loss = in.timings.admission.expire_after;

  while (is_running(in.running)) {
    const auto got = co_await receiver.receive(buffer, from, in.timings.discovery_receive);
    const auto now = in.clock->now();
    // The bridge's own pause, noticed here or by any other loop, is no
    // device's silence.
    if (in.state) {
      if (pause.paused()) prolink::note_pause_end(*in.state->write(), now);
      const auto mark = in.state->read()->pause.since();
      if (mark && (!resumed_at || *resumed_at < *mark)) {
        resumed_at = mark;
        tables->resumed(*mark);
      }
    } else if (pause.paused()) {
      tables->resumed(now);
    }
    // Once an expiry is due, not at every datagram: it reads the deck model.
    if (in.state && tables->expiry_due(now)) {
      there.clear();
      {
        auto st = in.state->read();
        // One record per device, however many decks it holds.
        for (const auto& slot : st->devices.entries) {
          const auto& device = slot.record;
          if (device.kind == prolink::SourceKind::StateMap &&
              prolink::present(device, st->pause, now, limits) != prolink::Presence::Gone)
            there.push_back(device.token);
        }
      }
    }
    tables->expire(now, there);
    if (!got) continue;
    if (!from.address().is_v4()) continue;
    const Ipv4 sender = from.address().to_v4();
    if (sender == in.interface_ip) continue;
    if (!parse_discovery_packet(std::span(buffer).first(*got), sender, now, announced, action) ||
        is_filtered_software(announced.software_name))
      continue;
    const DiscoveredDevice* const device = &announced;

    const auto heard = tables->heard(*device);
    if (heard == Admission::Heard::Refused) continue;
    // The device is on the link: its decks' silence is not its absence.
    if (in.state) prolink::note_announced(*in.state->write(), device->token, now);
    if (heard == Admission::Heard::New) {
      log(fmt::format("StageLinQ device discovered: {} v{} at {}:{} (source={})",
                      rt::escape_text(device->software_name), rt::escape_text(device->software_version),
                      sender.to_string(), device->port, rt::escape_text(device->source_name)));
    }
    if (!tables->due(device->token, now)) continue;

    const auto reach = check_reachable(local_ipv4_nets(*in.interfaces), in.interface_ip, sender);
    if (!reach.reachable) {
      if (tables->unreachable(device->token, sender, now)) {
        report_problem(cb, unreachable_warning(device->software_name, sender, in.interface_ip, reach.hint));
      }
      continue;
    }
    const auto ticket = tables->admit(device->token);
    if (!ticket) continue;
    co_await rt::sleep_for(in.timings.admission_pause);
    // Each device its own queue: no device's requests can push another's out.
    auto download_tx = make_download_channel();

    DeviceContext ctx{*device,          in.token,
                      in.interface_ip,  in.state,
                      in.running,       std::make_shared<std::atomic<std::uint8_t>>(0),
                      download_tx,      std::make_shared<std::atomic<bool>>(false),
                      ticket->slot,     ticket->is_retry,
                      device_callbacks, in.timings,
                      in.clients,       next_connection_id(),
                      ticket->end,      nullptr};
    if (in.state) {
      ctx.ft_clocks.clock = in.clock;
      ctx.ft_clocks.pause_end = [state = in.state] {
        return state->read()->pause.since().value_or(rt::Instant{});
      };
    }
    rt::spawn(in.executor, "stagelinq device",
              device_task(std::move(ctx), tables, cb.on_device_disconnected, in.clock));
  }
}

}  // namespace stagelinq
