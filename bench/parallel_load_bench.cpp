// Memory of six players loading a large track at the same moment: six CDJs
// (127.0.0.11-16) in a private network namespace, each serving a medium of
// its own over NFS with an export database and one WAV of the case's size
// (the six media share one copy of the bytes in this process), and
// bridge-harness as its own process fetching and analysing all six. Reports
// the harness's peak RSS (VmHWM) once the six waveforms are made or the
// time is up. Goals: six 303 MiB files peak under 1.2 GiB, six 511 MiB
// files under 1.6 GiB ("memory ok" / "memory MISSED" on standard output; a
// miss does not fail the run).
//
// Needs root (for the namespace); otherwise the benchmark is skipped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "export_fixture.h"
#include "nfs-fixture/fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPlayers = 6;
constexpr auto kLimit = 15min;

std::string title(std::uint8_t player) { return "Long Set " + std::to_string(player); }

// Six playing CDJs, player n with track n of its own USB medium loaded.
class Players {
 public:
  explicit Players(std::shared_ptr<const nfs_fixture::Bytes> wav) {
    for (int p = 1; p <= kPlayers; ++p) {
      auto medium = std::make_shared<nfs_fixture::FixtureFs>();
      const std::string path = "/Contents/Sets/" + title(static_cast<std::uint8_t>(p)) + ".wav";
      medium->add_file(
          "/C/PIONEER/rekordbox/export.pdb",
          bench::export_pdb(200, 200'000,
                            {{static_cast<std::uint32_t>(p), title(static_cast<std::uint8_t>(p)), path}}));
      medium->add_shared_file("/C" + path, wav);
      servers_.push_back(std::make_unique<nfs_fixture::FixtureServer>(medium, nfs_fixture::FaultPlan{},
                                                                      bench::PlayingCdjs::ip(p), 111, ""));
    }
  }

 private:
  std::vector<std::unique_ptr<nfs_fixture::FixtureServer>> servers_;
  bench::PlayingCdjs cdjs_{kPlayers, title};
};

void BM_SixPlayersLoadAtOnce(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const double goal_mib = mib >= 500 ? 1.6 * 1024 : 1.2 * 1024;
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  const fs::path dir = fs::temp_directory_path() / ("parallel-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "cache");
  const fs::path log = dir / "harness.log";
  Players players(std::make_shared<const nfs_fixture::Bytes>(bench::sweep_wav(mib << 20)));
  for (auto _ : state) {
    const auto start = Clock::now();
    bench::HarnessProcess harness(
        {BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--qtn-ip", "127.0.0.1", "--qtn-port",
         std::to_string(qtn->port()), "--cache-dir", (dir / "cache").string(), "--nfs"},
        log.string());
    std::size_t done = 0, failed = 0;
    while (Clock::now() - start < kLimit) {
      std::this_thread::sleep_for(500ms);
      done = bench::count_lines(log, "Waveform generated for track ");
      failed = bench::count_lines(log, "Waveform failed for track ");
      if (done + failed >= kPlayers) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak_mib = bench::status_kb(harness.pid(), "VmHWM") / 1024;
    state.counters["peak_rss_mib"] = peak_mib;
    state.counters["waveforms"] = static_cast<double>(done);
    state.counters["seconds"] = seconds;
    std::printf(
        "six players loading a %zu MiB WAV at once: peak RSS %.0f MiB (goal < %.0f MiB): %s; %zu of %d "
        "waveforms made, %zu failed, in %.1f s\n",
        mib, peak_mib, goal_mib, peak_mib < goal_mib && done == kPlayers ? "memory ok" : "memory MISSED",
        done, kPlayers, failed, seconds);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_SixPlayersLoadAtOnce)
    ->Arg(303)
    ->Arg(511)
    ->ArgName("mib")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
