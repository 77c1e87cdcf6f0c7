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
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake-qtn/fake_qtn.h"
#include "networking/push_loops.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

extern char** environ;

#include "alloc_counter.h"

namespace {

using namespace std::chrono_literals;

bool enter_private_namespace() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    pid_t pid;
    char* argv[] = {const_cast<char*>("ip"), const_cast<char*>("link"), const_cast<char*>("set"),
                    const_cast<char*>("lo"), const_cast<char*>("up"),   nullptr};
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return ok;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Harness {
 public:
  explicit Harness(std::uint16_t qtn_port) {
    std::vector<std::string> args = {
        BRIDGE_HARNESS_PATH, "--interface",           "127.0.0.1", "--qtn-ip", "127.0.0.1",
        "--qtn-port",        std::to_string(qtn_port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Harness() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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
  if (!enter_private_namespace()) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  auto qtn = fake_qtn::FakeQtn::start({.bind_address = "127.0.0.1", .port = 0});
  if (!qtn) {
    state.SkipWithError(qtn.error().c_str());
    return;
  }
  Harness harness((*qtn)->port());
  Players players(decks);

  const auto deck_count = [&](const std::vector<fake_qtn::Datagram>& all) {
    std::map<std::uint64_t, int> seen;
    for (const auto& d : all)
      if (d.type == 1 && d.field("Deck")) ++seen[d.field("Deck")->as_uint().value_or(0)];
    return seen.size();
  };
  if (!(*qtn)->wait_until([&](const auto& all) { return deck_count(all) >= static_cast<std::size_t>(decks); },
                          15s)) {
    state.SkipWithError("the decks never reached the fake QTN");
    return;
  }
  std::this_thread::sleep_for(1s);  // warm up

  std::vector<double> gaps;
  double cpu_per_second = 0;
  for (auto _ : state) {
    (*qtn)->clear();
    const double cpu0 = cpu_seconds(harness.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double cpu1 = cpu_seconds(harness.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_per_second = (cpu1 - cpu0) / wall;

    std::map<std::uint64_t, fake_qtn::Clock::time_point> last;
    for (const auto& d : (*qtn)->of_type(1)) {
      const auto deck = d.field("Deck") ? d.field("Deck")->as_uint().value_or(0) : 0;
      if (auto it = last.find(deck); it != last.end())
        gaps.push_back(std::chrono::duration<double, std::milli>(d.arrived - it->second).count());
      last[deck] = d.arrived;
    }
  }
  if (gaps.empty()) {
    state.SkipWithError("no DeckPackets");
    return;
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["gap_mean_ms"] = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
  state.counters["gap_p99_ms"] = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  state.counters["gap_max_ms"] = gaps.back();
  state.counters["cpu_ms_per_s"] = cpu_per_second * 1000;
  state.counters["packets"] = static_cast<double>(gaps.size() + static_cast<std::size_t>(decks));
}

// Counts datagrams and drops them.
class CountingSocket final : public qtn::DatagramSocket {
 public:
  std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<std::uint64_t> sent{0};
};

void BM_PushLoopAllocations(benchmark::State& state) {
  const int decks = static_cast<int>(state.range(0));
  auto socket = std::make_shared<CountingSocket>();
  auto sender = qtn::QtnSender::with_socket(socket, "127.0.0.1:3650");
  auto observer = prolink::Observer::create("127.0.0.1").value();
  {
    auto s = observer->state->write();
    s->mixer_present = true;
    for (int i = 1; i <= decks; ++i) {
      auto& d = s->deck(static_cast<std::uint8_t>(i));
      d.name = "CDJ-2000NXS2";
      d.ip = "169.254.1." + std::to_string(i);
      d.title = "A title long enough to live outside the small-string buffer";
      d.playing = true;
      d.bpm = d.effective_bpm = 128;
      d.position_ms = 1000;
      d.last_position_at = std::chrono::steady_clock::now();
      d.beat_number = 17;
      d.beat_in_bar = 1;
    }
  }
  rt::Runtime runtime(2);
  auto task =
      rt::spawn(runtime.executor(), "ui_send_loop",
                networking::ui_send_loop(observer, sender, std::make_shared<networking::MixerRoutingTable>(),
                                         {std::chrono::milliseconds(10), nullptr}));
  std::this_thread::sleep_for(300ms);  // warm up: buffers and coroutine frames reach their sizes
  double per_cycle = 0;
  for (auto _ : state) {
    const auto a0 = g_allocations.load();
    const auto s0 = socket->sent.load();
    std::this_thread::sleep_for(2s);
    const auto cycles = static_cast<double>(socket->sent.load() - s0) / (decks + 1);
    per_cycle = cycles > 0 ? static_cast<double>(g_allocations.load() - a0) / cycles : -1;
    state.counters["cycles"] = cycles;
  }
  state.counters["allocations_per_cycle"] = per_cycle;
  task.abort();
  task.wait_for(2s);
}

BENCHMARK(BM_PushLoopAllocations)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_DeckPushLoop)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
