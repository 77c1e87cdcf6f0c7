#include "networking/command_loop.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "networking/deck_update.h"
#include "networking/handlers.h"
#include "networking/interface_probe.h"
#include "networking/link_health.h"
#include "networking/push_loops.h"
#include "networking/qtn_listener.h"
#include "networking/watchdog.h"
#include "prolink/mixer_levels.h"
#include "rt/log.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

constexpr std::string_view kStageLinqMode = "denon";
constexpr std::string_view kFallbackQtnIp = "127.0.0.1";
constexpr std::uint16_t kDefaultQtnPort = 3650;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The settings kept for the next start.
struct NextStart {
  std::optional<std::string> qtn_ip;
  std::uint16_t qtn_port = kDefaultQtnPort;
  bool nfs = false;
  bool deck_shift = false;
  bool multicast = false;
  std::uint8_t link_id = 0;  // 0 = automatic
};

class CommandLoop {
 public:
  explicit CommandLoop(CommandLoopInputs in) : in_(std::move(in)) {}

  asio::awaitable<void> run() {
    for (;;) {
      std::optional<NetworkCommand> command = co_await in_.commands.receive();
      if (!command) co_return;
      try {
        co_await std::visit([this](auto& c) { return handle(std::move(c)); }, *command);
      } catch (const std::exception& e) {
        VB_ERROR(nlog(), "Bridge command failed: {}", e.what());
      }
    }
  }

 private:
  // A command the bridge sent itself in a generation that a start, stop or
  // pause has ended since: its decision no longer holds.
  bool outdated(std::uint64_t generation) const { return generation != 0 && generation != generation_; }

  asio::awaitable<void> handle(StartBridge c) {
    if (outdated(c.generation)) {
      VB_INFO(nlog(), "Not restarting the bridge on {}: it was stopped or started since", c.ip);
      co_return;
    }
    co_await start(std::move(c.ip), std::move(c.mode), c.generation != 0);
  }
  asio::awaitable<void> handle(StopBridge) {
    ++generation_;
    co_await stop(std::nullopt);
  }
  asio::awaitable<void> handle(PauseBridge c) {
    if (outdated(c.generation)) {
      VB_INFO(nlog(), "Not pausing the bridge for {}: it was stopped or started since", c.ip);
      co_return;
    }
    ++generation_;
    co_await stop(std::move(c));
  }

  asio::awaitable<void> handle(SetQtnIp c) {
    VB_INFO(nlog(), "Setting QTN IP to {}", c.ip);
    const bool changed = next_.qtn_ip != c.ip;
    next_.qtn_ip = std::move(c.ip);
    if (changed) follow_qtn_settings();
    co_return;
  }
  asio::awaitable<void> handle(SetQtnPort c) {
    VB_INFO(nlog(), "Setting QTN port to {}", c.port);
    const bool changed = next_.qtn_port != c.port;
    next_.qtn_port = c.port;
    if (changed) follow_qtn_settings();
    co_return;
  }
  asio::awaitable<void> handle(SetNfsEnabled c) {
    VB_INFO(nlog(), "Setting NFS enabled to {}", bool_text(c.enabled));
    next_.nfs = c.enabled;
    if (manager_) manager_->set_nfs_enabled(c.enabled);
    co_return;
  }
  asio::awaitable<void> handle(SetDeckShift c) {
    VB_INFO(nlog(), "Setting deck shift to {}", bool_text(c.enabled));
    next_.deck_shift = c.enabled;
    if (sender_) sender_->shift_decks.store(c.enabled);
    co_return;
  }
  asio::awaitable<void> handle(SetMulticast c) {
    const bool now = running() && next_.multicast != c.enabled;
    VB_INFO(nlog(), "Setting multicast enabled to {}{}", bool_text(c.enabled),
            now ? "" : " (applies on next StartBridge)");
    next_.multicast = c.enabled;
    if (now) follow_qtn_settings();
    co_return;
  }
  asio::awaitable<void> handle(SetLinkId c) {
    VB_INFO(nlog(), "Setting Link ID to {} (0=auto)", c.link_id);
    next_.link_id = c.link_id;
    if (prolink_) prolink_->request_link_id(c.link_id);
    co_return;
  }

  bool running() const { return sender_ && (prolink_ || stagelinq_); }

