// The push loops while the QTN does not answer: allocations a push cycle on the push loop's
// thread, in both modes (Pro DJ Link every 10 ms, StageLinQ every 5 ms), with six playing
// decks. Two QTNs: one on the subnet of an adapter whose link holds nobody (the link watch says
// it is not reached; the system takes every datagram), and one the system has no route to
// (every send fails). Goal: 0 allocations a cycle in every row: the show is in trouble, and the
// push loop must not make it worse.
//
// Needs root (a private network namespace with an adapter of its own); otherwise skipped.

#include <benchmark/benchmark.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "bench_process.h"
#include "networking/push_loops.h"
#include "prolink/observer.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;

bool make_adapter() {
  static const bool ok =
      std::system(
          "ip link add vbu0 type veth peer name vbu0p && ip addr add 10.78.0.1/16 dev vbu0 && "
          "ip link set vbu0p up && ip link set vbu0 up") == 0;
  return ok;
}

void fill(prolink::ObserverState& s, bool stagelinq) {
  for (std::uint8_t n = 1; n <= 6; ++n) {
    auto& d = s.deck(n);
    d.name = stagelinq ? "sc5000m" : "CDJ-2000NXS2";
    d.ip = "169.254.1." + std::to_string(stagelinq ? (n + 1) / 2 : n);
    d.track_source_player = n;
    d.playing = true;
    d.play_state = stagelinq ? 122 : 3;
    d.bpm = d.effective_bpm = 128;
    prolink::measure_position(d, 1000, std::chrono::steady_clock::now());
    d.beat_number = 17;
    d.beat_in_bar = 1;
    // It announces itself, dated ahead so that it stays on the link however
    // long the benchmark runs.
    prolink::note_device(s, d, std::chrono::steady_clock::now() - 2s)->announced_at =
        std::chrono::steady_clock::now() + 24h;
  }
}

// range(0): 0 Pro DJ Link, 1 StageLinQ; range(1): 0 a QTN on the adapter's link that does not
// answer, 1 a QTN without a route.
void BM_PushLoopWithAnUnansweringQtn(benchmark::State& state) {
  const bool stagelinq = state.range(0) == 1;
  const bool no_route = state.range(1) == 1;
  if (!bench::enter_private_namespace() || !make_adapter()) {
    state.SkipWithError("needs root for a private network namespace with an adapter");
    return;
  }
  auto sender =
      qtn::QtnSender::new_with_multicast(no_route ? "10.99.0.2" : "10.78.0.2", 3650, false, "10.78.0.1");
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  std::mutex mutex;
  std::string word;
  (*sender)->on_reach_change = [&](std::uint64_t, const std::string&, const std::string& error) {
    std::lock_guard lock(mutex);
    word = error;
  };
  auto observer = prolink::Observer::create("127.0.0.1").value();
  fill(*observer->state->write(), stagelinq);
  rt::Runtime runtime(1);
  std::atomic<std::uint64_t> allocations{0};
  std::promise<void> counting;
  asio::post(runtime.executor(), [&] {
    bench::count_this_thread(&allocations);
    counting.set_value();
  });
  counting.get_future().wait();
  const auto period = stagelinq ? 5ms : 10ms;
  networking::PushLoopOptions options;
  options.period = period;
  auto routing = std::make_shared<networking::MixerRoutingTable>();
  auto task = stagelinq
                  ? rt::spawn(runtime.executor(), "ui_send_loop_statemap",
                              networking::ui_send_loop_statemap(observer->state, *sender, routing, options))
                  : rt::spawn(runtime.executor(), "ui_send_loop",
                              networking::ui_send_loop(observer, *sender, routing, options));
  std::this_thread::sleep_for(3500ms);  // past the watch's judgement; buffers and frames warm
  {
    std::lock_guard lock(mutex);
    if (word.empty()) {
      state.SkipWithError("the QTN was not said unreached");
      task.abort();
      return;
    }
  }
  double per_cycle = 0;
  for (auto _ : state) {
    // The 1st and every 1000th failure in a row is logged, and a log line allocates: a window
    // of failed sends is measured between two of them.
    (*sender)->unicast_failures.store(1);
    const auto a0 = allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 3s && (*sender)->unicast_failures.load() < 900)
      std::this_thread::sleep_for(2ms);
    const auto a1 = allocations.load();
    const auto cycles = static_cast<double>((std::chrono::steady_clock::now() - t0) / period);
    per_cycle = static_cast<double>(a1 - a0) / cycles;
    state.counters["cycles"] = cycles;
    const auto failed = (*sender)->unicast_failures.load();
    state.counters["failed_sends"] = static_cast<double>(failed > 0 ? failed - 1 : 0);
  }
  state.counters["allocations_per_cycle"] = per_cycle;
  state.SetLabel(per_cycle == 0 ? "0 allocations ok" : "0 allocations MISSED");
  task.abort();
  task.wait_for(2s);
  asio::post(runtime.executor(), [] { bench::count_this_thread(nullptr); });
}

BENCHMARK(BM_PushLoopWithAnUnansweringQtn)
    ->ArgNames({"stagelinq", "no_route"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
