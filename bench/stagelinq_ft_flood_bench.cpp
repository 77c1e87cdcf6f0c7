// A hostile StageLinQ FileTransfer service next to a real player: bridge-harness
// --protocol denon as its own process in a private network namespace, one
// simulated player playing on both decks (StateMap and BeatInfo), and a
// second device whose two loaded tracks are served by a FileTransfer service
// that announces 536,870,911 bytes for each file and sends only its last
// chunk. Reports the bridge's resident memory (now and at its peak), its CPU
// time per second of wall time, the log lines it writes a minute, and the
// gaps between the playing player's DeckPackets (mean, p99, max, in ms).
//
// Needs root (for the namespace); otherwise the benchmark is skipped.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"

namespace {

using namespace std::chrono_literals;

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void BM_StageLinqHugeAnnouncedFileFlood(benchmark::State& state) {
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  const auto dir =
      std::filesystem::temp_directory_path() / ("stagelinq-ft-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "cache");
  const auto log = dir / "harness.log";
  bench::HarnessProcess harness(
      {BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--protocol", "denon", "--qtn-ip", "127.0.0.1",
       "--qtn-port", std::to_string(qtn->port()), "--cache-dir", (dir / "cache").string()},
      log.string());

  auto player = slsim::playing_player("127.0.0.21", 1);
  player.profile.broadcast = "127.255.255.255";
  slsim::Device real(sim::local_sockets(), player.profile);
  real.start_announcing();

  // Player 2: both decks hold a track whose file is announced huge and never sent.
  auto hostile_state = std::make_shared<slsim::PlayerState>(2);
  auto tree = std::make_shared<slsim::VirtualTree>();
  slsim::FileTransferOptions files;
  for (int deck = 1; deck <= 2; ++deck) {
    const std::string path = "/SD/Engine Library/Music/huge-" + std::to_string(deck) + ".mp3";
    hostile_state->set(slsim::track_path(deck, "SongName"), slsim::json_text("Huge " + std::to_string(deck)));
    hostile_state->set(slsim::track_path(deck, "TrackNetworkPath"),
                       slsim::json_text("net://6a1d-sim" + path));
    tree->put(path, slsim::Bytes(4096, 0x11));
    files.faults[path] = slsim::FtFault::HugeLastChunk;
  }
  auto transfers = files.record;
  auto profile = slsim::DeviceProfile::player("127.0.0.22", 0x22);
  profile.broadcast = "127.255.255.255";
  profile.services = {{"StateMap", 0}, {"FileTransfer", 0}};
  profile.handlers["StateMap"] = slsim::statemap_service(hostile_state);
  profile.handlers["FileTransfer"] = slsim::filetransfer_service(tree, files);
  slsim::Device hostile(sim::local_sockets(), profile);
  hostile.start_announcing();

  if (!qtn->wait_until([](const auto& all) { return bench::decks_seen(all) >= 2; }, 30s)) {
    state.SkipWithError("the playing player's decks never reached the fake QTN");
    return;
  }
  if (!transfers->wait_until(
          [](const auto& r) {
            return std::any_of(r.begin(), r.end(), [](const slsim::FtRequest& q) {
              return q.kind == slsim::FtRequest::Kind::Chunks;
            });
          },
          30s)) {
    state.SkipWithError("the bridge never asked the hostile device for chunks");
    return;
  }
  std::this_thread::sleep_for(1s);  // the last chunk arrives

  const std::size_t lines0 = lines_in(log);
  const auto t0 = std::chrono::steady_clock::now();
  // The flood may cost the bridge at most 0.2 cores.
  bench::measure_deck_stream(state, *qtn, harness.pid(), 2, 5ms, {.cpu_ms_per_s = 200.0});
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60;
  state.counters["log_lines_per_min"] = static_cast<double>(lines_in(log) - lines0) / minutes;
  state.counters["log_lines_total"] = static_cast<double>(lines_in(log));
  state.counters["rss_mb"] = bench::status_kb(harness.pid(), "VmRSS") / 1024;
  state.counters["peak_rss_mb"] = bench::status_kb(harness.pid(), "VmHWM") / 1024;
  real.stop_announcing();
  hostile.stop_announcing();
  real.send_exit();
  hostile.send_exit();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_StageLinqHugeAnnouncedFileFlood)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
