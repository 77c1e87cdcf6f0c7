// The deck push loops against their floor, in one run: the real push loop as
// the bridge runs it (its task on the runtime's push context, its cycles on a
// push thread of their own), sending over its UDP socket to a sink on
// loopback, and beside it a bare loop on a thread of its own that sleeps one
// period a cycle and then sends the same datagrams (one cycle of the push
// loop's, as the sink caught them) to a sink of its own.
//
// Reports for each: the thread's CPU time per second of wall time (its own
// CPU clock), the gap p99 between cycles (the kernel's arrival stamps of one
// deck's datagrams at its sink) and the allocations its thread made per cycle;
// and the push thread's CPU as a ratio to the bare loop's. The goals: at most
// 1.3 times the bare loop, a gap p99 within 1.5 ms of the bare loop's, no
// allocation a cycle; each is labelled ok or MISSED.
//
// Pro DJ Link: six playing decks (two of them in a loop, so the loop events
// have state to keep), a mixer, 10 ms. StageLinQ: four playing decks, 5 ms.
// A feeder thread writes every deck's status and position each 200 ms, as the
// receive path does for a player. Needs no rights beyond loopback.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_process.h"
#include "fake-qtn/fake_qtn.h"
#include "networking/push_loops.h"
#include "prolink/deck_model.h"
#include "prolink/mixer_packet.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kRound = 10s;
constexpr std::uint64_t kMarkerDeck = 1;  // a cycle is told by this deck's DeckPacket

double cpu_clock_seconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system CPU seconds of the calling thread.
std::pair<double, double> this_thread_user_system() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(u.ru_utime), secs(u.ru_stime)};
}

// The user and system CPU seconds of another thread of this process, which it
// reads itself in a signal handler (getrusage is a plain system call); the
// signal ends the thread's sleep early once, which its sleep allows for.
std::atomic<double> g_usage_user{0};
std::atomic<double> g_usage_system{0};
std::atomic<bool> g_usage_ready{false};
constexpr int kUsageSignal = SIGUSR1;

void usage_handler(int) {
  const auto [user, system] = this_thread_user_system();
  g_usage_user = user;
  g_usage_system = system;
  g_usage_ready = true;
}

std::pair<double, double> thread_user_system(pthread_t thread) {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = usage_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(kUsageSignal, &sa, nullptr) == 0;
  }();
  if (!installed) return {0, 0};
  g_usage_ready = false;
  if (::pthread_kill(thread, kUsageSignal) != 0) return {0, 0};
  while (!g_usage_ready) std::this_thread::sleep_for(100us);
  return {g_usage_user.load(), g_usage_system.load()};
}

clockid_t this_thread_cpu_clock() {
  clockid_t c{};
  ::pthread_getcpuclockid(::pthread_self(), &c);
  return c;
}

// A UDP socket on loopback that takes every datagram, stamps it with the
// kernel's arrival time and keeps the stamps of the marker deck's
// DeckPackets; on request it also keeps one whole cycle of datagrams.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // One whole cycle, from one marker DeckPacket to the datagram before the next.
  std::optional<std::vector<Bytes>> capture_cycle(std::chrono::seconds within) {
    std::unique_lock lock(mutex_);
    capturing_ = true;
    captured_.clear();
    cycle_done_ = false;
    cv_.wait_for(lock, within, [&] { return cycle_done_; });
    capturing_ = false;
    if (!cycle_done_) return std::nullopt;
    return captured_;
  }
  void clear_stamps() {
    std::lock_guard lock(mutex_);
    stamps_.clear();
  }
  std::vector<double> gaps_ms() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (std::size_t i = 1; i < stamps_.size(); ++i) out.push_back((stamps_[i] - stamps_[i - 1]) / 1e6);
    return out;
  }

 private:
  void run() {
    Bytes buf(fake_qtn::kMaxDatagram);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const auto n = ::recvmsg(fd_, &msg, 0);
      if (n <= 0) continue;
      std::int64_t stamp = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          stamp = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      }
      const std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
      bool marker = false;
      if (d[0] == 1) {
        if (auto v = fake_qtn::decode_datagram(d)) {
          const auto* deck = v->second.field("Deck");
          marker = deck && deck->as_uint() == kMarkerDeck;
        }
      }
      std::lock_guard lock(mutex_);
      if (marker) stamps_.push_back(stamp);
      if (capturing_ && !cycle_done_) {
        if (marker && !captured_.empty()) {
          cycle_done_ = true;
          cv_.notify_all();
        } else if (marker || !captured_.empty()) {
          captured_.emplace_back(d.begin(), d.end());
        }
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::int64_t> stamps_;
  bool capturing_ = false;
  bool cycle_done_ = false;
  std::vector<Bytes> captured_;
  std::thread thread_;
};

