#pragma once
// networking::NetworkManager: the UI's handle on the bridge.
//
// Creating it builds the bridge runtime (one worker per core), opens the
// command channel and starts the bridge thread, which runs the command loop
// until the process ends (the thread is detached; nothing joins it). From then
// on the UI thread and the bridge meet only through:
//   - command_tx, the NetworkCommand channel into the command loop;
//   - the GuiCommand channel whose sender the constructor takes over;
//   - two slots the command loop fills at a start and empties at a stop or
//     pause: the running observer's deck model and the Link ID cell in use.
//
// Every operation runs on the UI thread and returns without waiting for the
// bridge: sends never wait (both channels are unbounded), a slot's mutex is
// held only to copy or swap its handle, and the deck model is only tried.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "networking/command_loop.h"
#include "networking/gui_command.h"
#include "networking/mixer_routing.h"
#include "networking/network_command.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace networking {

class NetworkManager {
 public:
  // Takes over `gui_tx`; `cache_dir` goes to every waveform manager the
  // command loop creates. `config` carries the collaborators and periods
  // (defaults: the production ones).
  NetworkManager(rt::Sender<GuiCommand> gui_tx, std::string cache_dir, SharedMixerRouting mixer_routing,
                 BridgeConfig config = {});

  // The handle's fields, in their documented order. The shell also sends on
  // command_tx directly (SetQtnPort, SetMulticast, StopBridge ...).
  rt::Sender<NetworkCommand> command_tx;
  SharedStateSlot observer_state_slot;
  SharedMixerRouting mixer_routing;
  SharedLinkIdSlot link_id_slot;

  void start_bridge(std::string ip, std::string mode) const;
  void stop_bridge() const;
  void set_qtn_ip(std::string ip) const;
  void set_nfs_enabled(bool enabled) const;
  void set_deck_shift(bool enabled) const;
  void set_link_id(std::uint8_t link_id) const;

  // The Link ID in use; nothing while no Pro DJ Link observer runs.
  std::optional<std::uint8_t> current_link_id() const;
  // Copies of every deck with playheads advanced to now; nothing while no
  // observer runs or while a writer holds or waits for the deck model's lock.
  std::optional<std::map<std::uint8_t, prolink::DeckState>> get_deck_snapshots() const;
  // The same copies with each deck's verdict, for the window.
  std::optional<std::map<std::uint8_t, prolink::DeckView>> get_deck_views() const;

 private:
  std::shared_ptr<const rt::Clock> clock_;
};

}  // namespace networking
