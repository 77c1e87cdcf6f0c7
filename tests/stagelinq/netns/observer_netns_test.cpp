// The whole observer against simulated StageLinQ devices in a peer network
// namespace: discovery, admission, the directory connection and its faults.

#include <set>
#include <thread>

#include "observer_fixture.h"
#include "rt/log.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using slsim::DeviceProfile;
using stagelinq_netns::ObserverNetns;

TEST_F(ObserverNetns, DiscoversConnectsKeepsAliveAndSaysGoodbyeAtStop) {
  start(fast());
  auto& d = device(DeviceProfile::player("169.254.0.2", 0x10));
  d.start_announcing(100ms);
  ASSERT_TRUE(rec.wait_line("StageLinQ: discovered 6 services from JP11"));
  ASSERT_TRUE(d.wait_until([](const auto& c) { return c.timestamps >= 3; })) << "keep-alive";
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ device discovered: JP11 v4.1.0 at 169.254.0.2:" +
                                              std::to_string(d.directory_port()) + " (source=sim)"),
            1u);
  EXPECT_EQ(d.counts().connections, 1u);
  {
    auto st = observer->state()->read();
    EXPECT_EQ(st->decks.size(), 2u);
  }

  // The bridge's HOWDY goes out as a broadcast and to the device itself.
  ASSERT_TRUE(monitor->recorder().wait_until([](const std::vector<sim::Datagram>& ds) {
    return std::count_if(ds.begin(), ds.end(), [](const sim::Datagram& g) {
             return g.from == "169.254.0.1" && g.bytes.size() == 108;
           }) >= 2;
  }));
  const auto state = observer->state();
  stop();
  ASSERT_TRUE(monitor->recorder().wait_until([](const std::vector<sim::Datagram>& ds) {
    return std::any_of(ds.begin(), ds.end(), [](const sim::Datagram& g) {
      return g.from == "169.254.0.1" && g.bytes.size() == 106 &&
             std::search(g.bytes.begin(), g.bytes.end(), std::begin("\0E\0X\0I\0T"),
                         std::end("\0E\0X\0I\0T") - 1) != g.bytes.end();
    });
  })) << "EXIT at stop";
  ASSERT_TRUE(d.wait_until([](const auto& c) { return c.open == 0; })) << "the directory connection closes";
  std::unique_lock lock(rec.mutex);
  ASSERT_TRUE(rec.cv.wait_for(lock, 5s, [&] { return rec.disconnected.size() == 2; }));
  EXPECT_EQ(rec.disconnected, (std::vector<std::string>{"169.254.0.2 1 JP11", "169.254.0.2 2 JP11"}));
  EXPECT_TRUE(state->read()->decks.empty());
}

TEST_F(ObserverNetns, ADeviceOnAnotherNetworkIsWarnedAboutOnceWithAHint) {
  ASSERT_EQ(test_support::run_command({"ip", "addr", "add", "10.9.0.1/16", "dev", peer->local_if()}), 0);
  peer->add_peer_addr("10.9.0.2");
  start(fast());
  auto& d = device(DeviceProfile::player("10.9.0.2", 0x20));
  d.start_announcing(100ms);
  std::this_thread::sleep_for(1500ms);  // several re-checks of the unreachable device
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.warnings.size(), 1u);
  EXPECT_EQ(rec.warnings[0],
            "StageLinQ: JP11 at 10.9.0.2 is on a different network than the selected interface "
            "(169.254.0.1), so it can't be connected. Select the interface on that network (" +
                peer->local_if() + " \u2014 10.9.0.1).");
  EXPECT_EQ(d.counts().connections, 0u);
}

// One address outside the interface's network announcing ever new tokens,
// which expire and are heard anew: one warning, not one per token.
TEST_F(ObserverNetns, ManyTokensFromAnotherNetworkGiveOneWarning) {
  ASSERT_EQ(test_support::run_command({"ip", "addr", "add", "10.9.0.1/16", "dev", peer->local_if()}), 0);
  peer->add_peer_addr("10.9.0.2");
  auto t = fast();
  t.admission.expire_after = 200ms;
  t.admission.expiry_every = 50ms;
  start(t);
  for (int i = 0; i < 200; ++i) {
    auto profile = DeviceProfile::player("10.9.0.2", static_cast<std::uint8_t>(i));
    profile.token[15] = 0xEE;
    profile.token[14] = static_cast<std::uint8_t>(i >> 8);
    slsim::send_datagram(
        sockets, "10.9.0.2", "169.254.255.255", slsim::kDiscoveryPort,
        slsim::discovery_packet(profile.token, "sim", "DISCOVERER_HOWDY_", "JP11", "4.1.0", 9));
    std::this_thread::sleep_for(5ms);
    if (i % 40 == 39) std::this_thread::sleep_for(400ms);  // the tokens so far expire
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.warnings.size(), 1u);
}

TEST_F(ObserverNetns, FilteredSoftwareIsNeverConnected) {
  start(fast());
  std::uint8_t seed = 0x30;
  for (const char* name : {"JM08", "SSS0", "Offline Analyzer", "OfflineAnalyzer", "SoundSwitchPro",
                           "MyResolume7", "vururerezu"}) {
    auto profile = DeviceProfile::player("169.254.0.3", seed += 0x10);
    profile.software_name = name;
    device(profile).start_announcing(100ms);
  }
  auto& player = device(DeviceProfile::player("169.254.0.2", 0x11));
  player.start_announcing(100ms);
  ASSERT_TRUE(player.wait_until([](const auto& c) { return c.timestamps >= 1; }));
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i + 1 < devices.size(); ++i) {
    EXPECT_EQ(devices[i]->counts().connections, 0u) << devices[i]->profile().software_name;
  }
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ device discovered"), 1u);
}

