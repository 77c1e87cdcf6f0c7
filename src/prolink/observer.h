#pragma once
// prolink::Observer: the bridge's member of a Pro DJ Link network.
//
// Creation only inspects the interfaces (hardware and broadcast address); it
// opens no socket and starts no task. start() raises the running flag and
// spawns the loops on the runtime; the stop task announces the departure and
// lowers the flag, and each loop ends at its next check of it.
//
// Everything the loops share lives in shared handles (cells, state, socket
// slot, flag), so the observer itself may be dropped while its loops run. The
// cells are private: callers ask for a Link ID, read the one in use and send
// transport control through player_control(). The
// callback slots are filled before start: each task gets a copy of them as
// they were when start ran. Callbacks are never called while the deck model's
// lock is held, and may be called from any runtime thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "platform/socket_options.h"
#include "prolink/cdj_cue.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "prolink/packets.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace prolink {

using UdpSocket = asio::ip::udp::socket;
using SharedUdpSocket = std::shared_ptr<UdpSocket>;
using SharedByte = std::shared_ptr<std::atomic<std::uint8_t>>;
// The running flag. Loops read it at the top of every iteration; they wait on
// their sockets with time-outs, so a plain atomic is enough to end them.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Closed by the stop task before its first disconnect packet. The sender loop
// sends each keepalive while holding the gate open, so no keepalive can go out
// after the first disconnect, however the two tasks' threads interleave.
class KeepaliveGate {
 public:
  // Calls `send` unless the gate is closed; true when it was called.
  template <typename F>
  bool send_if_open(F&& send) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    send();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};
using SharedKeepaliveGate = std::shared_ptr<KeepaliveGate>;

// The query socket slot (local port 50006). Loop queries, metadata requests
// and transport control send through the socket it holds. Several tasks on
// different strands share one socket, so they send with send_datagram() (one
// non-blocking sendto each) and never start asynchronous operations on it.
class SocketSlot {
 public:
  SharedUdpSocket get() const {
    std::lock_guard lock(mutex_);
    return socket_;
  }
  void set(SharedUdpSocket s) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(s);
  }

 private:
  mutable std::mutex mutex_;
  SharedUdpSocket socket_;
};
using SharedSocketSlot = std::shared_ptr<SocketSlot>;

// One datagram from a socket that may be shared between tasks. The error is
// the send's own (would_block included); nothing is retried.
std::error_code send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                              const asio::ip::udp::endpoint& to);

// What player transport control needs of the Pro DJ Link observer: its query
// socket (local port 50006; empty until the sender loop has opened it), the
// Link ID in use and the MAC for the checksums. A default handle, as the
// StageLinQ mode has, holds no socket, uses Link ID 1 and an all-zero MAC.
struct PlayerControl {
  SharedSocketSlot socket;
  SharedByte link_id;
  Mac mac{};

  SharedUdpSocket query_socket() const { return socket ? socket->get() : nullptr; }
  std::uint8_t link_id_in_use() const { return link_id ? link_id->load() : 1; }
};

// The eleven callback slots, in their documented order; any may be empty.
struct ObserverCallbacks {
  std::function<void(const std::string& text)> on_log;
  std::function<void(std::uint16_t port, const std::string& what, const std::string& error)>
      on_port_bind_failed;
  std::function<void(const std::string& text)> on_warning;
  std::function<void(std::uint8_t player)> on_deck_changed;
  std::function<void()> on_mixer_changed;
  std::function<void(const std::string& ip, std::uint8_t number, const std::string& name)>
      on_device_connected;
  std::function<void(const std::string& ip, std::uint8_t number, const std::string& name)>
      on_device_disconnected;
  // The player assets name the track they were answered for: the deck's track
  // (id, source player and slot) when the answer was taken.
  std::function<void(std::uint8_t player, TrackRef track, std::uint16_t bytes_per_column,
                     std::vector<std::uint8_t> data)>
      on_waveform;
  std::function<void(std::uint8_t player, TrackRef track, std::vector<std::uint8_t> data)> on_beat_grid;
  std::function<void(std::uint8_t player, TrackRef track, std::vector<std::uint8_t> data)> on_wave_preview;
  std::function<void(std::uint8_t player, TrackRef track, std::vector<CdjCue> cues)> on_cues;

