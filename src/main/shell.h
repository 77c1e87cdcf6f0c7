#pragma once
// The wired shell: what connects the windows to the bridge on the main thread.
//
// Start-up fills the windows from the settings and sends the saved switches to
// the bridge; the handlers turn window callbacks into settings changes and
// bridge commands; three repeating timers keep the main window current (the
// bridge's GUI messages every 120 ms, the deck times every 30 ms, the interface
// list every 5 s). Everything here runs on the thread that made the windows,
// and reaches the bridge only through BridgeHandle, so tests drive it with a
// recording handle.
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/settings.h"
#include "networking/gui_command.h"
#include "networking/mixer_routing.h"
#include "networking/network_command.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "rt/channel.h"
#include "ui/app_window.h"
#include "ui/config_window.h"
#include "ui/mixer_config_window.h"

namespace networking {
class NetworkManager;
}

namespace shell {

// What the shell needs of the bridge.
class BridgeHandle {
 public:
  virtual ~BridgeHandle() = default;
  // Never waits; a bridge that is gone drops the command.
  virtual void send(networking::NetworkCommand command) = 0;
  virtual std::optional<std::uint8_t> current_link_id() const = 0;
  virtual std::optional<std::map<std::uint8_t, prolink::DeckState>> get_deck_snapshots() const = 0;
  // The decks with what may be told of them; by default every snapshot is
  // current, as it stands.
  virtual std::optional<std::map<std::uint8_t, prolink::DeckView>> get_deck_views() const {
    auto decks = get_deck_snapshots();
    if (!decks) return std::nullopt;
    std::map<std::uint8_t, prolink::DeckView> out;
    for (auto& [n, d] : *decks) {
      const prolink::Told told{prolink::DeckVerdict::Current, d.playhead.position_ms, d.playing,
                               d.play_state};
      out.emplace(n, prolink::DeckView{std::move(d), told});
    }
    return out;
  }
};

// The real bridge behind the handle.
std::shared_ptr<BridgeHandle> network_bridge(std::shared_ptr<networking::NetworkManager> manager);

// The services the handlers call outside the process.
struct Services {
  std::function<std::expected<std::vector<std::string>, std::string>()> get_ip_addresses;
  std::function<std::expected<void, std::string>(std::string_view name)> open_app;
  std::function<void()> check_for_updates;
  std::filesystem::path save_path;
  // A change is saved this long after the last one, so that a burst (every
  // keystroke of a field) costs one write, and a kill soon after a change
  // loses nothing. A failed save is tried again after `save_retry`.
  std::chrono::milliseconds save_delay{500};
  std::chrono::milliseconds save_retry{std::chrono::seconds(5)};
};
// The production services: the system's interfaces, the companion launcher,
// the update checker and the settings save path.
Services system_services();

// The Link ID the settings pin (1..8), or 0 for automatic.
std::uint8_t pinned_link_id(const settings::Settings& s);
// The Link ID the configuration window shows: link_id held to 1..8.
int shown_link_id(std::uint8_t link_id);
// A loaded record with link_id held to 1..8, as the window's field holds a
// typed one: the windows, the bridge and the next save then agree on it.
settings::Settings held_link_id(settings::Settings s);
// A playhead as "hh:mm:ss:mmm" (hours grow past two digits).
std::string format_deck_time(double position_ms);
// The Start Ridiziv sequence: stop, the QTN settings, the switches, start.
void start_bridge(BridgeHandle& bridge, const settings::Settings& s);

// The most messages the network-warning popup keeps; the oldest goes first.
inline constexpr std::size_t kMaxPortWarnings = 20;
inline constexpr int kDeckRows = 6;
inline constexpr int kMixerCards = 2;
// Follows a chosen interface address in the interface box that the system does not list.
inline constexpr std::string_view kNotPresentMark = " (not present)";

// The shell's shared state and every handler and timer body. Main thread only.
class Shell {
 public:
  Shell(std::shared_ptr<BridgeHandle> bridge, networking::SharedMixerRouting routing,
        settings::Settings initial, Services services);

  // The start-up steps that need the windows, in order: the initial window
  // values, the initial commands, the remaining main-window values. The
  // handles are kept weakly.
  void attach_windows(ui::AppWindow& app, ui::ConfigWindow& config, ui::MixerConfigWindow& mixer1,
                      ui::MixerConfigWindow& mixer2, const settings::Settings& initial);
  // Installs every window callback handler and the main window's close handler.
  void install_handlers();
  // Starts the 120 ms, 30 ms and 5 s timers (periods may be shortened in tests).
  void start_timers(rt::Receiver<networking::GuiCommand> gui_rx,
                    std::chrono::milliseconds gui_period = std::chrono::milliseconds(120),
                    std::chrono::milliseconds deck_period = std::chrono::milliseconds(30),
                    std::chrono::milliseconds interface_period = std::chrono::seconds(5));
  // Shut-down after the event loop: both fast timers stopped, the settings
  // saved, StopBridge, then `sleep` for the bridge to handle it. The save comes
  // first: whatever ends the process during the wait (the display going away
  // under it) finds the settings on disk. Gives the exit status; after a failed
  // loop nothing is sent or saved and it is 1.
  int shut_down(bool loop_ok, const std::function<void(std::chrono::milliseconds)>& sleep);
  // The same end from any thread, for a process that is being ended under the
  // event loop: the settings saved, StopBridge, `sleep`. Touches no window and
  // no timer, so it may run while the main thread is anywhere.
  void shut_down_from_any_thread(const std::function<void(std::chrono::milliseconds)>& sleep);
  // Tells the user in the main window's warning popup of something that start-up
  // found (a settings file set aside); after attach_windows.
  void tell_at_start(const std::string& text);
  // Saves the settings now when a change waits for its save (main thread).
  void save_pending_change();

