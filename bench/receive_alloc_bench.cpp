// Heap allocations per received frame, through the bridge's own receive
// path: the observer's loops read the frame, parse it and write the deck
// model, and the bridge's on_deck_changed handler acts on the deck (stopped
// deck packets, title hand-over, metadata, announcement, track-load gate),
// all on one runtime worker as the bridge runs them.
//
//   - Pro DJ Link: six simulated players on loopback, each sending its status
//     every 200 ms, a position every 30 ms and a beat packet each beat, with
//     a track loaded (its title in the status packet), playing or paused;
//   - StageLinQ: three simulated players (six decks playing) with StateMap
//     and BeatInfo as a player serves them, values sent only when they
//     change or, as some devices do, all of them again every 100 ms.
//
// Every allocation of the runtime worker is counted (the simulated players
// allocate on threads of their own), whatever runs there: besides the
// frames, the observers' own periodic work (the Pro DJ Link observer asks
// these players, who never answer, for their tracks' metadata every few
// seconds; the StageLinQ connections write their timestamps). That work is
// told apart by the functions on the allocating stack (kOwnWork) and shown on
// its own ("own work allocs/s"); the rest is the frames' ("frame
// allocs/report"); "allocs/s" and "allocs/report" hold all of them. A report
// is one on_deck_changed call: one per Pro DJ Link packet and StateMap value
// applied, one per deck a BeatInfo frame reports. Goal: 0 frame allocations a
// report once steady (a new track, its metadata and its waveform may
// allocate). Needs root (for the private network namespace); otherwise the
// benchmark is skipped. With VELMARIDON_ALLOC_TRACE set, each allocation of
// the measured windows writes its call stack to standard error.

#include <benchmark/benchmark.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_process.h"
#include "networking/handlers.h"
#include "prolink/observer.h"
#include "rt/runtime.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq/observer.h"
#include "waveform/manager.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> g_worker_allocations{0};
std::atomic<std::uint64_t> g_own_work_allocations{0};
// The observers' work of their own, not a received frame's: the Pro DJ Link
// observer's requests to the players, and what the bridge writes to a
// StageLinQ device.
constexpr const char* kOwnWork[] = {"sender_loop", "send_metadata_requests",  "write_all",
                                    "write_frame", "build_timestamp_message", "build_service_request"};
std::atomic<std::uint64_t> g_reports{0};

// The bridge's context for one run, over a sender that only counts and the
// product's waveform manager (waveform switch off, as the settings default).
struct Bridge {
  explicit Bridge(prolink::SharedObserverState state, std::chrono::milliseconds push_period)
      : runtime(1),
        socket(std::make_shared<bench::CountingSocket>()),
        sender(qtn::QtnSender::with_socket(socket, "127.0.0.1:3650")) {
    const auto cache = std::filesystem::temp_directory_path() / "velmaridon_receive_alloc_bench";
    std::filesystem::create_directories(cache);
    auto manager = waveform::manager_factory()(
        cache.string(),
        networking::make_waveform_callbacks(runtime.executor(), sender, runtime.blocking_executor()),
        runtime.blocking_executor());
    manager->set_nfs_enabled(false);
    ctx = networking::DeckUpdateContext{runtime.executor(),
                                        std::move(state),
                                        sender,
                                        manager,
                                        std::make_shared<networking::MetaSentMap>(),
                                        std::make_shared<networking::TrackIdMap>(),
                                        std::make_shared<networking::MixerRoutingTable>(),
                                        rt::steady_clock(),
                                        std::make_shared<networking::StoppedDeckPacing>(push_period)};
    // From now on the one worker's allocations are counted.
    std::promise<void> counted;
    asio::post(runtime.executor(), [&] {
      bench::count_this_thread(&g_worker_allocations, &g_own_work_allocations, kOwnWork);
      counted.set_value();
    });
    counted.get_future().wait();
  }

  // The handler as installed, behind a count of its calls.
  template <typename Slots>
  void count_reports(Slots& slots) {
    slots.on_deck_changed = [inner = std::move(slots.on_deck_changed)](std::uint8_t deck) {
      g_reports.fetch_add(1, std::memory_order_relaxed);
      inner(deck);
    };
  }

  rt::Runtime runtime;
  std::shared_ptr<bench::CountingSocket> socket;
  std::shared_ptr<qtn::QtnSender> sender;
  networking::DeckUpdateContext ctx;
};

// After a warm-up, each iteration counts 5 s of reports and the worker's allocations.
void measure(benchmark::State& state, std::chrono::seconds warm_up) {
  // Call stacks, when asked for, of what the measured windows allocate only.
  bench::trace_allocations(false);
  std::this_thread::sleep_for(warm_up);
  bench::trace_allocations(true);
  std::uint64_t reports = 0, allocations = 0, own_work = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto r0 = g_reports.load();
    const auto a0 = g_worker_allocations.load();
    const auto o0 = g_own_work_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reports += g_reports.load() - r0;
    allocations += g_worker_allocations.load() - a0;
    own_work += g_own_work_allocations.load() - o0;
  }
  bench::trace_allocations(false);
  if (reports == 0) {
    state.SkipWithError("no deck report came");
    return;
  }
  state.counters["reports/s"] = static_cast<double>(reports) / seconds;
  state.counters["allocs/s"] = static_cast<double>(allocations) / seconds;
  state.counters["allocs/report"] = static_cast<double>(allocations) / static_cast<double>(reports);
  state.counters["own work allocs/s"] = static_cast<double>(own_work) / seconds;
  state.counters["frame allocs/report"] =
      static_cast<double>(allocations - own_work) / static_cast<double>(reports);
}