  void log(const std::string& text) const {
    if (on_log) on_log(text);
  }
};

// Periods and limits of the observer's loops. The defaults are the protocol's
// values; tests shorten them.
struct ObserverTimings {
  using ms = std::chrono::milliseconds;
  // discovery loop
  ms discovery_receive_timeout{500};
  ms housekeeping_interval{2000};
  // Other bridges, keepalive peers, NXS2 devices: the table's, unless a test shortens it.
  ms peer_expiry{std::chrono::duration_cast<ms>(kDeckLimits.peers.loss)};
  // Heard by nothing, neither a stream nor a keepalive, for more than this:
  // lost (prolink::present()). The table's, unless a test shortens it.
  ms device_loss_after{std::chrono::duration_cast<ms>(kDeckLimits.status.loss)};
  // sender loop
  ms sender_tick{100};
  ms keepalive_interval{1000};
  ms address_check_interval{5000};
  ms request_spacing{3000};     // between metadata retries, and between requests to one player
  ms metadata_query_pause{30};  // after every metadata query packet
  // receive loops and stop
  ms status_receive_timeout{1000};
  ms beat_receive_timeout{1000};
  ms disconnect_pause{100};
  // A datagram queued longer than this when read (the process was stopped or
  // the machine slept) is dropped: it must not revive a player or set a
  // playhead as if it were news. A mixer's levels and on-air flags are kept:
  // each stays true until the next (prolink/mixer_levels.h).
  ms queue_age_limit{2000};
};

// What a loop is given: shared handles and copies, never the observer itself.
struct LoopInputs {
  asio::any_io_executor executor;  // the runtime's pool, for the tasks a loop spawns
  asio::ip::address_v4 interface_addr;
  std::string broadcast_text;  // keepalive broadcast address computed at creation
  Mac mac{};
  SharedObserverState state;
  RunningFlag running;
  SharedKeepaliveGate keepalive_gate;
  SharedByte device_number, requested_link_id, auto_link_id, effective_link_id;
  SharedByte devices_seen;  // created with the value 1 for every start
  SharedSocketSlot sender_socket;
  ObserverCallbacks callbacks;
  ObserverTimings timings;
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<const rt::Clock> wake_clock;  // tells the process's own pauses; default rt::boot_clock()
  std::shared_ptr<const platform::InterfaceSource> interfaces;
};

// The address and port texts of the observer's fixed ports.
inline constexpr std::uint16_t kDiscoveryPort = 50000;
inline constexpr std::uint16_t kBeatPort = 50001;
inline constexpr std::uint16_t kStatusPort = 50002;
inline constexpr std::uint16_t kQueryPort = 50006;
inline constexpr std::uint8_t kObserverDeviceNumber = 5;

// What the stop task is given: copies taken when stop was called.
struct StopInputs {
  std::string broadcast_text;
  asio::ip::address_v4 interface_addr;
  std::uint8_t device_number = kObserverDeviceNumber;
  DeviceName name{};
  RunningFlag running;
  SharedKeepaliveGate keepalive_gate;
  std::shared_ptr<const platform::InterfaceSource> interfaces;
  std::chrono::milliseconds pause{100};
};

class Observer : public ObserverCallbacks {
 public:
  // The interface's IPv4 text; the only error is "invalid IPv4 address: {}".
  static std::expected<std::shared_ptr<Observer>, std::string> create(
      std::string_view ipv4,
      std::shared_ptr<const platform::InterfaceSource> interfaces = platform::system_interfaces(),
      std::shared_ptr<const rt::Clock> clock = rt::steady_clock());

  // The shared deck model, and the settings a caller may change before start.
  SharedObserverState state;
  ObserverTimings timings;
  std::shared_ptr<const rt::Clock> clock;

