// The StageLinQ mode end to end: bridge-harness --protocol denon as its own
// process in a private network namespace, three simulated players on
// loopback (six decks, each playing a track through StateMap and BeatInfo),
// and a fake QTN recording when each DeckPacket arrives. Reports the gaps
// between consecutive DeckPackets of one deck (mean, p99, max, in ms) and the
// bridge process's CPU time per second of wall time.
//
// Needs root (for the namespace); otherwise the benchmark is skipped.
//
// A second, in-process benchmark runs the 5 ms push loop alone over six
// StageLinQ decks and a socket that only counts, and reports the heap
// allocations per cycle (the hot path's budget is none).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_process.h"
#include "networking/push_loops.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "stagelinq-sim/sl_player.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPlayers = 3;
constexpr std::size_t kDecks = 2 * kPlayers;

void BM_StageLinqDeckPackets(benchmark::State& state) {
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  bench::HarnessProcess harness({BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--protocol", "denon",
                                 "--qtn-ip", "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  std::vector<std::unique_ptr<slsim::Device>> devices;
  for (std::uint8_t p = 1; p <= kPlayers; ++p) {
    auto player = slsim::playing_player("127.0.0." + std::to_string(20 + p), p);
    player.profile.broadcast = "127.255.255.255";
    devices.push_back(std::make_unique<slsim::Device>(sim::local_sockets(), player.profile));
    devices.back()->start_announcing();
  }
  if (!qtn->wait_until([](const auto& all) { return bench::decks_seen(all) >= kDecks; }, 30s)) {
    state.SkipWithError("the six decks never reached the fake QTN");
    return;
  }
  std::this_thread::sleep_for(1s);  // warm up

  // The StageLinQ push loop's period; three devices cost at most 40 ms of
  // CPU a second, with a gap p99 at most 1.15 × the bare loop's.
  bench::measure_deck_stream(state, *qtn, harness.pid(), kDecks, 5ms,
                             {.cpu_ms_per_s = 40.0, .p99_ratio = 1.15});
  for (auto& d : devices) {
    d->stop_announcing();
    d->send_exit();
  }
}

void BM_StageLinqPushLoopAllocations(benchmark::State& state) {
  auto socket = std::make_shared<bench::CountingSocket>();
  auto sender = qtn::QtnSender::with_socket(socket, "127.0.0.1:3650");
  auto deck_model = prolink::make_shared_state();
  {
    auto s = deck_model->write();
    for (std::uint8_t n = 1; n <= kDecks; ++n) {
      auto& d = s->deck(n);
      d.name = "sc5000m";
      d.ip = "169.254.1." + std::to_string((n + 1) / 2);
      d.track_source_player = n;
      d.track_type = 0xFF;
      d.title = "A title long enough to live outside the small-string buffer";
      d.play_status = "net://5e1f0c2a-sim/Engine Library/Music/a-track-with-a-long-name.mp3";
      d.playing = true;
      d.play_state = 122;
      d.bpm = d.effective_bpm = 124;
      d.sample_rate = 44100;
      prolink::measure_position(d, 1000, std::chrono::steady_clock::now());
      d.beat_number = 17;
      d.beat_in_bar = 1;
      // Written as the StageLinQ writers do, by a device heard long enough
      // to be one that gives no positions: the deck streams from the start.
      // It announces itself, dated ahead so that it stays on the link however
      // long the benchmark runs.
      prolink::note_device(*s, d, std::chrono::steady_clock::now() - 2s)->announced_at =
          std::chrono::steady_clock::now() + 24h;
    }
  }
  rt::Runtime runtime(2);
  auto task = rt::spawn(runtime.executor(), "ui_send_loop_statemap",
                        networking::ui_send_loop_statemap(deck_model, sender,
                                                          std::make_shared<networking::MixerRoutingTable>()));
  bench::measure_allocations_per_cycle(state, *socket, kDecks, 5ms, g_allocations);
  task.abort();
  task.wait_for(2s);
}

BENCHMARK(BM_StageLinqPushLoopAllocations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_StageLinqDeckPackets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