  // A QTN address, port or multicast changed while the bridge runs: the
  // shared sender moves to a sender made as the next start would make it
  // (egress rule and fallback included), so the QTN shown is the one that
  // gets the datagrams. The rest of the bridge runs on.
  void follow_qtn_settings() {
    if (!running()) return;
    const std::string qtn_ip = next_.qtn_ip.value_or(std::string(kFallbackQtnIp));
    auto fresh = in_.config.make_sender(qtn_ip, next_.qtn_port, next_.multicast, running_ip_);
    if (!fresh) {
      VB_ERROR(nlog(), "QTN sender error: {}", fresh.error());
      fresh = in_.config.make_sender(kFallbackQtnIp, next_.qtn_port, next_.multicast, running_ip_);
    }
    if (!fresh) {
      VB_ERROR(nlog(), "QTN sender error: {}", fresh.error());
      in_.gui_tx.send(Warning{fmt::format("The QTN address could not be changed: {}", fresh.error()), {}});
      return;
    }
    sender_->follow(**fresh);
    // The new QTN knows no titles: each deck's metadata goes out again with its next update.
    if (meta_sent_) meta_sent_->sent.write()->clear();
    VB_INFO(nlog(), "QTN datagrams now go to {}{}", sender_->unicast_target(),
            sender_->multicast_enabled() ? " and 239.0.0.1" : "");
  }

  void cancel_resume_watcher() {
    if (!resume_) return;
    resume_.abort();
    aborted_.push_back(std::exchange(resume_, rt::Task{}));
  }

  // What the running bridge learnt of its devices, kept for the next run of
  // the same mode: a device found on its number again is known at once, and
  // a mixer keeps the levels it last sent.
  void keep_device_records() {
    prolink::SharedObserverState state;
    if (prolink_) state = prolink_->state;
    if (stagelinq_) state = stagelinq_->state();
    if (!state) return;
    {
      const auto guard = state->read();
      carried_devices_ = prolink::device_records(*guard);
      carried_levels_ = prolink::mixer_levels(*guard);
    }
    carried_mode_ = prolink_ ? std::string("pioneer") : std::string(kStageLinqMode);
  }

  // A new run's model: the device records of the previous run of its mode, and its
  // listening begins now (nothing heard before it is current).
  void begin_run(const prolink::SharedObserverState& state, std::string_view mode) {
    auto guard = state->write();
    if (carried_mode_ == mode) {
      guard->carried_devices = carried_devices_;
      if (carried_levels_) prolink::carry_mixer_levels(*guard, *carried_levels_);
    }
    prolink::note_pause_end(*guard, in_.config.clock->now());
  }

  // The observers' stop tasks; nobody waits for them.
  void spawn_observer_stops() {
    if (prolink_) prolink_->stop(in_.runtime);
    if (stagelinq_) {
      rt::spawn(in_.runtime, "stagelinq stop",
                [](stagelinq::SharedStageLinqObserver o) -> asio::awaitable<void> {
                  co_await o->stop();
                }(stagelinq_));
    }
  }

  void spawn_task(std::string name, asio::awaitable<void> body) {
    tasks_.push_back(rt::spawn(in_.runtime, std::move(name), std::move(body)));
  }
  PushLoopOptions loop_options(std::string_view mode) const {
    auto options = push_loop_options(in_.config, mode);
    options.thread = in_.push_threads;
    return options;
  }
  void spawn_push_loop(std::string name, asio::awaitable<void> body) {
    tasks_.push_back(rt::spawn(in_.push ? in_.push : in_.runtime, std::move(name), std::move(body)));
  }

  // A start that cannot go on: the reason goes to the log and to the user.
  void start_failed(std::string reason) {
    VB_ERROR(nlog(), "{}", reason);
    in_.gui_tx.send(Warning{fmt::format("The bridge could not start: {}", reason), {}});
  }

