// bridge-harness in mode "denon" against simulated StageLinQ devices in a
// peer namespace: the real observer admits and connects them, and a device
// that leaves frees its slot.

#include <gtest/gtest.h>

#include "fake-qtn/fake_qtn.h"
#include "harness_process.h"
#include "stagelinq-sim/sl_sim.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

TEST(StageLinqE2E, TheHarnessConnectsSimulatedDevicesAndSeesThemLeave) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2", "169.254.0.3"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  slsim::Device a(sockets, slsim::DeviceProfile::player("169.254.0.2", 0x10));
  slsim::Device b(sockets, slsim::DeviceProfile::player("169.254.0.3", 0x30));
  a.start_announcing();
  b.start_announcing();
  ASSERT_TRUE(h.wait_err("StageLinQ: discovered 3 services from JP11", 2, 15s));
  EXPECT_TRUE(a.wait_until([](const auto& c) { return c.timestamps >= 1; }, 5s)) << "keep-alive";

  a.stop_announcing();
  a.send_exit();
  a.close_connections();
  ASSERT_TRUE(h.wait_err("StageLinQ directory connection lost", 1, 10s));
  // Its slot is free again: announced anew, it is connected a second time.
  a.start_announcing();
  EXPECT_TRUE(a.wait_until([](const auto& c) { return c.connections == 2; }, 10s));
  EXPECT_EQ(h.err_count("StageLinQ is not available"), 0u);
  EXPECT_EQ(h.err_count("StageLinQ observer error"), 0u);
  for (const auto& j : h.gui()) EXPECT_NE(j.value("type", ""), "Warning") << j.dump();
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
