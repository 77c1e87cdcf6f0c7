// The push loop with six playing decks, sending to a QTN on the subnet of two adapters that
// has not answered, beside a kernel neighbour table that is empty or holds 1,000 entries:
// the process's CPU per second of wall time. Knowing where the QTN answers must not cost the
// push loops more with a larger table (goal: within 10 % of the empty table's figure, read
// from the two rows).
//
// Needs root (a private network namespace with two dummy adapters); otherwise skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_process.h"
#include "networking/push_loops.h"
#include "prolink/observer.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Two adapters on 10.77.0.0/16, each a veth whose other end holds no address; the QTN,
// 10.77.0.2, is on neither's link.
bool make_adapters() {
  static const bool ok =
      sh("ip link add vbq0 type veth peer name vbq0p && ip link add vbq1 type veth peer name vbq1p && "
         "ip addr add 10.77.0.1/16 dev vbq0 && ip addr add 10.77.0.5/16 dev vbq1 && "
         "ip link set vbq0p up && ip link set vbq1p up && ip link set vbq0 up && ip link set vbq1 up");
  return ok;
}

// `count` stale entries of other hosts of the subnet, and nothing else.
bool fill_table(int count) {
  if (!sh("ip neigh flush all > /dev/null 2>&1 || true")) return false;
  if (count == 0) return true;
  const std::string path = "/tmp/qtn-links-bench-" + std::to_string(::getpid());
  {
    std::ofstream batch(path);
    for (int i = 0; i < count; ++i)
      batch << "neigh replace 10.77." << 1 + i / 250 << '.' << 1 + i % 250
            << " lladdr 02:00:00:00:" << std::hex << (i >> 8) << ':' << (i & 0xff) << std::dec
            << " dev vbq0 nud stale\n";
  }
  const bool ok = sh("ip -batch " + path);
  std::remove(path.c_str());
  return ok;
}

void BM_PushLoopBesideANeighbourTable(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  if (!bench::enter_private_namespace() || !make_adapters()) {
    state.SkipWithError("needs root for a private network namespace with dummy adapters");
    return;
  }
  if (!fill_table(entries)) {
    state.SkipWithError("the neighbour table could not be filled");
    return;
  }
  auto sender = qtn::QtnSender::new_with_multicast("10.77.0.2", 3650, false, "10.77.0.1");
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  auto observer = prolink::Observer::create("127.0.0.1").value();
  {
    auto s = observer->state->write();
    for (int i = 1; i <= 6; ++i) {
      auto& d = s->deck(static_cast<std::uint8_t>(i));
      d.name = "CDJ-2000NXS2";
      d.ip = "169.254.1." + std::to_string(i);
      d.playing = true;
      d.bpm = d.effective_bpm = 128;
      prolink::measure_position(d, 1000, std::chrono::steady_clock::now());
      d.beat_number = 17;
      d.beat_in_bar = 1;
      // It announces itself, dated ahead so that it stays on the link however
      // long the benchmark runs.
      prolink::note_device(*s, d, std::chrono::steady_clock::now() - 2s)->announced_at =
          std::chrono::steady_clock::now() + 24h;
    }
  }
  rt::Runtime runtime(2);
  networking::PushLoopOptions options;
  options.period = std::chrono::milliseconds(10);
  auto task = rt::spawn(runtime.executor(), "ui_send_loop",
                        networking::ui_send_loop(observer, *sender,
                                                 std::make_shared<networking::MixerRoutingTable>(), options));
  std::this_thread::sleep_for(1s);  // warm up
  double cpu_ms_per_s = 0;
  for (auto _ : state) {
    const double cpu0 = bench::cpu_seconds(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_ms_per_s = (bench::cpu_seconds(::getpid()) - cpu0) * 1000.0 / wall;
  }
  state.counters["cpu_ms_per_s"] = cpu_ms_per_s;
  state.counters["neighbours"] = entries;
  task.abort();
  task.wait_for(2s);
}

BENCHMARK(BM_PushLoopBesideANeighbourTable)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
