// The command loop with the real Pro DJ Link observer, sender and QTN
// listener on their fixed ports, in a private network namespace.

#include <gtest/gtest.h>

#include "bridge_netns_support.h"

namespace {

using namespace networking;
using namespace bridge_netns;
using bridge_support::as;

// The comparisons are on this exact text, so both the names and their order matter. Tests append
// ", interface_watchdog" for a bridge started on a real address.
constexpr const char* kProlinkTasks =
    "prolink start, prolink status loop, prolink beat loop, ui_send_loop, link_health_loop, "
    "waveform_request_loop";

TEST_F(BridgeNetns, RealObserverReportsPlayersAndMixersAndGoesDownWithStop) {
  make_bridge();
  auto& h = *harness;
  h.bridge->start_bridge(kBridgeIp, "pioneer");
  h.barrier();
  ASSERT_EQ(h.task_lists(), std::vector<std::string>{std::string(kProlinkTasks) + ", interface_watchdog"});
  EXPECT_EQ(h.bridge->current_link_id(), 1);
  ASSERT_TRUE(h.bridge->get_deck_snapshots());

  auto& player = device("169.254.0.2", "CDJ-2000NXS2", 2);
  device("169.254.0.3", "DJM-900NXS2", 33);
  sim::StatusFields status;
  status.number = 2;
  auto& status_pump = pump(player, status);

  // The two reports may come in either order, so each check goes through the whole list and
  // gathers both flags afresh.
  ASSERT_TRUE(h.gui->wait([](const auto& all) {
    bool player = false, mixer = false;
    for (const auto& c : all) {
      if (auto d = as<DeviceConnected>(c)) player |= *d == DeviceConnected{2, "169.254.0.2", "CDJ-2000NXS2"};
      if (auto m = as<MixerConnected>(c)) mixer |= *m == MixerConnected{33, "169.254.0.3", "DJM-900NXS2"};
    }
    return player && mixer;
  }));
  // A count above zero shows that status packets arrived, which the keepalives alone would not
  // prove. The deck may not be in the snapshot yet, hence contains() before at().
  ASSERT_TRUE(eventually([&] {
    const auto s = h.bridge->get_deck_snapshots();
    return s && s->contains(2) && s->at(2).status_count > 0;
  }));

  // A player whose status and keepalives stop (switched off) is reported gone.
  status_pump.pause(true);
  // Both streams must end, as either one is a sign of life. With the shortened periods the loss
  // takes well under a second.
  player.stop_keepalives();
  ASSERT_TRUE(h.gui->wait([](const auto& all) {
    for (const auto& c : all)
      if (auto d = as<DeviceDisconnected>(c); d && *d == DeviceDisconnected{2, "169.254.0.2"}) return true;
    return false;
  }));

  h.bridge->stop_bridge();
  h.barrier();
  EXPECT_FALSE(h.bridge->get_deck_snapshots());
  EXPECT_FALSE(h.bridge->current_link_id());
  EXPECT_TRUE(h.gui->of<PortBindFailed>().empty());
}

TEST_F(BridgeNetns, EveryModeTextButDenonStartsProDjLinkAndZeroAddressHasNoWatchdog) {
  make_bridge([](BridgeConfig& c) { c.make_stagelinq_observer = nullptr; });
  auto& h = *harness;
  h.bridge->start_bridge("0.0.0.0", "pioneer");
  h.barrier();
  h.bridge->start_bridge(kBridgeIp, "Denon");
  h.barrier();
  // The mode is matched exactly: neither the capital in "Denon" nor the leading space here selects
  // Denon, so both starts give the Pro DJ Link tasks.
  h.bridge->start_bridge(kBridgeIp, " denon");
  h.barrier();
  EXPECT_EQ(h.task_lists(),
            (std::vector<std::string>{kProlinkTasks, std::string(kProlinkTasks) + ", interface_watchdog",
                                      std::string(kProlinkTasks) + ", interface_watchdog"}));
  EXPECT_EQ(h.log_count("Bridge started"), 3u);
}

TEST_F(BridgeNetns, QuickRestartsBindEveryPortAgain) {
  make_bridge();
  auto& h = *harness;
  // Stop-then-start as the main window's switch does, and restarts while running.
  for (int i = 0; i < 3; ++i) {
    // In the first round there is nothing to stop yet.
    h.bridge->stop_bridge();
    h.bridge->start_bridge(kBridgeIp, "pioneer");
    h.bridge->start_bridge(kBridgeIp, "pioneer");
  }
  h.barrier();
  // Three rounds of two starts each.
  ASSERT_EQ(h.log_count("Bridge started"), 6u);
  // Give the last run's loops time to bind (or to fail to).
  ASSERT_TRUE(
      eventually([&] { return h.logs.count_containing("Listening for QTN commands on port 7000") >= 1; }));
  // The line awaited above covers port 7000 only; the loops on the other ports get this extra
  // time.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(h.gui->of<PortBindFailed>().empty());
  EXPECT_EQ(h.logs.count_containing("bind failed"), 0u);
  EXPECT_EQ(h.logs.count_containing("did not end within"), 0u);
}

}  // namespace
