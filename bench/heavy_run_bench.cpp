// The bridge under a heavy run, in each mode: bridge-harness as its own
// process (with the product's one runtime worker) in a private network
// namespace, six decks streaming to a fake QTN, and meanwhile
//   - a 60-minute MP3 on deck 1 fetched from its player and analysed;
//   - a second player's large file (a WAV of kLargeFileBytes, about 40
//     minutes) fetched and analysed for another deck;
//   - the QTN asking every second for another deck's 20 MB cached waveform;
//   - in Pro DJ Link mode, a 20,000-track export.pdb on both players' media
//     (StageLinQ has no export database);
//   - every 0.5 s a waveform request (type 3) for one of three decks with a
//     small cached waveform, in turn, so that each deck is asked every 1.5 s.
// Reports the command latency (a small request to the first chunk of an
// answer for its deck: p50, p99, max) and the DeckPacket gap p99 beside a
// bare timer loop of the push loop's period. Goal: latency p99 <= 25 ms and
// max <= 50 ms ("latency ok" / "latency MISSED" on standard output; a miss
// does not fail the run).
//
// The 60-minute MP3 is one minute encoded with ffmpeg (no bit reservoir, no
// tags) and repeated; it is kept under /tmp/velmaridon_heavy_bench between
// runs, with the harness's log of each mode (its pid is printed, for perf).
//
// Needs root (for the namespace); otherwise the benchmark is skipped.
//
//   heavy_run_bench [--seconds=N] [Google Benchmark flags]   (N: the measured window, default 30)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "export_fixture.h"
#include "fake-qtn/fake_qtn.h"
#include "nfs-fixture/fixture.h"
#include "qtn/messages.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double kGoalP99Ms = 25.0;
constexpr double kGoalMaxMs = 50.0;
constexpr std::size_t kLargeFileBytes = 428'000'000;
constexpr std::size_t kBigWaveformBytes = 20'000'000;
constexpr std::uint32_t kExportTracks = 20'000;
constexpr std::size_t kExportBytes = 7'000'000;  // as large as a 20,000-track export
// The small waveforms' sizes, one per asked deck: far enough apart that a
// chunk's "Total" names its deck.
constexpr std::size_t kSmallBytes[3] = {2000, 4000, 6000};
constexpr std::size_t kSmallSpread = 2000;

