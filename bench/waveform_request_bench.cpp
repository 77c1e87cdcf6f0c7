// Waveform requests under load: bridge-harness in a private network
// namespace with a 20 MB waveform in its cache for the title a simulated CDJ
// has loaded, and a QTN that asks for that deck's waveform every second for a
// minute (a send takes about 17,000 chunks at 1 ms each, so requests keep
// arriving during sends). Reports the bridge process's peak RSS, the waveform
// datagrams sent and the whole payloads the fake QTN put together; the goal is
// a peak under 150 MB ("memory ok" / "memory MISSED" on standard output).
//
// Needs root (for the namespace); otherwise the benchmark is skipped.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "fake-qtn/fake_qtn.h"
#include "qtn/messages.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kGoalMb = 150.0;

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void request_deck(std::uint8_t deck) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint8_t request[] = {3, deck};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

void BM_WaveformRequestsEverySecond(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  auto qtn = bench::start_private_qtn(state);
  if (!qtn) return;
  const std::string title = "Long Track";
  char tmpl[] = "/tmp/waveform_request_bench.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  {
    std::vector<char> bytes(20'000'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 11));
    std::ofstream(cache / (qtn::track_key(title) + ".rwf"), std::ios::binary)
        .write(bytes.data(), bytes.size());
  }
  bench::HarnessProcess harness({BRIDGE_HARNESS_PATH, "--interface", "127.0.0.1", "--qtn-ip", "127.0.0.1",
                                 "--qtn-port", std::to_string(qtn->port()), "--cache-dir", cache.string()});
  auto desc = sim::DeviceProfile::device("127.0.0.11", "CDJ-2000NXS2", 1);
  desc.broadcast = "127.255.255.255";
  desc.ports = {50000, 50002};
  sim::SimDevice player(sim::local_sockets(), desc);
  player.start_keepalives(1s);
  std::atomic<bool> stop{false};
  std::thread status([&] {
    sim::StatusFields f;
    f.number = 1;
    f.size = 584;
    f.lkdc_title = std::u16string(title.begin(), title.end());
    f.track_id = 7;
    f.track_source_player = 1;
    f.track_slot = 3;
    f.track_type = 1;
    while (!stop) {
      player.send(50002, "127.0.0.1", 50002, sim::status_packet(f));
      std::this_thread::sleep_for(200ms);
    }
  });

  for (auto _ : state) {
    if (!qtn->wait_until(
            [](const auto& all) {
              for (const auto& d : all)
                if (d.type == 2) return true;
              return false;
            },
            15s)) {
      state.SkipWithError("the deck's title never reached the fake QTN");
      break;
    }
    double peak = rss_mb(harness.pid());
    const auto start = std::chrono::steady_clock::now();
    // Requests every second; RSS sampled every 100 ms, and for a while after the last request.
    for (int tick = 0; tick < (seconds + 10) * 10; ++tick) {
      if (tick % 10 == 0 && tick / 10 < seconds) request_deck(1);
      std::this_thread::sleep_until(start + (tick + 1) * 100ms);
      peak = std::max(peak, rss_mb(harness.pid()));
    }
    const std::size_t chunks = qtn->count(5);
    const std::size_t whole = fake_qtn::assemble(qtn->datagrams(), "waveform").size();
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_end_mb"] = rss_mb(harness.pid());
    state.counters["chunk_datagrams"] = static_cast<double>(chunks);
    state.counters["whole_waveforms"] = static_cast<double>(whole);
    std::printf("waveform requests every second for %d s: peak RSS %.1f MB (goal < %.0f MB): %s\n", seconds,
                peak, kGoalMb, peak < kGoalMb ? "memory ok" : "memory MISSED");
    std::fflush(stdout);
  }
  stop = true;
  status.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_WaveformRequestsEverySecond)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
