#pragma once
// Helpers of the Pro DJ Link integration tests: an observer with recorded
// callbacks whose loops run on a runtime, in whichever network namespace the
// creating thread is in, and short loop periods.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "prolink/observer.h"
#include "prolink/observer_net.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sim-players/sim_device.h"
#include "support/netns.h"
#include "support/wait.h"

namespace bridge_test {

using namespace std::chrono_literals;

// Everything the observer reports, with a wait for conditions on it.
class Events {
 public:
  using Device = std::tuple<std::string, std::uint8_t, std::string>;
  struct Snapshot {
    std::vector<std::string> logs, warnings;
    std::vector<Device> connected, disconnected;
    std::vector<std::uint8_t> deck_changed;
    int mixer_changed = 0;
    std::vector<std::tuple<std::uint16_t, std::string, std::string>> bind_failed;
    std::size_t count_log(const std::string& text) const {
      return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), text));
    }
    std::size_t count_log_prefix(const std::string& prefix) const {
      return static_cast<std::size_t>(std::count_if(
          logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
  };

  void install(prolink::ObserverCallbacks& cb) {
    cb.on_log = [this](const std::string& t) { add([&](Snapshot& s) { s.logs.push_back(t); }); };
    cb.on_warning = [this](const std::string& t) { add([&](Snapshot& s) { s.warnings.push_back(t); }); };
    cb.on_device_connected = [this](const std::string& ip, std::uint8_t n, const std::string& name) {
      add([&](Snapshot& s) { s.connected.emplace_back(ip, n, name); });
    };
    cb.on_device_disconnected = [this](const std::string& ip, std::uint8_t n, const std::string& name) {
      add([&](Snapshot& s) { s.disconnected.emplace_back(ip, n, name); });
    };
    cb.on_deck_changed = [this](std::uint8_t p) { add([&](Snapshot& s) { s.deck_changed.push_back(p); }); };
    cb.on_mixer_changed = [this] { add([&](Snapshot& s) { ++s.mixer_changed; }); };
    cb.on_port_bind_failed = [this](std::uint16_t port, const std::string& what, const std::string& err) {
      add([&](Snapshot& s) { s.bind_failed.emplace_back(port, what, err); });
    };
  }

  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return s_;
  }
  bool wait(const std::function<bool(const Snapshot&)>& pred, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test_support::patient(timeout), [&] { return pred(s_); });
  }

 private:
  template <typename F>
  void add(F f) {
    {
      std::lock_guard lock(mutex_);
      f(s_);
    }
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Snapshot s_;
};

// Waits for a condition that the observer's tasks bring about.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + test_support::patient(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline prolink::ObserverTimings fast_timings() {
  prolink::ObserverTimings t;
  t.discovery_receive_timeout = 50ms;
  t.housekeeping_interval = 100ms;
  t.peer_expiry = 600ms;
  t.device_loss_after = 30s;  // the loss tests shorten it
  t.sender_tick = 20ms;
  t.keepalive_interval = 100ms;
  t.address_check_interval = 200ms;
  t.request_spacing = 200ms;
  t.metadata_query_pause = 1ms;
  t.status_receive_timeout = 100ms;
  t.beat_receive_timeout = 100ms;
  t.disconnect_pause = 100ms;
  return t;
}

// One observer whose discovery and sender loops run on `runtime`. Sockets and
// interface lookups belong to the namespace of the thread that constructs it
// and of the runtime's threads.
class Bridge {
 public:
  Bridge(const std::string& ip, rt::Runtime& runtime, Events& events,
         prolink::ObserverTimings timings = fast_timings())
      : runtime_(runtime) {
    auto o = prolink::Observer::create(ip);
    if (!o) throw std::runtime_error(o.error());
    obs = *o;
    obs->timings = timings;
    events.install(*obs);
  }
  ~Bridge() { stop(); }

  // What the start task does before it spawns the two loops.
  void start_loops() {
    running_flag()->store(true);
    auto options = prolink::interface_socket_options(obs->interface_addr(), prolink::kDiscoveryPort, false,
                                                     *obs->interfaces());
    options.broadcast = true;
    auto fd = platform::open_udp_socket(options);
    if (!fd) throw std::runtime_error(fd.error().text);
    auto socket = prolink::register_socket(std::move(*fd), runtime_.executor());
    if (!socket) throw std::runtime_error(socket.error());
    auto in = obs->loop_inputs(runtime_.executor());
    discovery = rt::spawn(runtime_.executor(), "discovery", prolink::Observer::discover_loop(*socket, in));
    sender = rt::spawn(runtime_.executor(), "sender", prolink::Observer::sender_loop(in));
  }

  // The whole observer: start task, status loop and beat loop.
  void start() { tasks = obs->start(runtime_.executor()); }

  void stop() {
    if (obs) running_flag()->store(false);
    discovery.wait_for(test_support::patient(5s));
    sender.wait_for(test_support::patient(5s));
    for (auto& t : tasks) t.wait_for(test_support::patient(5s));
  }

  rt::Runtime& runtime() { return runtime_; }
  // The running flag every loop of the observer reads.
  prolink::RunningFlag running_flag() const { return obs->loop_inputs(runtime_.executor()).running; }

  std::shared_ptr<prolink::Observer> obs;
  rt::Task discovery, sender;
  std::vector<rt::Task> tasks;

 private:
  rt::Runtime& runtime_;
};

// A bridge at 169.254.0.1 in the test's namespace and simulated devices in
// a peer namespace (169.254.0.2 and further addresses of the peer veth).
class NetnsFixture : public ::testing::Test {
 public:
  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
    peer = std::make_unique<test_support::NetnsPeer>("169.254.0.1", std::vector<std::string>{"169.254.0.2"});
    sockets = [this](int d, int t, int p) { return peer->socket_in_peer(d, t, p); };
    runtime = std::make_unique<rt::Runtime>(2);
  }
  void TearDown() override {
    bridge.reset();
    devices.clear();
    runtime.reset();
  }

  sim::SimDevice& device(sim::DeviceProfile desc) {
    if (desc.address != "169.254.0.2") peer->add_peer_addr(desc.address);
    devices.push_back(std::make_unique<sim::SimDevice>(sockets, std::move(desc)));
    return *devices.back();
  }
  // With `whole`, Observer::start; else only the discovery and sender loops.
  void start_bridge(std::function<void(prolink::Observer&)> setup = {}, bool whole = false) {
    bridge = std::make_unique<Bridge>("169.254.0.1", *runtime, events);
    if (setup) setup(*bridge->obs);
    if (whole) {
      bridge->start();
    } else {
      bridge->start_loops();
    }
  }
  prolink::SharedObserverState state() const { return bridge->obs->state; }

  // Sends keepalives (a first datagram may meet a link not yet up) until the
  // bridge has reported `connected` devices in all.
  bool announce(sim::SimDevice& d, std::size_t connected) {
    for (int i = 0; i < 50; ++i) {
      d.send_keepalive();
      if (events.wait([&](const Events::Snapshot& s) { return s.connected.size() >= connected; }, 100ms))
        return true;
    }
    return false;
  }

  std::unique_ptr<test_support::NetnsPeer> peer;
  sim::SocketFactory sockets;
  std::unique_ptr<rt::Runtime> runtime;
  Events events;
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace bridge_test