  // Handlers (each also reachable through the window's callback).
  void ip_changed(const QString& text);
  void port_changed(int value);
  // An edit of the QTN IP or Port field ended: what it typed takes effect.
  void qtn_edit_finished();
  void multicast_disabled(bool on);
  void nfs_disabled(bool on);
  void bridge_toggled(bool on);
  void interface_changed(int row);
  void ip_box_opened();
  void open_config();
  void open_mixer_config(int mixer);
  void mixer_saved(int mixer, const ui::MixerRouting& routing);
  void open_companion(std::string_view name);
  void set_deck_shift(bool on);
  void set_link_id_manual(bool manual);
  void set_link_id(int n);
  void protocol_changed(int index);
  void check_for_update();

  // Timer bodies.
  void gui_command_tick(rt::Receiver<networking::GuiCommand>& rx);
  void timecode_tick();
  void refresh_interfaces();

  settings::Settings settings() const;
  std::vector<std::string> interface_addresses() const;
  std::array<std::optional<std::uint8_t>, kMixerCards> mixer_slots() const;
  bool timers_running() const;
  // Whether a change waits for its (debounced) save.
  bool save_pending() const;

 private:
  // Marks the record changed and (re)starts the save timer; the settings lock is held.
  void changed_locked();
  // Writes the record; the settings lock is held. Gives the failure text, or nothing.
  std::optional<std::string> save_locked();
  // Shows or clears the failed-save sentence after a save.
  void show_save_result(const std::optional<std::string>& failure);
  // Writes status_warning from its parts: the adapter notice, the wrong-adapter
  // warning and a failed save.
  void show_status_line();
  void apply(const networking::GuiCommand& command, ui::AppWindow& app);
  // Empties every deck and mixer card, as their disconnects would: a new run
  // shows only what it hears itself (a device that left while the bridge was
  // stopped or paused gets no disconnect).
  void clear_device_cards(ui::AppWindow& app);
  // Every deck and mixer card in its not-connected look, for a bridge that paused or stopped.
  void show_cards_not_current(ui::AppWindow& app);
  // `condition` names what the message states ("" for an event): the message goes from the
  // popup when withdraw_port_warnings is called with it.
  void append_port_warning(ui::AppWindow& app, const QString& message, std::string condition = {});
  // A condition ended: its messages leave the popup, which closes once none is left. Without
  // one, every message that states a condition goes (a run ended or began: it says again what holds).
  void withdraw_port_warnings(const std::optional<std::string>& condition);
  void restart_interface_timer();
  // The box's rows from the system's addresses and the chosen one; the list lock is held.
  void set_interface_rows(std::vector<std::string> system, const std::string& chosen);
  // At Start: says so when the chosen address is not one of this machine's.
  void check_chosen_interface(const settings::Settings& s);

  std::shared_ptr<BridgeHandle> bridge_;
  networking::SharedMixerRouting routing_;
  Services services_;

  mutable std::mutex settings_mutex_;
  settings::Settings settings_;
  settings::SaveFailureLog save_log_;
  bool dirty_ = false;  // guarded by settings_mutex_
  std::unique_ptr<QTimer> save_timer_;
  // The last address and port the QTN fields' edit under way typed (main thread).
  std::optional<std::string> edited_qtn_ip_;
  std::optional<std::uint16_t> edited_qtn_port_;

  // The parts of the status line (main thread).
  std::string interface_missing_;  // the chosen address was not this machine's at Start
  std::string adapter_notice_;
  // Finding key -> sentence, one per finding still true, in the order they were said.
  std::vector<std::pair<std::string, std::string>> wrong_adapters_;
  std::string save_failure_;
  std::string qtn_unreachable_;
  std::uint64_t qtn_reach_order_ = 0;
  // The chosen address the system did not list when the bridge was last started.
  std::string missing_at_start_;

  std::mutex players_mutex_;
  std::set<std::uint8_t> player_keys_{1, 2, 3, 4, 5, 6};
  // Decks whose card shows the not-current look because nobody hears them now.
  std::set<std::uint8_t> quiet_decks_;
  mutable std::mutex mixer_mutex_;
  std::array<std::optional<std::uint8_t>, kMixerCards> mixer_slots_;
  mutable std::mutex interfaces_mutex_;
  std::vector<std::string> interface_addresses_;
  std::vector<std::string> interface_labels_;  // the box's row texts, one per address
  // The popup's messages, so that the text stays bounded.
  struct PortWarning {
    QString text;
    std::string condition;
  };
  std::deque<PortWarning> port_warnings_;

  ui::WeakHandle<ui::AppWindow> app_;
  ui::WeakHandle<ui::ConfigWindow> config_;
  std::array<ui::WeakHandle<ui::MixerConfigWindow>, 2> mixers_;

  std::unique_ptr<QTimer> gui_timer_, timecode_timer_, interface_timer_;
  std::shared_ptr<rt::Receiver<networking::GuiCommand>> gui_rx_;
};

}  // namespace shell