  // `by_bridge`: a restart the bridge decided itself (watchdog, resume watcher), not the user's Start.
  asio::awaitable<void> start(std::string ip, std::string mode, bool by_bridge) {
    // The adapter this start is for: the running or paused bridge's for a restart it decided,
    // else the one last seen holding that address (a Stop and Start keep to the chosen adapter).
    std::optional<platform::Adapter> known = by_bridge ? adapter_ : std::nullopt;
    if (!known && last_adapter_ && last_adapter_->ip == ip) known = last_adapter_->adapter;
    ++generation_;
    // The stop work.
    cancel_resume_watcher();
    abort_tasks(tasks_, aborted_);
    keep_device_records();
    spawn_observer_stops();
    prolink_.reset();
    stagelinq_.reset();
    manager_.reset();
    in_.link_id_slot->clear();
    // Emptied here as well, so that a start that fails leaves nothing that
    // looks live to the UI.
    in_.state_slot->clear();
    // The aborted tasks may still hold their ports (status, beat and QTN
    // listener bind without reuse); the new ones bind only once they are gone.
    const auto late = co_await join_tasks(aborted_, in_.config.timings.restart_join_limit);
    if (!late.empty()) {
      VB_WARN(nlog(), "Starting although {} task(s) did not end within {} ms: {}", late.size(),
              in_.config.timings.restart_join_limit.count(), fmt::join(late, ", "));
    }

    const bool watched = !ip.empty() && ip != "0.0.0.0";
    // The address is gone from its adapter, which holds another now (a lease renewed just
    // before a Stop and Start, or again before this restart could probe): the adapter is
    // followed as the watchdog follows it, and the window told, so the setting follows too.
    if (watched && known && !in_.config.probe(ip)) {
      auto now = in_.config.adapter_address(*known, ip);
      if (now && *now != ip && in_.config.probe(*now)) {
        VB_WARN(nlog(),
                "[NET] network adapter {} now has the address {} instead of {} — starting bridge on it",
                known->name, *now, ip);
        in_.gui_tx.send(InterfaceAddressChanged{ip, *now, mode});
        ip = std::move(*now);
      }
    }

    const std::string qtn_ip = next_.qtn_ip.value_or(std::string(kFallbackQtnIp));
    VB_INFO(nlog(), "Starting bridge: mode={} ip={} QTN={}:{}", mode, ip, qtn_ip, next_.qtn_port);

    // An address still coming (a cable just plugged in, a lease or a
    // link-local address not yet there): an observer made now would take a
    // stand-in hardware address and broadcast address, and sockets tied to
    // no interface, for good. The start waits for the address instead, and
    // follows the adapter if it comes back with another.
    adapter_.reset();
    if (watched && !in_.config.probe(ip)) {
      sender_.reset();
      VB_WARN(nlog(), "[NET] network adapter {} is not present — the bridge starts when it appears", ip);
      // The user's Start is told by the window's own look at the address; a restart the bridge
      // decided has nobody else to say that it waits.
      if (by_bridge) in_.gui_tx.send(InterfaceLost{ip, mode});
      adapter_ = known;
      auto options = watchdog_options(in_.config.timings.resume_period);
      options.first_appearance = true;
      resume_ = rt::spawn(in_.runtime, "resume_when_adapter_returns",
                          resume_when_adapter_returns(ip, mode, in_.gui_tx, in_.own_tx, std::move(options)));
      co_return;
    }

    // Before any socket of this start is tied to the interface.
    const unsigned bound_index = in_.config.interface_index(ip);
    if (watched) adapter_ = in_.config.adapter_of(ip);
    if (adapter_) last_adapter_ = KnownAdapter{ip, *adapter_};
    auto sender = in_.config.make_sender(qtn_ip, next_.qtn_port, next_.multicast, ip);
    if (!sender) {
      VB_ERROR(nlog(), "QTN sender error: {}", sender.error());
      sender = in_.config.make_sender(kFallbackQtnIp, next_.qtn_port, next_.multicast, ip);
      if (!sender) {
        start_failed(fmt::format("QTN sender error: {}", sender.error()));
        co_return;
      }
    }
    (*sender)->shift_decks.store(next_.deck_shift);
    (*sender)->on_reach_change = [gui = in_.gui_tx](std::uint64_t order, const std::string& target,
                                                    const std::string& error) {
      gui.send(QtnReach{order, target, error});
    };
    sender_ = std::move(*sender);
    running_ip_ = ip;

    if (in_.config.make_waveform_manager) {
      manager_ = in_.config.make_waveform_manager(
          in_.cache_dir, make_waveform_callbacks(in_.runtime, sender_, in_.blocking), in_.blocking);
      if (manager_) manager_->set_nfs_enabled(next_.nfs);
    }

    const bool started = mode == kStageLinqMode ? start_stagelinq(ip) : start_prolink(ip);
    if (!started) co_return;

    if (watched) {
      auto options = watchdog_options(in_.config.timings.watchdog_period);
      options.bound_index = bound_index;
      spawn_task("interface_watchdog",
                 interface_watchdog(ip, mode, in_.gui_tx, in_.own_tx, std::move(options)));
    }
    VB_INFO(nlog(), "Bridge started");
    std::vector<std::string> names;
    for (const auto& t : tasks_) names.push_back(t.name());
    VB_DEBUG(nlog(), "Bridge tasks: {}", fmt::join(names, ", "));
  }

