// The QTN listener under a flood: in a private network namespace, an
// untrusted address (127.0.0.2) sends 20,000 (and 100,000) ignored or
// malformed datagrams a second to port 7000 while the QTN (127.0.0.1) sends 100 transport commands
// spread over the same time, on a runtime with the bridge's own worker
// count. Reports how many of the 100 the listener handled
// (the goal is at least 99) and how many log lines the flood caused.
//
// Needs root (for the namespace); otherwise the benchmark is skipped.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "networking/command_loop.h"
#include "networking/qtn_listener.h"
#include "qtn/sender.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

int bound_socket(const char* addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sin.sin_addr);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  return fd;
}

void send_to_listener(int fd, const std::vector<std::uint8_t>& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(networking::kQtnListenerPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// {"Type": "play", "Value": 0, "Target": 1}
const std::vector<std::uint8_t> kPlay = {4,    0x83, 0xa4, 'T',  'y', 'p', 'e', 0xa4, 'p',
                                         'l',  'a',  'y',  0xa5, 'V', 'a', 'l', 'u',  'e',
                                         0x00, 0xa6, 'T',  'a',  'r', 'g', 'e', 't',  0x01};

void BM_ListenerUnderFlood(benchmark::State& state) {
  if (!bench::enter_private_namespace()) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::LogCapture logs;
    // The bridge's own worker count: its handlers and the listener share one worker.
    rt::Runtime runtime(networking::kBridgeWorkers);
    auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", 3650, false).value();
    auto [gui_tx, gui_rx] = rt::make_channel<networking::GuiCommand>();
    rt::Task listener =
        rt::spawn(runtime.executor(), "qtn listener",
                  networking::waveform_request_loop(nullptr, sender, prolink::make_shared_state(),
                                                    std::make_shared<networking::MixerRoutingTable>(), gui_tx,
                                                    prolink::PlayerControl{}, networking::ListenerOptions{}));
    while (!logs.contains("Listening for QTN commands on port 7000")) std::this_thread::sleep_for(10ms);
    const std::size_t lines_before = logs.lines().size();

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const int fd = bound_socket("127.0.0.2");
      const std::vector<std::vector<std::uint8_t>> junk = {
          {4, 0xc1}, {5, 0xc1}, {5, 0x91, 0x01}, {0x42, 1, 2, 3}, {3}, {4}, {4, 0x83, 0xa4, 'T'}};
      const auto start = std::chrono::steady_clock::now();
      std::uint64_t sent = 0;
      while (flooding) {
        // Paced in bursts of 20, so the rate holds on average.
        const auto due = start + std::chrono::microseconds(sent * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
        for (int i = 0; i < 20; ++i) send_to_listener(fd, junk[(sent + i) % junk.size()]);
        sent += 20;
      }
      ::close(fd);
    });

    const int qtn = bound_socket("127.0.0.1");
    for (int i = 0; i < 100; ++i) {
      send_to_listener(qtn, kPlay);
      std::this_thread::sleep_for(50ms);
    }
    flooding = false;
    flood.join();
    std::this_thread::sleep_for(500ms);
    ::close(qtn);

    state.counters["handled_of_100"] =
        static_cast<double>(logs.count("CDJ control: 50006 sender not ready; dropping command"));
    state.counters["log_lines"] = static_cast<double>(logs.lines().size() - lines_before);
    listener.abort();
    listener.wait_for(5s);
    runtime.shutdown();
  }
}

}  // namespace

BENCHMARK(BM_ListenerUnderFlood)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