int g_seconds = 30;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = "/tmp/velmaridon_heavy_bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// One minute of a chord with a beat, as MP3 frames that stand alone, repeated
// to an hour; empty when ffmpeg fails.
Bytes hour_of_mp3() {
  const fs::path hour = work_dir() / "hour.mp3";
  if (!fs::exists(hour)) {
    const fs::path minute = work_dir() / "minute.mp3";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=f=220:d=60' -f lavfi -i 'sine=f=3:d=60' "
        "-filter_complex amix=inputs=2 -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -reservoir 0 "
        "-write_xing 0 -id3v2_version 0 '" +
        minute.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(minute, std::ios::binary);
    const Bytes one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(hour.string() + ".part", std::ios::binary);
    for (int i = 0; i < 60; ++i) out.write(reinterpret_cast<const char*>(one.data()), one.size());
    out.close();
    fs::rename(hour.string() + ".part", hour);
  }
  std::ifstream in(hour, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::size_t bytes, std::uint32_t seed) {
  std::vector<char> b(bytes);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + (i >> 11) + seed);
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

void send_request(int fd, std::uint8_t deck) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint8_t request[] = {3, deck};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// What each deck does in a mode.
struct Roles {
  std::uint8_t long_mp3 = 1;          // the 60-minute generation
  std::uint8_t large_file = 2;        // the second player's large download
  std::uint8_t big_waveform = 3;      // asked for every second
  std::uint8_t small[3] = {4, 5, 6};  // asked for in turn, every 0.5 s
};

// The run's world for one mode: players, media and caches.
class World {
 public:
  virtual ~World() = default;
  virtual std::vector<std::string> harness_args() const = 0;
  virtual std::chrono::milliseconds push_period() const = 0;
  virtual const Roles& roles() const = 0;
  // The titles of the decks whose waveforms come from the cache.
  virtual std::string title(std::uint8_t deck) const = 0;
};

// Six CDJs (127.0.0.11-16), each playing; players 1 and 2 serve one medium
// over NFS with the export, the hour of MP3 (track 1) and the large WAV (track 2).
class ProlinkWorld final : public World {
 public:
  explicit ProlinkWorld(const Bytes& mp3) {
    auto medium = std::make_shared<nfs_fixture::FixtureFs>();
    medium->add_file("/C/PIONEER/rekordbox/export.pdb",
                     bench::export_pdb(kExportTracks, kExportBytes,
                                       {{1, "Long Mix", "/Contents/Sets/Long Mix.mp3"},
                                        {2, "Big Set", "/Contents/Sets/Big Set.wav"}}));
    medium->add_file("/C/Contents/Sets/Long Mix.mp3", mp3);
    medium->add_file("/C/Contents/Sets/Big Set.wav", bench::sweep_wav(kLargeFileBytes));
    for (int p = 1; p <= 2; ++p)
      servers_.push_back(std::make_unique<nfs_fixture::FixtureServer>(medium, nfs_fixture::FaultPlan{},
                                                                      bench::PlayingCdjs::ip(p), 111, ""));
    cdjs_ = std::make_unique<bench::PlayingCdjs>(6, [this](std::uint8_t n) { return title(n); });
  }
  std::vector<std::string> harness_args() const override { return {"--nfs"}; }
  std::chrono::milliseconds push_period() const override { return 10ms; }
  const Roles& roles() const override { return roles_; }
  std::string title(std::uint8_t deck) const override {
    if (deck == roles_.long_mp3) return "Long Mix";
    if (deck == roles_.large_file) return "Big Set";
    if (deck == roles_.big_waveform) return "Long Track";
    return "Small Track " + std::to_string(deck);
  }

 private:
  Roles roles_;
  std::vector<std::unique_ptr<nfs_fixture::FixtureServer>> servers_;
  std::unique_ptr<bench::PlayingCdjs> cdjs_;
};

// Three playing StageLinQ players (127.0.0.21-23, six decks) with
// FileTransfer: player 1 deck 1 plays the hour of MP3, player 2 deck 1 the large WAV.
class StageLinqWorld final : public World {
 public:
  explicit StageLinqWorld(const Bytes& mp3) {
    for (std::uint8_t p = 1; p <= 3; ++p) {
      auto player = slsim::playing_player("127.0.0." + std::to_string(20 + p), p);
      player.profile.broadcast = "127.255.255.255";
      auto tree = std::make_shared<slsim::VirtualTree>();
      if (p == 1) tree->put("/SD/Engine Library/Music/long-mix.mp3", mp3);
      if (p == 2) tree->put("/SD/Engine Library/Music/big-set.wav", bench::sweep_wav(kLargeFileBytes));
      if (p <= 2) {
        player.state->set(slsim::track_path(1, "TrackNetworkPath"),
                          slsim::json_text(p == 1 ? "net://5e1f0c2a-sim/Engine Library/Music/long-mix.mp3"
                                                  : "net://5e1f0c2a-sim/Engine Library/Music/big-set.wav"));
        player.state->set(slsim::track_path(1, "TrackLength"), slsim::json_number(p == 1 ? 3600.0 : 2426.0));
      }
      player.profile.services.emplace_back("FileTransfer", 0);
      player.profile.handlers["FileTransfer"] = slsim::filetransfer_service(tree);
      players_.push_back(player);
      devices_.push_back(std::make_unique<slsim::Device>(sim::local_sockets(), player.profile));
      devices_.back()->start_announcing();
    }
  }
  ~StageLinqWorld() override {
    for (auto& d : devices_) {
      d->stop_announcing();
      d->send_exit();
    }
  }
  std::vector<std::string> harness_args() const override { return {"--protocol", "denon"}; }
  std::chrono::milliseconds push_period() const override { return 5ms; }
  const Roles& roles() const override { return roles_; }
  std::string title(std::uint8_t deck) const override {
    return slsim::playing_title(static_cast<std::uint8_t>((deck + 1) / 2), (deck - 1) % 2 + 1);
  }

 private:
  Roles roles_{.long_mp3 = 1, .large_file = 3, .big_waveform = 2, .small = {4, 5, 6}};
  std::vector<slsim::PlayingPlayer> players_;
  std::vector<std::unique_ptr<slsim::Device>> devices_;
};

// Reads the fake QTN as the run goes (so nothing piles up): the DeckPacket
// gaps, and when each small waveform's chunks arrived, by deck index.
class Monitor {
 public:
  explicit Monitor(fake_qtn::FakeQtn& qtn) : qtn_(qtn) {
    thread_ = std::thread([this] { run(); });
  }
  ~Monitor() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> gaps() const { return gaps_; }
  const std::vector<Clock::time_point>& small_chunks(int i) const { return small_[i]; }
  std::size_t big_chunks() const { return big_chunks_; }

 private:
  void run() {
    std::map<std::uint64_t, Clock::time_point> last;
    while (!stop_) {
      for (const auto& d : qtn_.take_all(100ms)) {
        if (d.type == 1) {
          const auto deck = d.field("Deck") ? d.field("Deck")->as_uint().value_or(0) : 0;
          if (auto it = last.find(deck); it != last.end())
            gaps_.push_back(std::chrono::duration<double, std::milli>(d.arrived - it->second).count());
          last[deck] = d.arrived;
        } else if (d.type == 5) {
          const auto* type = d.field("Type");
          const auto* total = d.field("Total");
          if (!type || type->as_text() != "waveform" || !total || !total->as_uint()) continue;
          const auto t = *total->as_uint();
          bool small = false;
          for (int i = 0; i < 3; ++i)
            if (t >= kSmallBytes[i] && t < kSmallBytes[i] + kSmallSpread) {
              small_[i].push_back(d.arrived);
              small = true;
            }
          if (!small) ++big_chunks_;
        }
      }
    }
  }
  fake_qtn::FakeQtn& qtn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> gaps_;
  std::vector<Clock::time_point> small_[3];
  std::size_t big_chunks_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

void BM_HeavyRun(benchmark::State& state) {
  const bool stagelinq = state.range(0) == 1;
  const char* mode = stagelinq ? "StageLinQ" : "Pro DJ Link";
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  const Bytes mp3 = hour_of_mp3();
  if (mp3.empty()) return state.SkipWithError("ffmpeg could not make the MP3");
  std::unique_ptr<World> world;
  if (stagelinq)
    world = std::make_unique<StageLinqWorld>(mp3);
  else
    world = std::make_unique<ProlinkWorld>(mp3);
  const Roles& roles = world->roles();

  const fs::path cache = work_dir() / (stagelinq ? "cache-stagelinq" : "cache-prolink");
  fs::remove_all(cache);
  fs::create_directories(cache);
  write_file(cache / (qtn::track_key(world->title(roles.big_waveform)) + ".rwf"), kBigWaveformBytes, 0);
  for (int i = 0; i < 3; ++i)
    write_file(cache / (qtn::track_key(world->title(roles.small[i])) + ".rwf"), kSmallBytes[i], i + 1);

  const fs::path log = work_dir() / (stagelinq ? "harness-stagelinq.log" : "harness-prolink.log");
  std::vector<std::string> args = {
      BRIDGE_HARNESS_PATH,         "--interface", "127.0.0.1",   "--qtn-ip", "127.0.0.1", "--qtn-port",
      std::to_string(qtn->port()), "--cache-dir", cache.string()};
  for (auto& a : world->harness_args()) args.push_back(a);
  bench::HarnessProcess harness(args, log.string());
  std::printf("heavy run, %s: harness pid %d, log %s\n", mode, harness.pid(), log.c_str());
  std::fflush(stdout);
  if (!qtn->wait_until([](const auto& all) { return bench::decks_seen(all) >= 6; }, 30s)) {
    state.SkipWithError("the six decks never reached the fake QTN");
    return;
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto _ : state) {
    Monitor monitor(*qtn);
    bench::BareTimerLoop bare(world->push_period());
    std::vector<Clock::time_point> asked[3];
    const auto start = Clock::now();
    const int ticks = g_seconds * 2;
    for (int tick = 0; tick < ticks; ++tick) {
      std::this_thread::sleep_until(start + tick * 500ms);
      if (tick % 2 == 0) send_request(fd, roles.big_waveform);
      asked[tick % 3].push_back(Clock::now());
      send_request(fd, roles.small[tick % 3]);
    }
    std::this_thread::sleep_for(1s);  // the last answers
    const auto end = Clock::now();
    monitor.stop();
    const auto bare_gaps = bare.stop();

    // Each request's latency: from it to the first chunk for its deck at or after it.
    std::vector<double> latency;
    std::size_t unanswered = 0;
    for (int i = 0; i < 3; ++i) {
      const auto& arrivals = monitor.small_chunks(i);
      for (const auto& t : asked[i]) {
        const auto it = std::lower_bound(arrivals.begin(), arrivals.end(), t);
        if (it == arrivals.end()) ++unanswered;
        latency.push_back(
            std::chrono::duration<double, std::milli>((it == arrivals.end() ? end : *it) - t).count());
      }
    }
    const double p50 = percentile(latency, 0.5), p99 = percentile(latency, 0.99),
                 max = percentile(latency, 1.0);
    const double gap_p99 = percentile(monitor.gaps(), 0.99), bare_p99 = percentile(bare_gaps, 0.99);
    const bool met = p99 <= kGoalP99Ms && max <= kGoalMaxMs && unanswered == 0;
    const std::size_t generated =
        bench::count_lines(log, stagelinq ? "Cached StageLinQ waveform: " : "Waveform generated for track ");
    const std::size_t downloads =
        bench::count_lines(log, stagelinq ? "Generating waveform from audio for " : "Downloaded ");
    state.counters["latency_p50_ms"] = p50;
    state.counters["latency_p99_ms"] = p99;
    state.counters["latency_max_ms"] = max;
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["gap_p99_ms"] = gap_p99;
    state.counters["bare_gap_p99_ms"] = bare_p99;
    state.counters["big_chunks"] = static_cast<double>(monitor.big_chunks());
    std::printf(
        "heavy run, %s, %d s: command latency p50 %.1f / p99 %.1f / max %.1f ms over %zu requests (%zu "
        "unanswered) (goal p99 <= %.0f, max <= %.0f): %s; deck gap p99 %.2f ms, bare loop %.2f ms; "
        "downloads done %zu, waveforms generated %zu, waveform chunks of the big requests %zu\n",
        mode, g_seconds, p50, p99, max, latency.size(), unanswered, kGoalP99Ms, kGoalMaxMs,
        met ? "latency ok" : "latency MISSED", gap_p99, bare_p99, downloads, generated, monitor.big_chunks());
    std::fflush(stdout);
  }
  ::close(fd);
}

BENCHMARK(BM_HeavyRun)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stagelinq")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      g_seconds = std::max(1, std::atoi(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