// The floor: one sleep of the period a cycle, then the datagrams, each one
// sendto() on a non-blocking UDP socket.
class BareLoop {
 public:
  BareLoop(std::chrono::milliseconds period, std::vector<Bytes> datagrams, std::uint16_t port)
      : datagrams_(std::move(datagrams)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
    // Shared with the thread, so that it outlives the set_value() that wakes this one.
    auto clock = std::make_shared<std::promise<clockid_t>>();
    auto got = clock->get_future();
    thread_ = std::thread([this, period, clock] {
      bench::count_this_thread(&allocations);
      clock->set_value(this_thread_cpu_clock());
      while (!stop_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(period);
        for (const auto& d : datagrams_)
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        if (asked_.exchange(false)) {
          std::lock_guard lock(usage_mutex_);
          usage_ = this_thread_user_system();
          usage_cv_.notify_all();
        }
      }
    });
    cpu_clock_ = got.get();
  }
  ~BareLoop() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  double cpu_seconds() const { return cpu_clock_seconds(cpu_clock_); }
  // The loop's user and system CPU seconds, as it reads them after its next cycle.
  std::pair<double, double> user_system() {
    std::unique_lock lock(usage_mutex_);
    usage_.reset();
    asked_ = true;
    usage_cv_.wait(lock, [&] { return usage_.has_value(); });
    return *usage_;
  }
  std::atomic<std::uint64_t> allocations{0};

