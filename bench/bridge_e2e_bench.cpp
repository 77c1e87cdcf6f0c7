// The deck push loop end to end: bridge-harness as its own process in a
// private network namespace, simulated CDJs sending status on loopback, and a
// fake QTN recording when each DeckPacket arrives. Reports, per run, the gaps
// between consecutive DeckPackets of one deck (mean, p99, max, in ms) and the
// bridge process's CPU time per second of wall time.
//
// Needs root (for the namespace); otherwise the benchmark is skipped.
//
// A second, in-process benchmark runs the push loop alone over a socket that
// only counts, and reports the heap allocations per cycle (the hot path's
// budget is none).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_process.h"
#include "fake-qtn/fake_qtn.h"
#include "networking/push_loops.h"
#include "prolink/mixer_packet.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

namespace {

using namespace std::chrono_literals;

// `decks` simulated CDJs on loopback, each sending a playing status every 200 ms.
class Players {
 public:
  explicit Players(int decks) {
    for (int i = 0; i < decks; ++i) {
      auto desc = sim::DeviceProfile::device("127.0.0." + std::to_string(11 + i), "CDJ-2000NXS2",
                                             static_cast<std::uint8_t>(i + 1));
      desc.broadcast = "127.255.255.255";
      desc.ports = {50000, 50002};
      devices_.push_back(std::make_unique<sim::SimDevice>(sim::local_sockets(), desc));
      devices_.back()->start_keepalives(1s);
    }
    thread_ = std::thread([this] {
      std::uint32_t beat = 1;
      while (!stop_) {
        for (auto& d : devices_) {
          sim::StatusFields f;
          f.number = d->desc().number;
          f.play_state = 3;
          f.bpm_x100 = 12800;
          f.beat_number = beat;
          f.beat_in_bar = static_cast<std::uint8_t>((beat - 1) % 4 + 1);
          d->send(50002, "127.0.0.1", 50002, sim::status_packet(f));
          // A playing deck streams once its player has told the position. Sent
          // from the status socket: a bound 50001 here would race the bridge's.
          d->send(50002, "127.0.0.1", 50001, sim::position_inverted(beat * 469, 1280));
        }
        ++beat;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~Players() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<sim::SimDevice>> devices_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_DeckPushLoop(benchmark::State& state) {
  const int decks = static_cast<int>(state.range(0));
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  bench::HarnessProcess harness({BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--qtn-ip", "127.0.0.1",
                                 "--qtn-port", std::to_string(qtn->port())});
  Players players(decks);

  if (!qtn->wait_until(
          [&](const auto& all) { return bench::decks_seen(all) >= static_cast<std::size_t>(decks); }, 15s)) {
    state.SkipWithError("the decks never reached the fake QTN");
    return;
  }
  std::this_thread::sleep_for(1s);  // warm up

  // The Pro DJ Link push loop's period; six decks cost at most 20 ms of CPU a second.
  bench::measure_deck_stream(state, *qtn, harness.pid(), static_cast<std::size_t>(decks), 10ms,
                             {.cpu_ms_per_s = decks == 6 ? 20.0 : 0.0});
}

void BM_PushLoopAllocations(benchmark::State& state) {
  const int decks = static_cast<int>(state.range(0));
  auto socket = std::make_shared<bench::CountingSocket>();
  auto sender = qtn::QtnSender::with_socket(socket, "127.0.0.1:3650");
  auto observer = prolink::Observer::create("127.0.0.1").value();
  {
    auto s = observer->state->write();
    // A mixer heard, dated ahead so that it stays heard however long the benchmark runs.
    prolink::apply_djm_status(*s, prolink::DjmStatus{}, "169.254.1.33",
                              std::chrono::steady_clock::now() + 24h);
    for (int i = 1; i <= decks; ++i) {
      auto& d = s->deck(static_cast<std::uint8_t>(i));
      d.name = "CDJ-2000NXS2";
      d.ip = "169.254.1." + std::to_string(i);
      d.title = "A title long enough to live outside the small-string buffer";
      d.playing = true;
      d.bpm = d.effective_bpm = 128;
      prolink::measure_position(d, 1000, std::chrono::steady_clock::now());
      d.beat_number = 17;
      d.beat_in_bar = 1;
      // Written as the status handler does, by a player heard long enough to
      // be one that gives no positions: the deck streams from the start.
      // It announces itself, dated ahead so that it stays on the link however
      // long the benchmark runs.
      prolink::note_device(*s, d, std::chrono::steady_clock::now() - 2s)->announced_at =
          std::chrono::steady_clock::now() + 24h;
    }
  }
  rt::Runtime runtime(2);
  auto task =
      rt::spawn(runtime.executor(), "ui_send_loop",
                networking::ui_send_loop(observer, sender, std::make_shared<networking::MixerRoutingTable>(),
                                         {std::chrono::milliseconds(10), nullptr}));
  bench::measure_allocations_per_cycle(state, *socket, static_cast<std::size_t>(decks) + 1, 10ms,
                                       g_allocations);
  task.abort();
  task.wait_for(2s);
}

BENCHMARK(BM_PushLoopAllocations)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_DeckPushLoop)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
