// Hostile StageLinQ devices against the bridge: bridge-harness --protocol
// denon as its own process in a private network namespace, one simulated
// player playing on decks 1 and 2, and a second device (player 2, decks
// stopped) that floods the bridge after its first values:
//   0  empty StateMap frames from the start, as fast as the connection takes them
//   1  BeatInfo frames, as fast as the connection takes them
//   2  StateMap track paths of 200,000 characters, 20 a second, each new
// Each run reports the bridge's peak resident memory, its CPU time per second
// of wall time, its log lines per minute, the DeckPacket gaps of the playing
// player's decks and the DeckPackets per second of the flooding device's
// stopped decks. The goals: under 100 MB, under 0.2 cores, at most 100 log
// lines a minute, and the playing decks still streaming at 5 ms. A missed
// goal prints MISSED; it fails nothing.
//
// BRIDGE_HARNESS in the environment runs another build of bridge-harness
// (an older one, for figures before a change). Needs root (for the
// namespace); otherwise the benchmark is skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "stagelinq-sim/sl_player.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFloodNames[] = {"empty StateMap frames", "BeatInfo frames", "long track paths"};
constexpr double kMaxRssMb = 100;
constexpr double kMaxCores = 0.2;
constexpr double kMaxLogLinesPerMinute = 100;
constexpr double kMaxMeanGapMs = 6;  // the 5 ms push period and its scheduling

double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::size_t lines_in(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
}

std::vector<fake_qtn::Datagram> of_decks(const std::vector<fake_qtn::Datagram>& all, std::uint64_t a,
                                         std::uint64_t b) {
  std::vector<fake_qtn::Datagram> out;
  for (const auto& d : all) {
    const auto deck = d.field("Deck") ? d.field("Deck")->as_uint().value_or(0) : 0;
    if (deck == a || deck == b) out.push_back(d);
  }
  return out;
}

slsim::PlayingPlayer flooder(int kind) {
  slsim::StateMapOptions statemap;
  slsim::BeatInfoOptions beatinfo;
  if (kind == 0) statemap.empty_frame_flood = true;
  if (kind == 1) beatinfo = slsim::BeatInfoOptions::flood();
  if (kind == 2) {
    statemap.long_path_chars = 200'000;
    statemap.flood_every = 50ms;
  }
  auto p = slsim::playing_player("127.0.0.22", 2, statemap, beatinfo);
  p.profile.broadcast = "127.255.255.255";
  for (int deck = 1; deck <= 2; ++deck) {
    p.state->set(slsim::deck_path(deck, "Play"), slsim::json_bool(false));
    slsim::BeatDeck b;
    b.beat = 1;
    b.bpm = slsim::kPlayingBpm;
    b.samples = 44100;
    p.beats->set(static_cast<std::size_t>(deck - 1), b);
  }
  return p;
}

void BM_StageLinqFlood(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  const char* other = std::getenv("BRIDGE_HARNESS");
  const std::string log_path = "/tmp/stagelinq_flood_bench." + std::to_string(::getpid()) + ".log";
  bench::HarnessProcess harness(
      {other ? other : BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--protocol", "denon", "--qtn-ip",
       "127.0.0.1", "--qtn-port", std::to_string(qtn->port())},
      log_path);
  auto player = slsim::playing_player("127.0.0.21", 1);
  player.profile.broadcast = "127.255.255.255";
  slsim::Device playing(sim::local_sockets(), player.profile);
  playing.start_announcing();
  if (!qtn->wait_until([](const auto& all) { return bench::decks_seen(all) >= 2; }, 30s)) {
    state.SkipWithError("the playing player's decks never reached the fake QTN");
    return;
  }
  auto bad = flooder(kind);
  slsim::Device flooding(sim::local_sockets(), bad.profile);
  flooding.start_announcing();
  // Connected, its first lines written, flooding: with values, its decks are
  // at the QTN; without (empty frames from the start), its StateMap is open.
  if (kind == 0) {
    if (!flooding.wait_until([](const auto& c) { return c.timestamps >= 2; }, 30s)) {
      state.SkipWithError("the flooding device was never connected");
      return;
    }
  } else if (!qtn->wait_until([](const auto& all) { return bench::decks_seen(all) >= 4; }, 30s)) {
    state.SkipWithError("the flooding device's decks never reached the fake QTN");
    return;
  }
  std::this_thread::sleep_for(2s);

  double peak_rss = 0, cores = 0, lines_per_minute = 0, flood_packets_per_s = 0;
  std::vector<double> gaps;
  for (auto _ : state) {
    qtn->clear();
    const double cpu0 = bench::cpu_seconds(harness.pid());
    const std::size_t lines0 = lines_in(log_path);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      peak_rss = std::max(peak_rss, rss_mb(harness.pid()));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cores = (bench::cpu_seconds(harness.pid()) - cpu0) / wall;
    lines_per_minute = static_cast<double>(lines_in(log_path) - lines0) / wall * 60.0;
    const auto all = qtn->of_type(1);
    bench::append_deck_gaps(of_decks(all, 1, 2), gaps);
    flood_packets_per_s = static_cast<double>(of_decks(all, 3, 4).size()) / wall;
  }
  playing.stop_announcing();
  flooding.stop_announcing();
  ::unlink(log_path.c_str());
  const auto figures = bench::gap_figures(gaps);
  state.counters["rss_mb"] = peak_rss;
  state.counters["cores"] = cores;
  state.counters["log_lines_per_min"] = lines_per_minute;
  state.counters["gap_mean_ms"] = figures.mean_ms;
  state.counters["gap_p99_ms"] = figures.p99_ms;
  state.counters["flood_deck_packets_per_s"] = flood_packets_per_s;
  state.SetLabel(kFloodNames[kind]);
  const auto missed = [&](bool miss, const char* what, double value) {
    if (miss) std::printf("MISSED (%s): %s %.3f\n", kFloodNames[kind], what, value);
  };
  missed(peak_rss >= kMaxRssMb, "rss_mb", peak_rss);
  missed(cores >= kMaxCores, "cores", cores);
  missed(lines_per_minute > kMaxLogLinesPerMinute, "log_lines_per_min", lines_per_minute);
  missed(gaps.empty() || figures.mean_ms > kMaxMeanGapMs, "gap_mean_ms", figures.mean_ms);
  std::fflush(stdout);
}

BENCHMARK(BM_StageLinqFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