  const asio::ip::address_v4& interface_addr() const { return interface_addr_; }
  const std::string& broadcast_text() const { return broadcast_text_; }
  const Mac& mac() const { return mac_; }
  const std::shared_ptr<const platform::InterfaceSource>& interfaces() const { return interfaces_; }

  // The Link ID asked for, 0 for automatic; the discovery loop applies it. Any thread.
  void request_link_id(std::uint8_t id) { requested_link_id_->store(id); }
  std::uint8_t requested_link_id() const { return requested_link_id_->load(); }
  std::uint8_t auto_link_id() const { return auto_link_id_->load(); }
  std::uint8_t effective_link_id() const { return effective_link_id_->load(); }
  // The cell of the Link ID in use, which the UI reads while the bridge runs.
  SharedByte link_id_cell() const { return effective_link_id_; }
  // The handle transport control sends through.
  PlayerControl player_control() const { return PlayerControl{sender_socket_, effective_link_id_, mac_}; }
  // The query socket, once the sender loop has opened it.
  SharedUdpSocket query_socket() const { return sender_socket_->get(); }

  std::uint8_t device_number() const { return device_number_->load(); }
  bool running() const { return running_->load(); }
  // The flag's current value, without waiting.
  static bool is_running(const RunningFlag& flag) { return flag && flag->load(); }

  // Inputs for one loop: copies of the callbacks as they are now and a new
  // devices_seen cell holding 1.
  LoopInputs loop_inputs(asio::any_io_executor executor) const;

  // The keepalive send socket: `addr`:50000, broadcast, bound to the address.
  // Logs a warning and gives nothing on failure.
  static std::optional<platform::UniqueFd> create_send_socket(const asio::ip::address_v4& addr,
                                                              const platform::InterfaceSource& interfaces);
  // The query socket: `addr`:50006, registered with the runtime, TTL 255;
  // reports "Status-request socket bound to {}:{}" through `on_log`. Logs its
  // failures and gives nothing then.
  static SharedUdpSocket create_obs_socket(const std::function<void(const std::string&)>& on_log,
                                           const asio::ip::address_v4& addr,
                                           const asio::any_io_executor& executor,
                                           const platform::InterfaceSource& interfaces);

  // Raises the running flag and spawns, in this order, the start task, the
  // status loop and the beat loop on `executor`; returns their handles in that
  // order. Does no network I/O itself. An observer is started once.
  std::vector<rt::Task> start(asio::any_io_executor executor);
  // Spawns the stop task (keepalives end, three disconnects, then the flag goes false) and
  // returns at once; the task cannot be cancelled.
  void stop(asio::any_io_executor executor) const;
  StopInputs stop_inputs() const;

  // Task bodies. Each loop ends when it reads the running flag false at the
  // top of an iteration (or when its setup fails). Aborting the start task
  // does not stop the discovery and sender loops: only the flag does.
  static asio::awaitable<void> start_task(LoopInputs in);
  static asio::awaitable<void> discover_loop(SharedUdpSocket socket, LoopInputs in);
  static asio::awaitable<void> sender_loop(LoopInputs in);
  static asio::awaitable<void> status_loop(LoopInputs in);
  static asio::awaitable<void> beat_loop(LoopInputs in);
  static asio::awaitable<void> stop_task(StopInputs in);

 private:
  Observer() = default;

  asio::ip::address_v4 interface_addr_;
  std::string broadcast_text_;
  Mac mac_{};
  RunningFlag running_;
  SharedKeepaliveGate keepalive_gate_;  // closed for good by the stop task
  SharedByte device_number_;            // 5
  SharedByte requested_link_id_;        // 0 = automatic
  SharedByte auto_link_id_;             // 1
  SharedByte effective_link_id_;        // 1
  SharedSocketSlot sender_socket_;
  std::shared_ptr<const platform::InterfaceSource> interfaces_;
};

}  // namespace prolink