 private:
  std::atomic<bool> asked_{false};
  std::mutex usage_mutex_;
  std::condition_variable usage_cv_;
  std::optional<std::pair<double, double>> usage_;
  std::vector<Bytes> datagrams_;
  int fd_ = -1;
  sockaddr_in to_{};
  clockid_t cpu_clock_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes every deck's status and position each 200 ms, as a player's reports would.
class Feeder {
 public:
  Feeder(prolink::SharedObserverState state, int decks, bool mixer) : state_(std::move(state)) {
    const auto now = std::chrono::steady_clock::now();
    {
      auto s = state_->write();
      // A mixer heard, dated ahead so that it stays heard however long the benchmark runs.
      if (mixer) prolink::apply_djm_status(*s, prolink::DjmStatus{}, "169.254.1.33", now + 24h);
      for (int i = 1; i <= decks; ++i) {
        auto& d = s->deck(static_cast<std::uint8_t>(i));
        d.name = "CDJ-3000";
        d.ip = "169.254.1." + std::to_string(i);
        d.title = "A title long enough to live outside the small-string buffer";
        d.artist = "An artist, also beyond the small-string buffer";
        d.playing = true;
        d.play_state = 3;
        d.bpm = d.effective_bpm = 128;
        d.track_length_ms = 400'000;
        d.beat_number = 17;
        d.beat_in_bar = 1;
        if (i <= 2) {
          d.looping = true;
          d.loop_range = std::make_pair(1000.0 * i, 1000.0 * i + 1875.0);
        }
        // Heard long enough to be a player whose positions count from the start.
        prolink::note_device(*s, d, now - 2s);
      }
    }
    thread_ = std::thread([this, decks] {
      std::uint32_t beat = 17;
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        const double at_ms = std::chrono::duration<double, std::milli>(now - start).count();
        {
          auto s = state_->write();
          for (int i = 1; i <= decks; ++i) {
            auto& d = s->deck(static_cast<std::uint8_t>(i));
            d.beat_number = beat;
            d.beat_in_bar = static_cast<std::uint8_t>((beat - 1) % 4 + 1);
            if (i <= 2) {
              // Held within its loop.
              const auto [in, out] = *d.loop_range;
              prolink::note_position(*s, d, in + std::fmod(at_ms, out - in), now, now);
            } else {
              prolink::note_position(*s, d, 1000.0 + at_ms, now, now);
            }
          }
        }
        ++beat;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  prolink::SharedObserverState state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double cpu_ms_per_s = 0;
  double user_ms_per_s = 0;
  double gap_p99_ms = 0;
  double allocations_per_cycle = 0;
  std::size_t cycles = 0;
};

void report(benchmark::State& state, const Figures& push, const Figures& bare) {
  const double ratio = bare.cpu_ms_per_s > 0 ? push.cpu_ms_per_s / bare.cpu_ms_per_s : 0;
  const double excess = push.gap_p99_ms - bare.gap_p99_ms;
  state.counters["push_cpu_ms_per_s"] = push.cpu_ms_per_s;
  state.counters["bare_cpu_ms_per_s"] = bare.cpu_ms_per_s;
  state.counters["push_user_ms_per_s"] = push.user_ms_per_s;
  state.counters["bare_user_ms_per_s"] = bare.user_ms_per_s;
  state.counters["cpu_ratio"] = ratio;
  state.counters["push_gap_p99_ms"] = push.gap_p99_ms;
  state.counters["bare_gap_p99_ms"] = bare.gap_p99_ms;
  state.counters["p99_over_bare_ms"] = excess;
  state.counters["push_allocs_per_cycle"] = push.allocations_per_cycle;
  state.counters["bare_allocs_per_cycle"] = bare.allocations_per_cycle;
  state.counters["push_cycles"] = static_cast<double>(push.cycles);
  std::string label = ratio <= 1.3 ? "ratio ok" : "ratio MISSED";
  label += excess <= 1.5 ? "; p99 ok" : "; p99 MISSED";
  label += push.allocations_per_cycle == 0 ? "; allocs ok" : "; allocs MISSED";
  state.SetLabel(label);
}

// `statemap`: the StageLinQ form.
void run_floor(benchmark::State& state, bool statemap) {
  const int decks = statemap ? 4 : 6;
  const auto period = statemap ? 5ms : 10ms;
  auto observer = prolink::Observer::create("127.0.0.1").value();
  Feeder feeder(observer->state, decks, !statemap);

  Sink push_sink;
  Sink bare_sink;
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", push_sink.port(), false);
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  rt::Runtime runtime(2);
  // The push thread counts its own allocations and lends its CPU clock. Made
  // after the runtime, so that its threads end before the runtime's contexts.
  std::atomic<std::uint64_t> push_allocations{0};
  std::promise<std::pair<clockid_t, pthread_t>> push_thread_promise;
  auto push_thread_future = push_thread_promise.get_future();
  auto threads = std::make_shared<rt::PeriodicThreads>("vb-push", rt::ReleaseElsewhere::Post{}, [&] {
    bench::count_this_thread(&push_allocations);
    push_thread_promise.set_value({this_thread_cpu_clock(), ::pthread_self()});
  });

  auto routing = std::make_shared<networking::MixerRoutingTable>();
  networking::PushLoopOptions options{.period = period};
  options.thread = threads;
  auto task = statemap
                  ? rt::spawn(runtime.push_executor(), "ui_send_loop_statemap",
                              networking::ui_send_loop_statemap(observer->state, *sender, routing, options))
                  : rt::spawn(runtime.push_executor(), "ui_send_loop",
                              networking::ui_send_loop(observer, *sender, routing, options));
  const auto [push_clock, push_thread] = push_thread_future.get();
  std::this_thread::sleep_for(1s);  // warm up: buffers and coroutine frames reach their sizes
  auto cycle = push_sink.capture_cycle(5s);
  if (!cycle || cycle->size() < static_cast<std::size_t>(decks)) {
    state.SkipWithError("the push loop sent no whole cycle");
    task.abort();
    task.wait_for(2s);
    return;
  }
  {
    BareLoop bare(period, *cycle, bare_sink.port());
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) {
      push_sink.clear_stamps();
      bare_sink.clear_stamps();
      const auto wall0 = std::chrono::steady_clock::now();
      auto push_usage = [&, push_thread = push_thread] { return thread_user_system(push_thread); };
      const auto push_user0 = push_usage().first;
      const auto bare_user0 = bare.user_system().first;
      const double push_cpu0 = cpu_clock_seconds(push_clock);
      const double bare_cpu0 = bare.cpu_seconds();
      const auto push_alloc0 = push_allocations.load();
      const auto bare_alloc0 = bare.allocations.load();
      std::this_thread::sleep_for(kRound);
      // Counted before the reads of user time, whose handler is no part of a cycle.
      const auto push_allocs = push_allocations.load() - push_alloc0;
      const auto bare_allocs = bare.allocations.load() - bare_alloc0;
      const double push_cpu = cpu_clock_seconds(push_clock) - push_cpu0;
      const double push_user = push_usage().first - push_user0;
      const double bare_user = bare.user_system().first - bare_user0;
      const double bare_cpu = bare.cpu_seconds() - bare_cpu0;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      const auto push_gaps = push_sink.gaps_ms();
      const auto bare_gaps = bare_sink.gaps_ms();
      Figures push{push_cpu / wall * 1000, push_user / wall * 1000, bench::gap_figures(push_gaps).p99_ms,
                   push_gaps.empty() ? 0 : static_cast<double>(push_allocs) / push_gaps.size(),
                   push_gaps.size()};
      Figures floor{bare_cpu / wall * 1000, bare_user / wall * 1000, bench::gap_figures(bare_gaps).p99_ms,
                    bare_gaps.empty() ? 0 : static_cast<double>(bare_allocs) / bare_gaps.size(),
                    bare_gaps.size()};
      state.SetIterationTime(wall);
      report(state, push, floor);
    }
  }
  task.abort();
  task.wait_for(2s);
}

void BM_PushFloorProDjLink(benchmark::State& state) { run_floor(state, false); }
void BM_PushFloorStageLinq(benchmark::State& state) { run_floor(state, true); }

BENCHMARK(BM_PushFloorProDjLink)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_PushFloorStageLinq)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
