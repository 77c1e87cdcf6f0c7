#include "networking/network_manager.h"

#include <openssl/crypto.h>

#include <asio/io_context.hpp>
#include <thread>
#include <utility>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/thread_name.h"

namespace networking {

NetworkManager::NetworkManager(rt::Sender<GuiCommand> gui_tx, std::string cache_dir,
                               SharedMixerRouting routing, BridgeConfig config)
    : observer_state_slot(std::make_shared<StateSlot>()),
      mixer_routing(std::move(routing)),
      link_id_slot(std::make_shared<LinkIdSlot>()) {
  config = with_defaults(std::move(config));
  clock_ = config.clock;
  // OpenSSL sets itself up at the first digest, reading its configuration
  // file; done here on the caller's thread, not in a handler on the worker.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);

  auto [tx, rx] = rt::make_channel<NetworkCommand>();
  command_tx = tx;

  // Built on the calling thread, then owned by the bridge thread for good.
  auto runtime = std::make_unique<rt::Runtime>(config.workers);
  CommandLoopInputs in{std::move(cache_dir), std::move(rx),       std::move(tx),
                       std::move(gui_tx),    mixer_routing,       observer_state_slot,
                       link_id_slot,         runtime->executor(), std::move(config)};
  in.blocking = runtime->blocking_executor();
  in.push = runtime->push_executor();
  in.push_threads = runtime->push_threads();

  // The thread drives the command loop itself; the tasks the loop spawns run
  // on the runtime's workers. The loop keeps a sender of its own channel, so
  // it never returns and nothing ever joins the thread.
  std::thread([runtime = std::move(runtime), in = std::move(in)]() mutable {
    rt::name_this_thread("vb-bridge");
    asio::io_context bridge;
    rt::spawn(bridge.get_executor(), "bridge_command_loop", bridge_command_loop(std::move(in)));
    bridge.run();
    runtime->shutdown();
  }).detach();
}

void NetworkManager::start_bridge(std::string ip, std::string mode) const {
  command_tx.send(StartBridge{std::move(ip), std::move(mode)});
}
void NetworkManager::stop_bridge() const { command_tx.send(StopBridge{}); }
void NetworkManager::set_qtn_ip(std::string ip) const { command_tx.send(SetQtnIp{std::move(ip)}); }
void NetworkManager::set_nfs_enabled(bool enabled) const { command_tx.send(SetNfsEnabled{enabled}); }
void NetworkManager::set_deck_shift(bool enabled) const { command_tx.send(SetDeckShift{enabled}); }
void NetworkManager::set_link_id(std::uint8_t link_id) const { command_tx.send(SetLinkId{link_id}); }

std::optional<std::uint8_t> NetworkManager::current_link_id() const {
  const auto cell = link_id_slot->get();
  if (!cell) return std::nullopt;
  return cell->load();
}

std::optional<std::map<std::uint8_t, prolink::DeckState>> NetworkManager::get_deck_snapshots() const {
  // The slot's mutex is released (inside get) before the state is tried.
  const auto state = observer_state_slot->get();
  if (!state) return std::nullopt;
  const auto guard = state->try_read();
  if (!guard) return std::nullopt;
  return prolink::get_all_decks(**guard);
}

std::optional<std::map<std::uint8_t, prolink::DeckView>> NetworkManager::get_deck_views() const {
  const auto state = observer_state_slot->get();
  if (!state) return std::nullopt;
  const auto guard = state->try_read();
  if (!guard) return std::nullopt;
  return prolink::get_deck_views(**guard, clock_->now(), prolink::kDeckLimits);
}

}  // namespace networking
