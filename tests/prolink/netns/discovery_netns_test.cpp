// The observer's discovery and sender loops against simulated devices in a
// peer network namespace, joined by a veth pair: broadcasts really travel.

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "prolink/packets.h"
#include "support/wait.h"

namespace {

using namespace bridge_test;
using sim::DeviceProfile;

using DiscoveryNetns = NetnsFixture;

TEST_F(DiscoveryNetns, PlayerAndMixerAreRegistered) {
  start_bridge();
  auto& player = device(DeviceProfile::device("169.254.0.2", "CDJ-3000", 2));
  auto& mixer = device(DeviceProfile::device("169.254.0.3", "DJM-900NXS2", 33));
  player.start_keepalives(100ms);
  mixer.start_keepalives(100ms);
  // Waiting for at least two lets the exact count below fail if a repeated keepalive announces a
  // device again.
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return s.connected.size() >= 2; }));
  // Announced once each, although keepalives keep coming.
  std::this_thread::sleep_for(300ms);
  const auto s = events.snapshot();
  ASSERT_EQ(s.connected.size(), 2u);
  // The two devices send independently, so either may be reported first; the entries are searched
  // for instead of indexed.
  EXPECT_NE(std::find(s.connected.begin(), s.connected.end(), Events::Device{"169.254.0.2", 2, "CDJ-3000"}),
            s.connected.end());
  EXPECT_NE(
      std::find(s.connected.begin(), s.connected.end(), Events::Device{"169.254.0.3", 33, "DJM-900NXS2"}),
      s.connected.end());
  EXPECT_EQ(s.count_log("Discovered CDJ-3000 player=2 at 169.254.0.2"), 1u);
  auto st = state()->read();
  EXPECT_EQ(st->pid_for_ip("169.254.0.2"), 2);
  EXPECT_EQ(st->pid_for_ip("169.254.0.3"), 33);
  EXPECT_EQ(st->decks.at(2).ip, "169.254.0.2");
  EXPECT_TRUE(st->decks.at(2).first_seen_at.has_value());
}

TEST_F(DiscoveryNetns, SilentPlayerIsLostThenRegisteredAgain) {
  // The setup callback runs before the loops are started, so they begin with the short loss time
  // instead of the 30 s of fast_timings.
  start_bridge([](prolink::Observer& o) { o.timings.device_loss_after = 300ms; });
  auto& player = device(DeviceProfile::device("169.254.0.2", "XDJ-1000MK2", 3));
  // The player sends single keepalives here, not a periodic series, so it falls silent as soon as
  // it is registered.
  ASSERT_TRUE(announce(player, 1));
  // The status loop would set this; it is what the loss runs on.
  state()->write()->deck(3).status.heard(bridge->obs->clock->now());
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return s.disconnected.size() == 1; }));
  EXPECT_EQ(events.snapshot().disconnected[0], (Events::Device{"169.254.0.2", 3, "XDJ-1000MK2"}));
  EXPECT_EQ(events.snapshot().count_log("Device disconnected: player=3 ip=169.254.0.2"), 1u);
  {
    // The read lock lives in its own block: registering the player again writes to this state and
    // could not proceed while the lock is held. The deck entry itself survives the loss with an
    // empty address, which is why at(3) does not throw.
    auto st = state()->read();
    EXPECT_EQ(st->pid_for_ip("169.254.0.2"), 0);
    EXPECT_TRUE(st->decks.at(3).ip.empty());
  }
  // The count covers all connections since the start, so 2 means that the same player was
  // announced a second time.
  ASSERT_TRUE(announce(player, 2));
}

TEST_F(DiscoveryNetns, KeepalivesCarryTheLinkIdInUseAndOwnOnesAreIgnored) {
  // The monitor listens before the bridge starts, so that the first keepalives are recorded too.
  sim::SimMonitor monitor(sockets, {50000});
  start_bridge([](prolink::Observer& o) { o.request_link_id(6); });
  ASSERT_TRUE(monitor.recorder().wait_for(50000, 0x06, 3));
  // Alone on the network: its own keepalives neither count nor make it yield.
  std::this_thread::sleep_for(300ms);
  // The automatic choice is kept apart from the pinned one: it stays 1 while 6 is in use, and
  // takes over once the pin is released.
  EXPECT_EQ(bridge->obs->auto_link_id(), 1);
  EXPECT_EQ(bridge->obs->effective_link_id(), 6);

  auto from_bridge = monitor.recorder().received(50000, 0x06);
  ASSERT_FALSE(from_bridge.empty());
  const auto& k = from_bridge.back();
  EXPECT_EQ(k.from, "169.254.0.1");
  EXPECT_EQ(k.from_port, 50000);
  ASSERT_EQ(k.bytes.size(), 54u);
  // The name field takes 20 bytes, 12 to 31: 15 characters padded with five zeros.
  const std::uint8_t name[] = {'Q', 'Z', 'B', '-', 'Q', 'U', 'I', 'L', 'L', 'M',
                               'A', 'R', 'D', 'E', 'N', 0,   0,   0,   0,   0};
  EXPECT_TRUE(std::equal(std::begin(name), std::end(name), k.bytes.begin() + 12));
  EXPECT_EQ((std::vector<std::uint8_t>(k.bytes.begin() + 44, k.bytes.begin() + 48)),
            (std::vector<std::uint8_t>{169, 254, 0, 1}));
  // The six bytes of the MAC address, 38 to 43, come directly before the IPv4 address at 44 to 47.
  EXPECT_TRUE(std::equal(bridge->obs->mac().begin(), bridge->obs->mac().end(), k.bytes.begin() + 38));
  EXPECT_EQ(k.bytes[48], 1);  // devices seen: itself
  EXPECT_EQ(k.bytes[52], 5);
  EXPECT_EQ(prolink::decode_keepalive_link_id(k.bytes), 6);

  // A pinned change reaches the next keepalive.
  bridge->obs->request_link_id(0);
  ASSERT_TRUE(eventually([&] {
    auto all = monitor.recorder().received(50000, 0x06);
    return !all.empty() && prolink::decode_keepalive_link_id(all.back().bytes) == 1;
  }));
  EXPECT_EQ(bridge->obs->effective_link_id(), 1);

  // Other devices are counted in the keepalive.
  auto& player = device(DeviceProfile::device("169.254.0.2", "CDJ-3000", 1));
  player.start_keepalives(50ms);
  // The player broadcasts to the same port, so the newest datagram may be its own; the sender is
  // checked before the count in byte 48 is read.
  EXPECT_TRUE(eventually([&] {
    auto all = monitor.recorder().received(50000, 0x06);
    return !all.empty() && all.back().from == "169.254.0.1" && all.back().bytes[48] == 2;
  }));
}

