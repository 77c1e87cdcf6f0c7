#pragma once
// What the end-to-end benchmarks share: a private network namespace for the
// process, bridge-harness as a child process, its CPU time, and the gaps
// between DeckPackets of one deck as a fake QTN saw them.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake-qtn/fake_qtn.h"
#include "qtn/sender.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

namespace bench {

// Moves this process into a network namespace of its own with loopback up,
// once; false without the rights to do so.
bool enter_private_namespace();

// The private namespace and a fake QTN on loopback; null, with the benchmark
// skipped and the reason given, when either cannot be had.
std::unique_ptr<fake_qtn::FakeQtn> start_private_qtn(benchmark::State& state);

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid);

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when absent.
double status_kb(pid_t pid, const std::string& field);

// How many lines of the log file contain `text`.
std::size_t count_lines(const std::string& log, const std::string& text);

// bridge-harness with these arguments, standard output to /dev/null and its
// log (standard error) to `log_path`, ended by SIGTERM.
class HarnessProcess {
 public:
  explicit HarnessProcess(std::vector<std::string> args, const std::string& log_path = "/dev/null");
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Playing CDJs 1..count on 127.0.0.11 up: player n has track n of its own
// USB medium loaded, titled title(n), and sends its status and position
// every 200 ms from a thread of its own.
// The status a player sends of a rekordbox track it holds on USB, playing or
// paused, at a beat.
sim::StatusFields loaded_track_status(std::uint8_t player, const std::string& title, std::uint32_t beat,
                                      bool playing);

class PlayingCdjs {
 public:
  PlayingCdjs(int count, std::function<std::string(std::uint8_t player)> title);
  ~PlayingCdjs();
  PlayingCdjs(const PlayingCdjs&) = delete;
  PlayingCdjs& operator=(const PlayingCdjs&) = delete;
  static std::string ip(int player) { return "127.0.0." + std::to_string(10 + player); }

 private:
  std::function<std::string(std::uint8_t)> title_;
  std::vector<std::unique_ptr<sim::SimDevice>> devices_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The decks seen in DeckPackets (type 1) so far.
std::size_t decks_seen(const std::vector<fake_qtn::Datagram>& all);
// Appends the gaps (ms) between consecutive DeckPackets of each deck.
void append_deck_gaps(const std::vector<fake_qtn::Datagram>& deck_packets, std::vector<double>& gaps);

struct GapFigures {
  double mean_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};
GapFigures gap_figures(std::vector<double> gaps);

// A bare Asio timer loop of `period` on its own thread, sleeping first and
// then noting the time, as the push loops do: the reference for deck gaps.
// Keeps the wakes of its first minute.
class BareTimerLoop {
 public:
  explicit BareTimerLoop(std::chrono::milliseconds period);
  ~BareTimerLoop();
  BareTimerLoop(const BareTimerLoop&) = delete;
  BareTimerLoop& operator=(const BareTimerLoop&) = delete;
  // Its gaps (ms), once stopped.
  std::vector<double> stop();

 private:
  void arm();
  asio::io_context io_;
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::vector<std::chrono::steady_clock::time_point> wakes_;
  std::thread thread_;
};

// What a deck stream should cost: the harness's CPU per second of wall time,
// and (when above 0) its gap p99 as a multiple of the bare timer loop's.
struct DeckStreamGoals {
  double cpu_ms_per_s = 0;
  double p99_ratio = 0;
};

// The benchmark's loop over a running harness: each round clears the QTN,
// waits 5 s and records the DeckPacket gaps and the harness's CPU time, while
// a bare Asio timer loop of the push loop's period runs beside it in this
// process as the gaps' reference; then sets the gap, CPU and packet counters,
// the gaps as ratios to the bare loop's, and a label naming each goal met or
// MISSED; or skips when no DeckPacket came.
void measure_deck_stream(benchmark::State& state, fake_qtn::FakeQtn& qtn, pid_t harness, std::size_t decks,
                         std::chrono::milliseconds period, DeckStreamGoals goals);

// Counts datagrams and drops them.
class CountingSocket final : public qtn::DatagramSocket {
 public:
  std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<std::uint64_t> sent{0};
};

// The allocation benchmarks' loop over a running push loop that sends
// `datagrams_per_cycle` datagrams to `socket` each cycle of `period`: after a
// warm-up, each round counts `allocations` over 2 s and sets the cycles and
// allocations-per-cycle counters. A round in which the loop sent fewer than
// half the datagrams its period gives is an error: the benchmark would
// measure a loop that holds its decks back.
void measure_allocations_per_cycle(benchmark::State& state, const CountingSocket& socket,
                                   std::size_t datagrams_per_cycle, std::chrono::milliseconds period,
                                   const std::atomic<std::uint64_t>& allocations);

}  // namespace bench
