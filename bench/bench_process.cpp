/*
 * Gives the end-to-end benchmarks a network of their own, a harness child process, simulated
 * players and the arithmetic that turns packet arrivals into counters. A benchmark first gets its
 * fake QTN, which also enters the namespace, so that the harness and players started afterwards
 * run inside it. The players' status reaches the harness over loopback, and the deck packets the
 * QTN records are reduced to gaps per deck. Those are set against a bare timer loop run over the
 * same seconds, so scheduling noise of the machine shows in both. The allocation measurement needs
 * no child process: it only reads two counters that a running loop advances.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <numeric>
#include <thread>
#include <utility>

#include "sim-players/sim_packets.h"

extern char** environ;

namespace bench {

// The static result makes the attempt happen once, and a failure is remembered as well. unshare
// moves only the calling thread; threads and children it creates later inherit the namespace, so
// this has to come before them. A new network namespace starts with loopback down, hence the ip
// command.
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

std::unique_ptr<fake_qtn::FakeQtn> start_private_qtn(benchmark::State& state) {
  if (!enter_private_namespace()) {
    state.SkipWithError("needs root for a private network namespace");
    return nullptr;
  }
  // Port 0 lets the system pick a free port; the caller reads it back from the QTN to tell the
  // harness where to send.
  auto qtn = fake_qtn::FakeQtn::start({.bind_address = "127.0.0.1", .port = 0});
  if (!qtn) {
    state.SkipWithError(qtn.error().c_str());
    return nullptr;
  }
  return std::move(*qtn);
}

// Returns 0 when the clock cannot be read, so only differences between two successful readings
// mean anything.
double cpu_seconds(pid_t pid) {
  // The process's CPU clock counts in nanoseconds; /proc's utime and stime
  // count in ticks of 10 ms, too coarse for a few milliseconds a second.
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The colon keeps a field from matching a longer name that starts with it. For "VmRSS:   5120 kB",
// stod skips the blanks and stops before the unit, giving 5120. A field whose value is not a
// number makes stod throw.
double status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  return 0;
}

// args[0] must be the program's path, as posix_spawn does not search PATH. The argument strings
// are held by value because argv points into them and needs mutable characters.
HarnessProcess::HarnessProcess(std::vector<std::string> args, const std::string& log_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

HarnessProcess::~HarnessProcess() {
  // Without this guard a failed spawn would end in kill(-1), which signals every process this one
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

sim::StatusFields loaded_track_status(std::uint8_t player, const std::string& title, std::uint32_t beat,
                                      bool playing) {
  sim::StatusFields f;
  f.number = player;
  f.size = 584;
  // Widens char by char, without decoding UTF-8, so titles should be plain ASCII.
  f.lkdc_title = std::u16string(title.begin(), title.end());
  f.track_id = player;
  f.track_source_player = player;
  f.track_slot = 3;
  f.track_type = 1;
  f.play_state = playing ? 3 : 5;
  f.bpm_x100 = 12800;
  f.beat_number = beat;
  // Beats count from 1: beats 1 to 4 give 1 to 4, and beat 5 gives 1 again.
  f.beat_in_bar = static_cast<std::uint8_t>((beat - 1) % 4 + 1);
  return f;
}

PlayingCdjs::PlayingCdjs(int count, std::function<std::string(std::uint8_t)> title)
    : title_(std::move(title)) {
  using namespace std::chrono_literals;
  for (int p = 1; p <= count; ++p) {
    auto desc = sim::DeviceProfile::device(ip(p), "CDJ-2000NXS2", static_cast<std::uint8_t>(p));
    desc.broadcast = "127.255.255.255";
    desc.ports = {50000, 50002};
    devices_.push_back(std::make_unique<sim::SimDevice>(sim::local_sockets(), desc));
    devices_.back()->start_keepalives(1s);
  }
  // Started only after devices_ is filled, since the thread walks it without a lock. title_ is
  // called on this thread too.
  thread_ = std::thread([this] {
    std::uint32_t beat = 1;
    while (!stop_) {
      for (auto& d : devices_) {
        const std::uint8_t n = d->desc().number;
        d->send(50002, "127.0.0.1", 50002, sim::status_packet(loaded_track_status(n, title_(n), beat, true)));
        // A playing deck streams once its player has told the position. Sent
        // from the status socket: a bound 50001 here would race the bridge's.
        d->send(50002, "127.0.0.1", 50001, sim::position_inverted(beat * 469, 1280));
      }
      ++beat;
      std::this_thread::sleep_for(200ms);
    }
  });
}

PlayingCdjs::~PlayingCdjs() {
  stop_ = true;
  // Waits out the current pause of up to 200 ms; the devices must outlive the thread that sends
  // through them.
  thread_.join();
}

std::size_t decks_seen(const std::vector<fake_qtn::Datagram>& all) {
  std::map<std::uint64_t, int> seen;
  for (const auto& d : all)
    if (d.type == 1 && d.field("Deck")) ++seen[d.field("Deck")->as_uint().value_or(0)];
  return seen.size();
}

// `last` starts empty at each call, so no gap spans two rounds. Arrivals at 0 and 10 ms for deck 1
// and at 1 and 11 ms for deck 2 give two gaps of 10 ms, not three mixed ones.
void append_deck_gaps(const std::vector<fake_qtn::Datagram>& deck_packets, std::vector<double>& gaps) {
  std::map<std::uint64_t, fake_qtn::Clock::time_point> last;
  for (const auto& d : deck_packets) {
    const auto deck = d.field("Deck") ? d.field("Deck")->as_uint().value_or(0) : 0;
    if (auto it = last.find(deck); it != last.end())
      gaps.push_back(std::chrono::duration<double, std::milli>(d.arrived - it->second).count());
    last[deck] = d.arrived;
  }
}

GapFigures gap_figures(std::vector<double> gaps) {
  GapFigures f;
  if (gaps.empty()) return f;
  std::sort(gaps.begin(), gaps.end());
  f.mean_ms = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
  // With 500 sorted gaps this takes index 495. The min keeps the index within the vector.
  f.p99_ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  f.max_ms = gaps.back();
  return f;
}

BareTimerLoop::BareTimerLoop(std::chrono::milliseconds period) : timer_(io_), period_(period) {
  // The capacity doubles as the recording limit: a 10 ms period reserves 6000 wakes, and arm()
  // stops recording there, so the vector never reallocates while timing. The max avoids dividing
  // by zero for a zero period.
  wakes_.reserve(static_cast<std::size_t>(60'000 / std::max<std::int64_t>(1, period.count())));
  // Armed before the thread starts, because run() returns at once when the context has no work.
  arm();
  thread_ = std::thread([this] { io_.run(); });
}

BareTimerLoop::~BareTimerLoop() { stop(); }

// wakes_ belongs to the timer thread until the join, so it is read only afterwards. A second call,
// such as the destructor's, skips the join and computes the same gaps again.
std::vector<double> BareTimerLoop::stop() {
  if (thread_.joinable()) {
    // Stopping the context, not cancelling the timer: a wait that has
    // already completed would re-arm after a cancel and run on for ever.
    io_.stop();
    thread_.join();
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < wakes_.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(wakes_[i] - wakes_[i - 1]).count());
  return gaps;
}

void BareTimerLoop::arm() {
  // Counts from now rather than from the previous expiry, so lateness adds to each gap instead of
  // being caught up.
  timer_.expires_after(period_);
  timer_.async_wait([this](std::error_code ec) {
    if (ec) return;
    if (wakes_.size() < wakes_.capacity()) wakes_.push_back(std::chrono::steady_clock::now());
    arm();
  });
}

void measure_deck_stream(benchmark::State& state, fake_qtn::FakeQtn& qtn, pid_t harness, std::size_t decks,
                         std::chrono::milliseconds period, DeckStreamGoals goals) {
  std::vector<double> gaps;
  std::vector<double> bare_gaps;
  double cpu_per_second = 0;
  for (auto _ : state) {
    qtn.clear();
    BareTimerLoop bare(period);
    const double cpu0 = cpu_seconds(harness);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu1 = cpu_seconds(harness);
    // Divides by the measured time, since sleep_for may last longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Holds the last round's figure only, whereas the gaps pile up over all rounds.
    cpu_per_second = (cpu1 - cpu0) / wall;
    append_deck_gaps(qtn.of_type(1), gaps);
    const auto b = bare.stop();
    bare_gaps.insert(bare_gaps.end(), b.begin(), b.end());
  }
  if (gaps.empty()) {
    state.SkipWithError("no DeckPackets");
    return;
  }
  const auto figures = gap_figures(gaps);
  const auto bare = gap_figures(bare_gaps);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  state.counters["gap_mean_ms"] = figures.mean_ms;
  state.counters["gap_p99_ms"] = figures.p99_ms;
  state.counters["gap_max_ms"] = figures.max_ms;
  state.counters["bare_gap_mean_ms"] = bare.mean_ms;
  state.counters["bare_gap_p99_ms"] = bare.p99_ms;
  state.counters["gap_mean_ratio"] = ratio(figures.mean_ms, bare.mean_ms);
  state.counters["gap_p99_ratio"] = ratio(figures.p99_ms, bare.p99_ms);
  state.counters["cpu_ms_per_s"] = cpu_per_second * 1000;
  // Each deck's first packet in a round ends no gap, so for a single round the packets are the
  // gaps plus one per deck.
  state.counters["packets"] = static_cast<double>(gaps.size() + decks);
  std::string label;
  // A goal of 0 is not checked. With a goal of 20, 0.018 CPU seconds per second becomes 18 and
  // reads "cpu ok".
  if (goals.cpu_ms_per_s > 0) label += cpu_per_second * 1000 <= goals.cpu_ms_per_s ? "cpu ok" : "cpu MISSED";
  if (goals.p99_ratio > 0)
    label += ratio(figures.p99_ms, bare.p99_ms) <= goals.p99_ratio ? "; p99 ok" : "; p99 MISSED";
  state.SetLabel(label);
}

void measure_allocations_per_cycle(benchmark::State& state, const CountingSocket& socket,
                                   std::size_t datagrams_per_cycle, std::chrono::milliseconds period,
                                   const std::atomic<std::uint64_t>& allocations) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // warm up: buffers and coroutine frames reach their sizes
  constexpr std::chrono::seconds kRound(2);
  // A 10 ms period gives 200 expected cycles in 2 s, so fewer than 100 is an error.
  const double expected = static_cast<double>(kRound / period);
  double per_cycle = 0;
  for (auto _ : state) {
    const auto a0 = allocations.load();
    const auto s0 = socket.sent.load();
    std::this_thread::sleep_for(kRound);
    // Cycles are inferred from datagrams: 1400 sent at 7 per cycle make 200.
    const auto cycles =
        static_cast<double>(socket.sent.load() - s0) / static_cast<double>(datagrams_per_cycle);
    per_cycle = cycles > 0 ? static_cast<double>(allocations.load() - a0) / cycles : -1;
    state.counters["cycles"] = cycles;
    if (cycles < expected / 2) {
      state.SkipWithError(fmt::format("{:.1f} full cycles in {} s, {:.0f} expected: the decks were not sent",
                                      cycles, kRound.count(), expected)
                              .c_str());
      return;
    }
  }
  state.counters["allocations_per_cycle"] = per_cycle;
}

// A line counts once however often it holds the text; a log that cannot be opened gives 0.
std::size_t count_lines(const std::string& log, const std::string& text) {
  std::ifstream in(log);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace bench