  // `push_period`: the mode's deck push period, which also paces stopped decks.
  DeckUpdateContext deck_context(prolink::SharedObserverState state,
                                 std::chrono::milliseconds push_period) const {
    return DeckUpdateContext{in_.runtime,
                             std::move(state),
                             sender_,
                             manager_,
                             std::make_shared<MetaSentMap>(),
                             std::make_shared<TrackIdMap>(),
                             in_.routing,
                             in_.config.clock,
                             std::make_shared<StoppedDeckPacing>(push_period)};
  }

  // For this run: its adapter and its generation.
  WatchdogOptions watchdog_options(std::chrono::milliseconds period) const {
    WatchdogOptions options{period, in_.config.probe, in_.config.interface_index};
    options.adapter = adapter_;
    options.adapter_address = in_.config.adapter_address;
    options.generation = generation_;
    options.kernel_changes = in_.config.kernel_changes;
    return options;
  }

  bool start_prolink(const std::string& ip) {
    auto created = in_.config.make_prolink_observer(ip);
    if (!created) {
      start_failed(fmt::format("Observer error: {}", created.error()));
      return false;
    }
    std::shared_ptr<prolink::Observer> observer = std::move(*created);
    begin_run(observer->state, "pioneer");
    auto context = deck_context(observer->state, in_.config.timings.push_period);
    meta_sent_ = context.meta_track_ids;
    install_prolink_handlers(*observer, in_.gui_tx, std::move(context));
    observer->request_link_id(next_.link_id);
    in_.state_slot->set(observer->state);
    in_.link_id_slot->set(observer->link_id_cell());
    for (auto& t : observer->start(in_.runtime)) tasks_.push_back(std::move(t));
    prolink_ = observer;

    const auto& timings = in_.config.timings;
    spawn_push_loop("ui_send_loop", ui_send_loop(observer, sender_, in_.routing, loop_options("pioneer")));
    spawn_task("link_health_loop",
               link_health_loop(observer->state, ip, in_.gui_tx,
                                LinkHealthOptions{timings.link_health_period, timings.silent_after,
                                                  in_.config.clock, observer->interfaces()}));
    spawn_task("waveform_request_loop",
               waveform_request_loop(manager_, sender_, observer->state, in_.routing, in_.gui_tx,
                                     observer->player_control(), in_.config.listener));
    return true;
  }

  bool start_stagelinq(const std::string& ip) {
    if (!in_.config.make_stagelinq_observer) {
      start_failed("StageLinQ observer error: StageLinQ is not available in this build");
      return false;
    }
    auto created = in_.config.make_stagelinq_observer(ip);
    if (!created || !*created) {
      start_failed(fmt::format("StageLinQ observer error: {}", created ? "no observer" : created.error()));
      return false;
    }
    stagelinq::SharedStageLinqObserver observer = std::move(*created);
    const auto state = observer->state();
    begin_run(state, kStageLinqMode);
    auto context = deck_context(state, in_.config.timings.statemap_push_period);
    meta_sent_ = context.meta_track_ids;
    install_stagelinq_handlers(observer->callbacks, in_.gui_tx, std::move(context));
    in_.state_slot->set(state);
    for (auto& t : observer->start(in_.runtime)) tasks_.push_back(std::move(t));

    spawn_push_loop("ui_send_loop_statemap",
                    ui_send_loop_statemap(state, sender_, in_.routing, loop_options(kStageLinqMode)));
    // No query socket in this mode, so every transport command is dropped.
    spawn_task("waveform_request_loop",
               waveform_request_loop(manager_, sender_, state, in_.routing, in_.gui_tx,
                                     prolink::PlayerControl{}, in_.config.listener));
    stagelinq_ = std::move(observer);
    return true;
  }