constexpr int kCdjs = 6;

std::string cdj_title(int player) { return "Player " + std::to_string(player) + " Long Track Title"; }

// Six players' traffic from one thread: status every 200 ms, a position
// every 30 ms, a beat every 60/128 s.
class CdjTraffic {
 public:
  explicit CdjTraffic(bool playing) {
    for (int p = 1; p <= kCdjs; ++p) {
      auto desc = sim::DeviceProfile::device("127.0.0." + std::to_string(10 + p), "CDJ-2000NXS2",
                                             static_cast<std::uint8_t>(p));
      desc.broadcast = "127.255.255.255";
      desc.ports = {50000, 50002};
      devices_.push_back(std::make_unique<sim::SimDevice>(sim::local_sockets(), desc));
      devices_.back()->start_keepalives(1s);
    }
    thread_ = std::thread([this, playing] {
      const auto began = std::chrono::steady_clock::now();
      auto next_status = began, next_beat = began;
      std::uint32_t beat = 1;
      while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                playing ? now - began : std::chrono::steady_clock::duration::zero())
                .count());
        const bool status = now >= next_status, beats = playing && now >= next_beat;
        if (status) next_status += 200ms;
        if (beats) {
          next_beat += 468750us;
          ++beat;
        }
        for (auto& d : devices_) {
          const std::uint8_t n = d->desc().number;
          if (status)
            d->send(50002, "127.0.0.1", 50002,
                    sim::status_packet(bench::loaded_track_status(n, cdj_title(n), beat, playing)));
          if (beats)
            d->send(50002, "127.0.0.1", 50001,
                    sim::beat_packet(469, 12800, static_cast<std::uint8_t>((beat - 1) % 4 + 1)));
          // Sent from the status socket: a bound 50001 here would race the bridge's.
          d->send(50002, "127.0.0.1", 50001, sim::position_inverted(1000 + ms, 1280));
        }
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~CdjTraffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<sim::SimDevice>> devices_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ProDjLinkAllocationsPerReport(benchmark::State& state) {
  if (!bench::enter_private_namespace()) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  auto observer = prolink::Observer::create("127.0.0.1").value();
  Bridge bridge(observer->state, 10ms);
  auto [gui_tx, gui_rx] = rt::make_channel<networking::GuiCommand>();
  networking::install_prolink_handlers(*observer, gui_tx, bridge.ctx);
  bridge.count_reports(*observer);
  auto tasks = observer->start(bridge.runtime.executor());
  CdjTraffic traffic(state.range(0) != 0);
  measure(state, 4s);
  state.SetLabel(state.range(0) ? "six players playing" : "six players paused");
  observer->stop(bridge.runtime.executor());
  std::this_thread::sleep_for(500ms);
  for (auto& t : tasks) t.abort();
}

constexpr int kStageLinqPlayers = 3;

void BM_StageLinqAllocationsPerReport(benchmark::State& state) {
  if (!bench::enter_private_namespace()) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  auto observer = stagelinq::StageLinqObserver::create("127.0.0.1").value();
  Bridge bridge(observer->state(), 5ms);
  auto [gui_tx, gui_rx] = rt::make_channel<networking::GuiCommand>();
  networking::install_stagelinq_handlers(observer->callbacks, gui_tx, bridge.ctx);
  bridge.count_reports(observer->callbacks);
  auto tasks = observer->start(bridge.runtime.executor());
  slsim::StateMapOptions statemap;
  statemap.resend_every = std::chrono::milliseconds(state.range(0));
  std::vector<std::unique_ptr<slsim::Device>> devices;
  for (std::uint8_t p = 1; p <= kStageLinqPlayers; ++p) {
    auto player = slsim::playing_player("127.0.0." + std::to_string(20 + p), p, statemap);
    player.profile.broadcast = "127.255.255.255";
    devices.push_back(std::make_unique<slsim::Device>(sim::local_sockets(), player.profile));
    devices.back()->start_announcing();
  }
  measure(state, 6s);
  state.SetLabel(state.range(0) ? "values sent again every 100 ms" : "values sent when they change");
  for (auto& d : devices) {
    d->stop_announcing();
    d->send_exit();
  }
  rt::spawn(bridge.runtime.executor(), "stagelinq stop", observer->stop());
  std::this_thread::sleep_for(500ms);
  for (auto& t : tasks) t.abort();
}

BENCHMARK(BM_ProDjLinkAllocationsPerReport)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_StageLinqAllocationsPerReport)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
