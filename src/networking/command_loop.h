#pragma once
// The bridge's command loop: the body of the bridge thread.
//
// It takes one NetworkCommand at a time, in arrival order, and handles it to
// completion before it receives the next. It alone owns the running bridge
// (sender, waveform manager, the one observer, the task list, the resume
// watcher) and the settings kept for the next start, and it is the only
// writer of the two slots through which the UI sees the running bridge.
//
// The loop runs on the bridge thread; every task it spawns runs on the
// runtime's worker pool (`runtime` below).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "networking/gui_command.h"
#include "networking/mixer_routing.h"
#include "networking/network_command.h"
#include "networking/push_loops.h"
#include "networking/qtn_listener.h"
#include "platform/interfaces.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "prolink/observer.h"
#include "qtn/sender.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/task.h"
#include "stagelinq/observer_api.h"
#include "waveform/manager_api.h"

namespace networking {

// A mutex around an optional shared handle, shared between the UI thread and
// the command loop. The mutex is held only to copy or swap the handle.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex_);
    value_.swap(v);
  }  // the old handle is released after the mutex
  void clear() { set(nullptr); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

using StateSlot = SharedSlot<rt::RwLocked<prolink::ObserverState>>;
using LinkIdSlot = SharedSlot<std::atomic<std::uint8_t>>;
using SharedStateSlot = std::shared_ptr<StateSlot>;
using SharedLinkIdSlot = std::shared_ptr<LinkIdSlot>;

using TaskList = std::vector<rt::Task>;

// Periods of the bridge's tasks. The defaults are the product's; tests shorten them.
struct BridgeTimings {
  using ms = std::chrono::milliseconds;
  ms push_period{10};           // Pro DJ Link deck push loop
  ms statemap_push_period{5};   // StageLinQ deck push loop
  ms link_health_period{2000};  // silent-player check
  // Discovered this long without status counts as silent.
  ms silent_after{std::chrono::duration_cast<ms>(prolink::kDeckLimits.unsent_status)};
  ms watchdog_period{2000};     // adapter probe while running
  ms resume_period{2000};       // adapter probe while paused
  ms restart_join_limit{2000};  // how long a start waits for aborted tasks to end
};

// `interface_ip`: the address the bridge starts on (see QtnSender::new_with_multicast).
using SenderFactory = std::function<std::expected<std::shared_ptr<qtn::QtnSender>, std::string>(
    std::string_view qtn_ip, std::uint16_t port, bool multicast, std::string_view interface_ip)>;
using ProlinkObserverFactory =
    std::function<std::expected<std::shared_ptr<prolink::Observer>, std::string>(std::string_view ipv4)>;
// Whether a running interface holds the address (the adapter watchdogs' probe).
using InterfaceProbe = std::function<bool(const std::string& ip)>;
// The index of the interface that holds the address, 0 when none: taken at
// each start, before any socket is made, for the watchdog to compare with.
using InterfaceIndexProbe = std::function<unsigned(const std::string& ip)>;
// The adapter (name, hardware address) that holds the address, nothing when
// none does: taken at each start, for the watchdogs to follow the adapter.
using AdapterProbe = std::function<std::optional<platform::Adapter>(const std::string& ip)>;
// The address that adapter runs with now, given the one the bridge was on.
using AdapterAddressProbe =
    std::function<std::optional<std::string>(const platform::Adapter& adapter, const std::string& previous)>;

// The bridge runtime's worker threads. One: the workers run only short
// handlers (blocking work has its own pool, the push loops their own thread),
// and every further worker of one context adds a thread wake-up to each event.
inline constexpr std::size_t kBridgeWorkers = 1;

// Everything the command loop creates or waits with, injectable as a whole.
// Empty factories and probe take the production defaults, except:
//   - make_stagelinq_observer: empty means StageLinQ is not available, and a
//     start in mode "denon" fails with an error line;
//   - make_waveform_manager: empty means the bridge runs without a waveform
//     manager (no waveform work, asset callbacks dropped).
struct BridgeConfig {
  BridgeTimings timings;
  std::shared_ptr<const rt::Clock> clock;  // default rt::steady_clock()
  SenderFactory make_sender;
  ProlinkObserverFactory make_prolink_observer;
  stagelinq::StageLinqObserverFactory make_stagelinq_observer;
  waveform::WaveformManagerFactory make_waveform_manager;
  InterfaceProbe probe;  // when empty, also the kernel's word of link changes wakes the resume watcher
  InterfaceIndexProbe interface_index;
  AdapterProbe adapter_of;
  AdapterAddressProbe adapter_address;
  ListenerOptions listener;  // the QTN listener's port and periods
  // Runtime worker threads; 0 = one per core.
  std::size_t workers = kBridgeWorkers;
  bool kernel_changes = false;  // set with the default probe
};

// Fills every empty member of `config` that has a production default.
BridgeConfig with_defaults(BridgeConfig config);

// The options of the deck push loop that a start in `mode` runs: the
// StageLinQ loop ("denon") with its own period, else the Pro DJ Link loop.
PushLoopOptions push_loop_options(const BridgeConfig& config, std::string_view mode);

// What NetworkManager hands to the bridge thread.
struct CommandLoopInputs {
  std::string cache_dir;
  rt::Receiver<NetworkCommand> commands;
  rt::Sender<NetworkCommand> own_tx;  // keeps the channel open; cloned into the watchdogs
  rt::Sender<GuiCommand> gui_tx;
  SharedMixerRouting routing;
  SharedStateSlot state_slot;
  SharedLinkIdSlot link_id_slot;
  asio::any_io_executor runtime;     // the worker pool every task is spawned on
  BridgeConfig config;               // already with_defaults()
  asio::any_io_executor blocking{};  // the runtime's pool for blocking work
  asio::any_io_executor push{};      // the deck push loops' tasks' own thread; empty = `runtime`
  // The threads the deck push loops' cycles run on; none: in their tasks.
  std::shared_ptr<rt::PeriodicThreads> push_threads{};
};

// Runs until the command channel closes, which the loop's own sender prevents.
asio::awaitable<void> bridge_command_loop(CommandLoopInputs in);

// Requests cancellation of every task in `tasks`, in list order, and moves the
// handles into `aborted` so that a later start can wait for them to end;
// `tasks` is left empty with its storage kept. Waits for nothing.
void abort_tasks(TaskList& tasks, TaskList& aborted);

// Waits until every task in `aborted` has ended or `limit` has passed, then
// empties the list. Gives the names of the tasks still running at the limit.
asio::awaitable<std::vector<std::string>> join_tasks(TaskList& aborted, std::chrono::milliseconds limit);

}  // namespace networking
