#pragma once
// The whole bridge in a private network namespace, driven through
// NetworkManager: the bridge (169.254.0.1) and a fake QTN (loopback) in the
// test's namespace, simulated players and mixers in a peer namespace behind a
// veth pair. Periods are shortened; the real observer, sender and listener run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bridge_support.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"
#include "support/netns.h"

namespace bridge_netns {

using namespace std::chrono_literals;
using bridge_support::eventually;

inline prolink::ObserverTimings fast_observer() {
  prolink::ObserverTimings t;
  t.discovery_receive_timeout = 50ms;
  t.housekeeping_interval = 100ms;
  t.peer_expiry = 600ms;
  t.device_loss_after = 400ms;
  t.sender_tick = 20ms;
  t.keepalive_interval = 100ms;
  t.address_check_interval = 200ms;
  t.request_spacing = 200ms;
  t.metadata_query_pause = 1ms;
  t.status_receive_timeout = 100ms;
  t.beat_receive_timeout = 100ms;
  t.disconnect_pause = 20ms;
  return t;
}

// A waveform request for a deck as the QTN sends it to the bridge's port
// 7000: type byte 3, then the deck.
inline void send_waveform_request(const char* bridge_ip, std::uint8_t deck) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  ::inet_pton(AF_INET, bridge_ip, &to.sin_addr);
  const std::uint8_t request[] = {3, deck};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Sends a device's packet to one of the bridge's ports every period until
// paused or destroyed; the packet is built anew each time from `fields`.
template <typename Fields>
class Pump {
 public:
  using Build = std::function<std::vector<std::uint8_t>(const Fields&)>;
  Pump(sim::SimDevice& device, std::string bridge_ip, std::uint16_t port, Fields fields, Build build,
       std::chrono::milliseconds period)
      : device_(device),
        bridge_ip_(std::move(bridge_ip)),
        port_(port),
        fields_(std::move(fields)),
        build_(std::move(build)),
        period_(period) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pump() {
    stop_ = true;
    thread_.join();
  }
  void update(const std::function<void(Fields&)>& f) {
    std::lock_guard lock(mutex_);
    f(fields_);
  }
  // Once it returns, no packet is on its way: a send in progress has ended
  // (a test that pauses the positions and then changes the track relies on it).
  void pause(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        if (!paused_) device_.send(port_, bridge_ip_, port_, build_(fields_));
      }
      std::this_thread::sleep_for(period_);
    }
  }
  sim::SimDevice& device_;
  std::string bridge_ip_;
  std::uint16_t port_;
  std::mutex mutex_;
  Fields fields_;
  Build build_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread thread_;
};

// CDJ status to UDP 50002.
class StatusPump : public Pump<sim::StatusFields> {
 public:
  StatusPump(sim::SimDevice& device, std::string bridge_ip, sim::StatusFields fields,
             std::chrono::milliseconds period = 50ms)
      : Pump(device, std::move(bridge_ip), 50002, std::move(fields), sim::status_packet, period) {}
};

class BridgeNetns : public ::testing::Test {
 public:
  static constexpr const char* kBridgeIp = "169.254.0.1";

  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
    peer = std::make_unique<test_support::NetnsPeer>(kBridgeIp, std::vector<std::string>{"169.254.0.2"});
    sockets = [this](int d, int t, int p) { return peer->socket_in_peer(d, t, p); };
  }
  void TearDown() override {
    pumps.clear();
    devices.clear();
    if (harness) {
      harness->send(networking::StopBridge{});
      harness->barrier();
      std::this_thread::sleep_for(300ms);  // the old observer's loops see their flag
    }
    harness.reset();
    peer.reset();
  }

  // The bridge with the real observer (short periods) and the real adapter probe.
  void make_bridge(std::function<void(networking::BridgeConfig&)> tweak = {}) {
    harness = std::make_unique<bridge_support::BridgeHarness>([&](networking::BridgeConfig& c) {
      c.make_prolink_observer = [](std::string_view ip) {
        auto o = prolink::Observer::create(ip);
        if (o) (*o)->timings = fast_observer();
        return o;
      };
      c.probe = nullptr;
      c.interface_index = nullptr;
      c.listener.port = 7000;
      c.listener.bind_retry = 1000ms;
      c.workers = 3;
      if (tweak) tweak(c);
    });
  }

  sim::SimDevice& device(const std::string& ip, const std::string& name, std::uint8_t number) {
    if (ip != "169.254.0.2") peer->add_peer_addr(ip);
    devices.push_back(
        std::make_unique<sim::SimDevice>(sockets, sim::DeviceProfile::device(ip, name, number)));
    devices.back()->start_keepalives(100ms);
    return *devices.back();
  }
  StatusPump& pump(sim::SimDevice& d, sim::StatusFields f, std::chrono::milliseconds period = 50ms) {
    pumps.push_back(std::make_unique<StatusPump>(d, kBridgeIp, std::move(f), period));
    return *pumps.back();
  }
  // The playhead a playing player sends on its beat port, from `ms` on.
  Pump<std::uint32_t>& position_pump(sim::SimDevice& d, std::uint32_t ms) {
    position_pumps.push_back(std::make_unique<Pump<std::uint32_t>>(
        d, kBridgeIp, 50001, ms, [](const std::uint32_t& at) { return sim::position_inverted(at, 1280); },
        50ms));
    return *position_pumps.back();
  }

  std::unique_ptr<test_support::NetnsPeer> peer;
  sim::SocketFactory sockets;
  std::unique_ptr<bridge_support::BridgeHarness> harness;
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
  std::vector<std::unique_ptr<StatusPump>> pumps;
  std::vector<std::unique_ptr<Pump<std::uint32_t>>> position_pumps;
};

}  // namespace bridge_netns
