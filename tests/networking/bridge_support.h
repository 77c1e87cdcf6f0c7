/*
 * Lets a test drive a real NetworkManager and watch what it does. Commands go in through
 * BridgeHarness::send; results come back as GuiCommands collected by GuiLog, as captured log
 * lines, or as records kept by the doubles that the config's factories hand to the bridge. Those
 * doubles are held by shared_ptr and guarded by mutexes or atomics, because the test and the
 * bridge both use them. Tests wait by polling with eventually, and use barrier when they need
 * earlier commands to be finished.
 */
#pragma once
// Helpers of the bridge runtime tests: a bridge driven through NetworkManager
// with short periods, a fake QTN on a free loopback port, the recording
// waveform manager, a StageLinQ observer double and a drain of GuiCommands.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake-qtn/fake_qtn.h"
#include "networking/network_manager.h"
#include "rt/log.h"
#include "support/log_capture.h"
#include "support/recording_waveform_manager.h"
#include "support/wait.h"

namespace bridge_support {

using namespace std::chrono_literals;

// Polls every 2 ms until the predicate holds or the deadline, adjusted by patient, has passed. The
// last call after the loop means the predicate runs at least once, even with a zero timeout, and
// catches a change made during the final sleep.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + test_support::patient(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Gives null when the command holds another alternative; otherwise the pointer refers into c and
// is valid only as long as c is unchanged.
template <typename T>
const T* as(const networking::GuiCommand& c) {
  return std::get_if<T>(&c);
}

// Everything drained from the GuiCommand channel so far.
class GuiLog {
 public:
  explicit GuiLog(rt::Receiver<networking::GuiCommand> rx) : rx_(std::move(rx)) {}
  // Moves whatever is waiting in the channel into seen_, then returns a copy of the whole history.
  // Nothing here is locked, so one GuiLog should be used from one thread.
  std::vector<networking::GuiCommand> all() {
    drain();
    return seen_;
  }
  template <typename T>
  std::vector<T> of() {
    std::vector<T> out;
    for (const auto& c : all())
      if (auto p = as<T>(c)) out.push_back(*p);
    return out;
  }
  bool wait(const std::function<bool(const std::vector<networking::GuiCommand>&)>& pred,
            std::chrono::milliseconds timeout = 5s) {
    return eventually([&] { return pred(all()); }, timeout);
  }
  template <typename T>
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // The count covers everything since the log was created, not since this call, and more than n
    // also passes. To wait for a new command, ask for the old count plus one.
    return eventually([&] { return of<T>().size() >= n; }, timeout);
  }
  // Overwrites the receiver to let go of the channel; commands drained earlier stay in seen_,
  // those still queued are not collected.
  void close() { rx_ = rt::Receiver<networking::GuiCommand>(); }

 private:
  void drain() {
    for (;;) {
      // An empty result ends the drain, so this does not wait for commands still to come.
      auto c = rx_.try_receive();
      if (!c) return;
      seen_.push_back(std::move(*c));
    }
  }
  rt::Receiver<networking::GuiCommand> rx_;
  std::vector<networking::GuiCommand> seen_;
};

// How a FakeStageLinq's start task behaves.
struct FakeStartPlan {
  // Bind a UDP socket to 127.0.0.1:port (no reuse) while running; 0 = none.
  std::uint16_t hold_port = 0;
  // After the abort, keep running (and holding the port) this long.
  std::chrono::milliseconds linger{0};
};

// A StageLinQ observer double: a deck model of its own and one task that
// runs until aborted. Records starts, stops and bind results.
class FakeStageLinq final : public stagelinq::StageLinqObserverApi {
 public:
  explicit FakeStageLinq(std::string ip, FakeStartPlan plan = {}) : ip(std::move(ip)), plan_(plan) {}
  prolink::SharedObserverState state() const override { return state_; }
  std::vector<rt::Task> start(asio::any_io_executor ex) override {
    ++starts;
    // The task gets copies of the plan and of the shared_ptr to the bind results, not this, so it
    // can run on after the observer is gone.
    return {rt::spawn(ex, "stagelinq discovery", run(plan_, binds))};
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }

  std::string ip;
  std::atomic<int> starts{0}, stops{0};
  struct Binds {
    std::mutex mutex;
    std::vector<std::error_code> results;
  };
  std::shared_ptr<Binds> binds = std::make_shared<Binds>();
  std::vector<std::error_code> bind_results() const {
    std::lock_guard lock(binds->mutex);
    return binds->results;
  }