TEST_F(DiscoveryNetns, PinnedLinkIdInConflictWarnsOnce) {
  start_bridge([](prolink::Observer& o) { o.request_link_id(3); });
  auto& other = device(DeviceProfile::bridge("169.254.0.2", 3, {2, 0, 0, 7, 8, 9}));
  other.start_keepalives(50ms);
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return !s.warnings.empty(); }));
  // At one keepalive every 50 ms the conflict is seen about eight more times, and none of these
  // may add a warning.
  std::this_thread::sleep_for(400ms);
  const auto s = events.snapshot();
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0],
            "Link ID 3 is already in use by another Quillmarden (169.254.0.2). The bridge will still "
            "broadcast on 3, "
            "but it may be flagged as a conflict. Lowest free Link ID: 1.");
  // The other bridge holds 3, not the automatic choice 1, which therefore stays.
  EXPECT_EQ(bridge->obs->auto_link_id(), 1);
  EXPECT_EQ(bridge->obs->effective_link_id(), 3);
}

TEST_F(DiscoveryNetns, TwoBridgesSettleDistinctLinkIds) {
  Events peer_events;
  std::unique_ptr<rt::Runtime> peer_runtime;
  std::unique_ptr<Bridge> other;
  // The second bridge lives in the peer namespace with its runtime's threads.
  peer->run_in_peer([&] {
    peer_runtime = std::make_unique<rt::Runtime>(2);
    other = std::make_unique<Bridge>("169.254.0.2", *peer_runtime, peer_events);
    other->start_loops();
  });
  start_bridge();
  // The lower address keeps 1; the higher one yields to the lowest free Link ID.
  EXPECT_TRUE(eventually([&] { return other->obs->effective_link_id() == 2; }));
  // Several more keepalive intervals of 100 ms pass, so a pair that kept swapping Link IDs would
  // be caught by the checks below.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bridge->obs->auto_link_id(), 1);
  EXPECT_EQ(bridge->obs->effective_link_id(), 1);
  EXPECT_EQ(other->obs->auto_link_id(), 2);
  // The line is logged on a change of the automatic choice: once by the bridge that moved from 1
  // to 2, not at all by the one that kept 1.
  EXPECT_EQ(peer_events.snapshot().count_log("Quillmarden Link IDs in use: [1] \u2192 auto Link ID = 2"), 1u);
  EXPECT_EQ(events.snapshot().count_log_prefix("Quillmarden Link IDs in use"), 0u);
  // The bridge goes first: its destructor waits for tasks that run on this runtime, and it holds a
  // reference to it.
  other.reset();
  peer_runtime.reset();
}

TEST_F(DiscoveryNetns, MalformedDatagramsLeaveDiscoveryRunning) {
  start_bridge();
  auto& junk = device(DeviceProfile::device("169.254.0.2", "junk", 0));
  std::vector<std::uint8_t> big(1400, 0xff);
  const char magic[] = "Qspt1WmJOL";
  std::copy(magic, magic + 10, big.begin());
  big[10] = 0x06;
  // This sends 200 prefixes of 0 to 1393 bytes. Length 0 is an empty datagram, 7 cuts the magic
  // short, and from 14 on the magic and the type byte are complete with 0xff after them.
  for (std::size_t n = 0; n < 1400; n += 7) {
    junk.broadcast(50000, 50000, std::span(big.data(), n));
  }
  auto& player = device(DeviceProfile::device("169.254.0.3", "CDJ-2000NXS2", 4));
  // A registration from another address shows that the discovery loop still handles packets after
  // the junk.
  ASSERT_TRUE(announce(player, 1));
  EXPECT_FALSE(bridge->discovery.finished());
  EXPECT_FALSE(bridge->sender.finished());
}

TEST_F(DiscoveryNetns, LoopsEndWhenTheFlagIsCleared) {
  start_bridge();
  // The query socket has to exist before the flag is cleared; otherwise finding it null at the end
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return bridge->obs->query_socket() != nullptr; }));
  bridge->running_flag()->store(false);
  EXPECT_TRUE(bridge->discovery.wait_for(test_support::patient(2s)));
  EXPECT_TRUE(bridge->sender.wait_for(test_support::patient(2s)));
  EXPECT_EQ(bridge->obs->query_socket(), nullptr);
  const auto s = events.snapshot();
  EXPECT_EQ(s.count_log("Observer mode: device number 5 (no slot claim)"), 1u);
  EXPECT_EQ(s.count_log("Keepalive starting"), 1u);
  EXPECT_EQ(s.count_log("Status-request socket bound to 169.254.0.1:50006"), 1u);
}

}  // namespace
