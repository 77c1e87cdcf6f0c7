#pragma once
// The StageLinQ observer against simulated devices in a peer network
// namespace joined by a veth pair, so that broadcasts and connections really
// travel between two hosts. Shared by the namespace tests of this folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "stagelinq-sim/sl_sim.h"
#include "stagelinq/observer.h"
#include "support/netns.h"
#include "support/wait.h"

namespace stagelinq_netns {

using namespace std::chrono_literals;

struct Recorded {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
  std::vector<std::string> audio;  // "deck:byte count" of each file handed over
  // Both kinds in the order they came: "+ip deck", "-ip deck".
  std::vector<std::string> device_events;

  void add(std::vector<std::string>& to, std::string s) {
    {
      std::lock_guard lock(mutex);
      to.push_back(std::move(s));
    }
    cv.notify_all();
  }
  std::size_t count_starting(const std::vector<std::string>& in, const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(in.begin(), in.end(), [&](const std::string& l) { return l.starts_with(part); }));
  }
  bool wait_line(const std::string& part, std::size_t n = 1, std::chrono::milliseconds limit = 8s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test_support::patient(limit), [&] {
      return static_cast<std::size_t>(std::count_if(
                 lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(part); })) >= n;
    });
  }
};

class ObserverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private network namespace";
    peer = std::make_unique<test_support::NetnsPeer>(
        "169.254.0.1", std::vector<std::string>{"169.254.0.2", "169.254.0.3", "169.254.0.4", "169.254.0.5"});
    sockets = [this](int d, int t, int p) { return peer->socket_in_peer(d, t, p); };
    monitor = std::make_unique<sim::SimMonitor>(sockets, std::vector<std::uint16_t>{slsim::kDiscoveryPort});
  }
  void TearDown() override {
    stop();
    // Tasks still winding down call back into this fixture; none may outlive it.
    runtime.shutdown();
    devices.clear();
    monitor.reset();
  }

  stagelinq::Timings fast() {
    stagelinq::Timings t;
    t.discovery_receive = 200ms;
    t.announce_every = 200ms;
    t.admission_pause = 20ms;
    t.connect_timeout = 1s;
    t.greeting_deadline = 800ms;
    t.greeting_read = 300ms;
    t.directory_deadline = 800ms;
    t.directory_read = 300ms;
    t.keepalive_every = 100ms;
    t.keepalive_read = 20ms;
    t.admission.backoff_unit = 200ms;
    t.admission.backoff_cap = 1s;
    t.admission.unreachable_retry = 300ms;
    return t;
  }

  // For the real clients: reads short enough that a stall shows in a test.
  stagelinq::Timings real_clients() {
    auto t = fast();
    t.statemap_read = 300ms;
    t.beatinfo_read = 300ms;
    return t;
  }

  // With `real` the observer runs its own service clients; otherwise only a
  // StateMap stand-in that gives each device the decks of its slot.
  void start(stagelinq::Timings timings, bool real = false) {
    stagelinq::ObserverOptions options;
    options.timings = timings;
    if (real) options.clients = stagelinq::service_clients(runtime.executor());
    if (!real)
      options.clients.statemap = [this](const stagelinq::DeviceContext& ctx, std::uint16_t) {
        return rt::spawn(
            runtime.executor(), "statemap", [](stagelinq::DeviceContext c) -> asio::awaitable<void> {
              const auto base = static_cast<std::uint8_t>(c.slot);
              {
                auto st = c.state->write();
                st->deck(base);
                st->deck(static_cast<std::uint8_t>(base + 1));
                st->deck_owner[base] = st->deck_owner[static_cast<std::uint8_t>(base + 1)] = c.connection_id;
                st->player_by_ip[c.device.ip.to_string()] = base;
              }
              c.deck_base->store(base);
              // A StateMap that ends would end the connection.
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
              co_await t.async_wait(asio::use_awaitable);
            }(ctx));
      };
    observer = *stagelinq::StageLinqObserver::create("169.254.0.1", options);
    observer->callbacks.on_log = [this](const std::string& l) { rec.add(rec.lines, l); };
    observer->callbacks.on_warning = [this](const std::string& l) { rec.add(rec.warnings, l); };
    observer->callbacks.on_device_connected = [this](const std::string& ip, std::uint8_t deck,
                                                     const std::string& name) {
      rec.add(rec.device_events, "+" + ip + " " + std::to_string(deck));
      rec.add(rec.connected, ip + " " + std::to_string(deck) + " " + name);
    };
    observer->callbacks.on_device_disconnected = [this](const std::string& ip, std::uint8_t deck,
                                                        const std::string& name) {
      rec.add(rec.device_events, "-" + ip + " " + std::to_string(deck));
      rec.add(rec.disconnected, ip + " " + std::to_string(deck) + " " + name);
    };
    observer->callbacks.on_audio = [this](waveform::TrackAudio a) {
      rec.add(rec.audio, std::to_string(a.deck) + ":" + std::to_string(a.bytes.size()));
    };
    tasks = observer->start(runtime.executor());
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(rec.wait_line("StageLinQ discovery listening on port 51337"));
  }

  // As the bridge stops: the stop task, then the abort of the returned handles.
  void stop() {
    if (!observer) return;
    rt::spawn(runtime.executor(), "stop", observer->stop());
    for (auto& t : tasks) t.abort();
    observer.reset();
  }

  // Polls the observer's deck model until `pred` holds on it.
  bool wait_state(const std::function<bool(const prolink::ObserverState&)>& pred,
                  std::chrono::milliseconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + test_support::patient(limit);
    const auto state = observer->state();
    while (std::chrono::steady_clock::now() < until) {
      if (pred(*state->read())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_count(const std::vector<std::string>& in, std::size_t n, std::chrono::milliseconds limit = 8s) {
    std::unique_lock lock(rec.mutex);
    return rec.cv.wait_for(lock, test_support::patient(limit), [&] { return in.size() >= n; });
  }

  slsim::Device& device(slsim::DeviceProfile profile) {
    devices.push_back(std::make_unique<slsim::Device>(sockets, std::move(profile)));
    return *devices.back();
  }

  rt::Runtime runtime{3, 1};
  std::unique_ptr<test_support::NetnsPeer> peer;
  sim::SocketFactory sockets;
  std::unique_ptr<sim::SimMonitor> monitor;
  Recorded rec;
  std::shared_ptr<stagelinq::StageLinqObserver> observer;
  std::vector<rt::Task> tasks;
  std::vector<std::unique_ptr<slsim::Device>> devices;
};

}  // namespace stagelinq_netns