TEST_F(ObserverNetns, ScriptedFaultsEndCleanlyAndFreeTheirSlots) {
  start(fast());
  const std::pair<slsim::Fault, const char*> faults[] = {
      {slsim::Fault::Silence, "StageLinQ initial read timeout (got 0 bytes)"},
      {slsim::Fault::TwelveBytes, "StageLinQ: only got 12 bytes: "},
      {slsim::Fault::StallMidMessage, "StageLinQ: no services discovered from device"},
      {slsim::Fault::CloseAtOnce, "StageLinQ: device closed connection (got 0 bytes)"},
  };
  std::uint8_t seed = 0x40;
  for (const auto& [fault, line] : faults) {
    auto profile = DeviceProfile::player("169.254.0.3", seed += 0x10);
    profile.opening = slsim::Opening::GreetsFirst;  // the faults of a greeting
    profile.fault = fault;
    device(profile).start_announcing(100ms);
  }
  // Four devices share three slots and back off between tries, so a loaded
  // machine can take a while to see each fault twice.
  for (const auto& [fault, line] : faults)
    EXPECT_TRUE(rec.wait_line(line, 2, 40s)) << line << " (and connected again)";
  // Four faulty devices keep cycling through the three slots; a good one still gets in.
  auto& player = device(DeviceProfile::player("169.254.0.2", 0x12));
  player.start_announcing(100ms);
  EXPECT_TRUE(player.wait_until([](const auto& c) { return c.timestamps >= 2; }, 15s));
}

TEST_F(ObserverNetns, AnUnreachablePortBacksOffAndLogsQuietlyWhenRetrying) {
  test_support::LogCapture log;
  rt::set_level(spdlog::level::debug);
  start(fast());
  auto profile = DeviceProfile::player("169.254.0.2", 0x50);
  profile.announce_port = 9;  // nothing listens there
  auto& d = device(profile);
  d.start_announcing(50ms);
  ASSERT_TRUE(rec.wait_line("Connecting to StageLinQ device at 169.254.0.2:9"));
  std::this_thread::sleep_for(2500ms);  // back-offs of 200, 400, 800 ms and then the cap
  EXPECT_EQ(rec.count_starting(rec.lines, "Connecting to StageLinQ device at"), 1u)
      << "the retries are written at debug level only";
  EXPECT_EQ(d.counts().connections, 0u);
  EXPECT_EQ(log.count_containing("StageLinQ TCP connect error: connect 169.254.0.2:9: Connection refused"),
            1u);
  // Announced every 50 ms, but tried again only after 200, 400, 800 and then 1000 ms.
  const auto retries = log.count_containing("StageLinQ TCP connect error (retry): connect 169.254.0.2:9");
  EXPECT_GE(retries, 2u);
  EXPECT_LE(retries, 6u);
  rt::set_level(spdlog::level::info);
}

TEST_F(ObserverNetns, ManyTokensAndBrokenDatagramsDoNotLockOutAPlayer) {
  // The invented tokens fill the table until they expire, which lets the
  // player in. They expire only after all of them were read, however slowly
  // the build runs; else later ones are heard anew once the first are gone.
  auto t = fast();
  t.admission.expire_after = test_support::patient(t.admission.expire_after);
  start(t);
  // Broken and short datagrams, then HOWDYs under 100 invented tokens.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {}, {'a', 'i', 'r', 'D'}, std::vector<std::uint8_t>(33, 'a'), std::vector<std::uint8_t>(4000, 0xFF)};
  for (const auto& b : broken) slsim::send_datagram(sockets, "169.254.0.4", "169.254.255.255", 51337, b);
  for (int i = 0; i < 100; ++i) {
    auto profile = DeviceProfile::player("169.254.0.4", static_cast<std::uint8_t>(i));
    profile.token[15] = 0xEE;
    profile.announce_port = 9;
    slsim::Device fake(sockets, profile);
    fake.announce();
  }
  auto& player = device(DeviceProfile::player("169.254.0.2", 0x13));
  player.start_announcing(100ms);
  EXPECT_TRUE(player.wait_until([](const auto& c) { return c.timestamps >= 2; }, 15s));
  EXPECT_LE(rec.count_starting(rec.lines, "StageLinQ device discovered"), 33u);
}

TEST_F(ObserverNetns, ADeviceThatLeavesFreesItsSlotAndIsConnectedAgain) {
  start(fast());
  auto& d = device(DeviceProfile::player("169.254.0.2", 0x60));
  d.start_announcing(100ms);
  ASSERT_TRUE(d.wait_until([](const auto& c) { return c.timestamps >= 2; }));
  d.stop_announcing();
  d.send_exit();
  d.close_connections();
  ASSERT_TRUE(rec.wait_line("StageLinQ directory connection lost"));
  {
    std::unique_lock lock(rec.mutex);
    ASSERT_TRUE(rec.cv.wait_for(lock, 5s, [&] { return rec.disconnected.size() == 2; }));
  }
  d.start_announcing(100ms);
  EXPECT_TRUE(d.wait_until([](const auto& c) { return c.connections == 2 && c.timestamps >= 4; }));
}

}  // namespace