 private:
  static asio::awaitable<void> run(FakeStartPlan plan, std::shared_ptr<Binds> binds) {
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(ex);
    if (plan.hold_port) {
      std::error_code ec;
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind({asio::ip::address_v4::loopback(), plan.hold_port}, ec);
      // Taken after the bind and released at the end of this block, so the mutex is not held
      // across the co_await below. A successful bind is recorded too, as an empty error code.
      std::lock_guard lock(binds->mutex);
      binds->results.push_back(ec);
    }
    // A timer at the maximum time point does not expire in practice, so the wait ends by
    // cancellation. as_tuple turns that into a returned error instead of an exception, which lets
    // the linger step below run.
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (plan.linger.count() > 0) {
      // After an abort the coroutine is still marked cancelled and the next co_await would throw.
      // Clearing that state lets the linger timer run its full time, with the socket still open
      // and the port still held.
      co_await asio::this_coro::reset_cancellation_state();
      asio::steady_timer linger(ex, plan.linger);
      co_await linger.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  prolink::SharedObserverState state_ = prolink::make_shared_state();
  FakeStartPlan plan_;
};

// The StageLinQ factory double: hands out FakeStageLinq observers and keeps them.
struct FakeStageLinqFactory {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeStageLinq>> made;
  FakeStartPlan plan;
  // Null until the bridge has asked for an observer.
  std::shared_ptr<FakeStageLinq> last() {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return made.size();
  }
};

// Records the sender factory's arguments; fails for addresses in `fail`.
struct SenderRecord {
  std::mutex mutex;
  std::vector<std::string> targets;  // "ip:port"
  std::vector<std::string> fail;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return targets;
  }
};

// A bridge with short periods, a fake QTN and the doubles.
class BridgeHarness {
 public:
  explicit BridgeHarness(std::function<void(networking::BridgeConfig&)> tweak = {}) {
    rt::set_level(spdlog::level::debug);
    qtn = fake_qtn::FakeQtn::start().value();
    networking::BridgeConfig config;
    config.timings.push_period = 5ms;
    config.timings.statemap_push_period = 5ms;
    config.timings.link_health_period = 50ms;
    config.timings.silent_after = 300ms;
    config.timings.watchdog_period = 10ms;
    config.timings.resume_period = 10ms;
    config.timings.restart_join_limit = 2000ms;
    config.listener.port = 0;  // no fixed port outside a namespace
    config.listener.receive_timeout = 50ms;
    config.workers = 2;
    config.make_waveform_manager = test_support::recording_factory(waveforms);
    // The address "bad" is refused and leaves no entry in made. Otherwise the plan is copied into
    // the new observer, so a change to it affects only observers made later.
    config.make_stagelinq_observer =
        [f = stagelinq](
            std::string_view ip) -> std::expected<stagelinq::SharedStageLinqObserver, std::string> {
      if (ip == "bad") return std::unexpected(std::string("invalid IP: bad"));
      std::lock_guard lock(f->mutex);
      f->made.push_back(std::make_shared<FakeStageLinq>(std::string(ip), f->plan));
      return f->made.back();
    };
    config.make_sender =
        [s = senders](std::string_view ip, std::uint16_t port, bool multicast,
                      std::string_view) -> std::expected<std::shared_ptr<qtn::QtnSender>, std::string> {
      {
        std::lock_guard lock(s->mutex);
        // Recorded before the fail list is checked, so refused attempts show up in targets as
        // well. The inner block releases the lock before the real sender is built.
        s->targets.push_back(std::string(ip) + ":" + std::to_string(port));
        for (const auto& f : s->fail)
          if (f == ip) return std::unexpected(std::string("bind: Cannot assign requested address"));
      }
      return qtn::QtnSender::new_with_multicast(ip, port, multicast);
    };
    // Reads the atomic on each call, so a test can switch the probe result while the bridge is
    // running.
    config.probe = [p = probe_up](const std::string&) { return p->load(); };
    config.interface_index = [i = index](const std::string&) { return i->load(); };
    // Runs after the defaults and the doubles are in place, so a test can replace any of them.
    if (tweak) tweak(config);
    auto [tx, rx] = rt::make_channel<networking::GuiCommand>();
    gui = std::make_unique<GuiLog>(std::move(rx));
    bridge =
        std::make_unique<networking::NetworkManager>(tx, "/nonexistent/cache", routing, std::move(config));
    // Aims the bridge at the port the fake QTN was given, before the test sends its own commands.
    send(networking::SetQtnPort{qtn->port()});
  }
  // Waits for the stop to be handled while the log capture and the doubles still exist.
  ~BridgeHarness() {
    send(networking::StopBridge{});
    barrier();
  }

  void send(networking::NetworkCommand c) { bridge->command_tx.send(std::move(c)); }

  // Returns once every command sent before it has been handled.
  void barrier() {
    // Must match the bridge's log text exactly. Commands are handled in order, so one more copy of
    // this line shows that the queue has reached the marker. The marker also leaves multicast off
    // for the next StartBridge.
    const std::string line = "Setting multicast enabled to false (applies on next StartBridge)";
    const auto before = logs.count(line);
    send(networking::SetMulticast{false});
    EXPECT_TRUE(eventually([&] { return logs.count(line) > before; })) << "command loop stuck";
  }

  std::size_t log_count(const std::string& line) const { return logs.count(line); }
  std::vector<std::string> task_lists() const {
    std::vector<std::string> out;
    // The prefix is 14 characters long, so substr(14) leaves just the task list.
    for (const auto& l : logs.lines())
      if (l.text.starts_with("Bridge tasks: ")) out.push_back(l.text.substr(14));
    return out;
  }

  // Members are destroyed in reverse order: the bridge goes first, then gui, and the log capture
  // and fake QTN last.
  test_support::LogCapture logs;
  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::shared_ptr<test_support::RecordingWaveformManager> waveforms =
      std::make_shared<test_support::RecordingWaveformManager>();
  std::shared_ptr<FakeStageLinqFactory> stagelinq = std::make_shared<FakeStageLinqFactory>();
  std::shared_ptr<SenderRecord> senders = std::make_shared<SenderRecord>();
  std::shared_ptr<std::atomic<bool>> probe_up = std::make_shared<std::atomic<bool>>(true);
  // The interface index of every address; 0 (none) leaves the index unwatched.
  std::shared_ptr<std::atomic<unsigned>> index = std::make_shared<std::atomic<unsigned>>(0);
  networking::SharedMixerRouting routing = std::make_shared<networking::MixerRoutingTable>();
  std::unique_ptr<GuiLog> gui;
  std::unique_ptr<networking::NetworkManager> bridge;
};

}  // namespace bridge_support