  // StopBridge (no pause) and PauseBridge.
  asio::awaitable<void> stop(std::optional<PauseBridge> pause) {
    cancel_resume_watcher();
    const bool was_running = prolink_ || stagelinq_;
    if (pause) {
      VB_INFO(nlog(), "Pausing bridge until network adapter {} returns", pause->ip);
    } else {
      VB_INFO(nlog(), "Stopping bridge");
    }
    keep_device_records();
    spawn_observer_stops();
    abort_tasks(tasks_, aborted_);
    if (manager_) co_await manager_->clear_cache();
    in_.state_slot->clear();
    in_.link_id_slot->clear();
    prolink_.reset();
    stagelinq_.reset();
    manager_.reset();
    sender_.reset();
    if (!pause) adapter_.reset();
    if (pause && was_running) {
      resume_ = rt::spawn(in_.runtime, "resume_when_adapter_returns",
                          resume_when_adapter_returns(pause->ip, pause->mode, in_.gui_tx, in_.own_tx,
                                                      watchdog_options(in_.config.timings.resume_period)));
    }
  }

  CommandLoopInputs in_;
  NextStart next_;
  std::shared_ptr<qtn::QtnSender> sender_;
  std::string running_ip_;       // the interface address of the running bridge's start
  SharedMetaSentMap meta_sent_;  // the running bridge's record of the metadata sent
  waveform::SharedWaveformManager manager_;
  std::shared_ptr<prolink::Observer> prolink_;
  stagelinq::SharedStageLinqObserver stagelinq_;
  TaskList tasks_;
  // Aborted by a stop or a restart and not yet seen to end; the next start waits for them.
  TaskList aborted_;
  rt::Task resume_;
  // One more for every start, stop and pause carried out.
  std::uint64_t generation_ = 0;
  // The adapter the running (or paused) bridge was started on.
  std::optional<platform::Adapter> adapter_;
  // The devices' records from the last run, and its mode.
  std::map<std::uint8_t, prolink::DeviceRecord> carried_devices_;
  std::optional<prolink::MixerLevels> carried_levels_;
  std::string carried_mode_;
  // The adapter the last start found, with the address it held then; kept through a Stop.
  struct KnownAdapter {
    std::string ip;
    platform::Adapter adapter;
  };
  std::optional<KnownAdapter> last_adapter_;
};

}  // namespace

PushLoopOptions push_loop_options(const BridgeConfig& config, std::string_view mode) {
  const auto period =
      mode == kStageLinqMode ? config.timings.statemap_push_period : config.timings.push_period;
  return PushLoopOptions{period, config.clock};
}

BridgeConfig with_defaults(BridgeConfig config) {
  if (!config.clock) config.clock = rt::steady_clock();
  if (!config.make_sender) {
    config.make_sender = [](std::string_view ip, std::uint16_t port, bool multicast,
                            std::string_view interface_ip) {
      return qtn::QtnSender::new_with_multicast(ip, port, multicast, interface_ip);
    };
  }
  if (!config.make_prolink_observer) {
    config.make_prolink_observer = [](std::string_view ip) { return prolink::Observer::create(ip); };
  }
  if (!config.probe) {
    config.probe = [](const std::string& ip) { return interface_is_up(ip); };
    config.kernel_changes = true;
  }
  if (!config.interface_index) {
    config.interface_index = [](const std::string& ip) { return interface_index(ip); };
  }
  if (!config.adapter_of) {
    config.adapter_of = [](const std::string& ip) { return adapter_of(ip); };
  }
  if (!config.adapter_address) {
    config.adapter_address = [](const platform::Adapter& adapter, const std::string& previous) {
      return adapter_address(adapter, previous);
    };
  }
  return config;
}

void abort_tasks(TaskList& tasks, TaskList& aborted) {
  for (auto& t : tasks) {
    t.abort();
    aborted.push_back(std::move(t));
  }
  tasks.clear();
}

asio::awaitable<std::vector<std::string>> join_tasks(TaskList& aborted, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& t : aborted) {
    if (t.finished()) continue;
    asio::steady_timer timer(executor, deadline);
    co_await (t.join() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  std::vector<std::string> late;
  for (const auto& t : aborted)
    if (!t.finished()) late.push_back(t.name());
  aborted.clear();
  co_return late;
}

asio::awaitable<void> bridge_command_loop(CommandLoopInputs in) {
  CommandLoop loop(std::move(in));
  co_await loop.run();
}

}  // namespace networking
