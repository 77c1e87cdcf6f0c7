// The sender's multicast copy for real, inside a private network namespace:
// through a veth to a peer namespace, and over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../sender_support.h"
#include "../udp_receiver.h"
#include "qtn/sender.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace {

using qtn_test::Received;
using qtn_test::run;
using qtn_test::UdpReceiver;

// Both copies of one datagram, the unicast one first.
std::vector<Received> both_copies(UdpReceiver& rx) {
  // At most two datagrams are read, and the first receive that yields nothing ends the loop. A
  // lost copy thus shows as a shorter list, which callers must check before they index it.
  std::vector<Received> got;
  for (int i = 0; i < 2; ++i) {
    auto r = rx.receive();
    if (!r) break;
    got.push_back(*r);
  }
  auto is_group = [](const Received& r) { return r.to == "239.0.0.1"; };
  // The copies are sorted by destination, so the tests don't depend on which one arrives first.
  std::stable_partition(got.begin(), got.end(), [&](const Received& r) { return !is_group(r); });
  return got;
}

// On the wire a deck message is one type byte followed by the encoded packet, with no length
// between them.
std::vector<std::uint8_t> deck_datagram(const qtn::DeckPacket& p) {
  auto b = qtn::encode(p).value();
  b.insert(b.begin(), qtn::kTypeDeck);
  return b;
}

TEST(QtnSenderNetns, MulticastCopyLeavesThroughTheEgressInTheQtnSubnet) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  UdpReceiver rx("0.0.0.0", 0, peer.socket_in_peer(AF_INET, SOCK_DGRAM));
  rx.join("239.0.0.1", "169.254.0.2");

  // The capture has to exist before the sender, whose constructor writes the lines checked below.
  test_support::LogCapture logs;
  auto created = qtn::QtnSender::new_with_multicast("169.254.0.2", rx.port(), true);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto sender = *created;
  EXPECT_EQ(sender->egress_address(), (qtn::Ipv4{169, 254, 0, 1}));
  EXPECT_EQ(sender->multicast_target(), "239.0.0.1:" + std::to_string(rx.port()));
  EXPECT_EQ(logs.count("QTN multicast bound to 169.254.0.1 for target subnet 169.254.0.2"), 1u);
  EXPECT_FALSE(logs.contains("egress NIC will be kernel-default"));

  qtn::DeckPacket p;
  p.deck = 2;
  p.bpm = 128;
  ASSERT_TRUE(run(sender->send_deck(p)));
  auto got = both_copies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "169.254.0.2");
  EXPECT_EQ(got[1].to, "239.0.0.1");
  for (const auto& g : got) {
    // The source address tells which adapter a copy left by, so it is checked on both.
    EXPECT_EQ(g.from, "169.254.0.1");
    EXPECT_EQ(g.bytes, deck_datagram(p));
  }
  EXPECT_EQ(sender->unicast_failures.load(), 0u);
  EXPECT_EQ(sender->multicast_failures.load(), 0u);
}

// A second adapter on the same subnet, listed before the bridge's own: a QTN
// on the bridge interface's link, which the system routes by that interface
// when the sender is made, gets both copies through it, also once its link
// has gone down and up and the system's route to the subnet leaves by the
// other adapter.
TEST(QtnSenderNetns, AQtnOnTheBridgeInterfacesSubnetIsReachedThroughItBesideASecondAdapter) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  test_support::NetnsPeer other("169.254.77.3", {"169.254.77.4"});
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  // The other adapter's route to the subnet goes behind the bridge's: the one the table takes now.
  ASSERT_EQ(test_support::run_command({"ip", "route", "del", "169.254.0.0/16", "dev", other.local_if()}), 0);
  // Append puts the route behind the equal one of the bridge's adapter; a plain add would be
  // refused, because a route to the same subnet is already there. The remaining words restore what
  // the kernel had set on the deleted route.
  ASSERT_EQ(test_support::run_command({"ip", "route", "append", "169.254.0.0/16", "dev", other.local_if(),
                                       "proto", "kernel", "scope", "link", "src", "169.254.77.3"}),
            0);
  // The first pass means something only if the table prefers the bridge's adapter now, so that is
  // confirmed before the sender is made.
  const auto at_start = test_support::run_capture({"ip", "route", "get", "169.254.0.2"}).second;
  ASSERT_NE(at_start.find("dev " + peer.local_if()), std::string::npos) << at_start;
  UdpReceiver rx("0.0.0.0", 0, peer.socket_in_peer(AF_INET, SOCK_DGRAM));
  rx.join("239.0.0.1", "169.254.0.2");

  test_support::LogCapture logs;
  auto created = qtn::QtnSender::new_with_multicast("169.254.0.2", rx.port(), true, "169.254.0.1");
  ASSERT_TRUE(created.has_value()) << created.error();
  auto sender = *created;
  EXPECT_EQ(sender->egress_address(), (qtn::Ipv4{169, 254, 0, 1}));
  // The adapters are named in the order they are listed, the other one first, which shows that
  // being first does not decide the egress.
  EXPECT_EQ(logs.count("QTN 169.254.0.2 is on the subnet of more than one adapter (" + other.local_if() +
                       ", " + peer.local_if() +
                       "): its datagrams leave by the one it answers on, by each until that is known"),
            1u);

  qtn::DeckPacket p;
  p.deck = 2;
  // Both passes use the same sender, so the second shows that it copes with a changed routing
  // table without being made again.
  for (const bool flapped : {false, true}) {
    if (flapped) {
      // Taking the link down removes its routes, and bringing it up adds the subnet route again
      // behind the other adapter's, which reverses the preference.
      peer.set_local_link(false);
      peer.set_local_link(true);
      const std::string carrier = "ip link show " + peer.local_if() + " | grep -q LOWER_UP";
      // The carrier comes back some time after the link is set up, and a datagram sent before that
      // could be lost. The loop polls every 10 ms, for 200 rounds at most.
      for (int i = 0; i < 200 && test_support::run_command({"sh", "-c", carrier}) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto route = test_support::run_capture({"ip", "route", "get", "169.254.0.2"}).second;
      // Without this check the second pass could succeed merely because the route had never moved.
      ASSERT_NE(route.find("dev " + other.local_if()), std::string::npos) << route;
    }
    ASSERT_TRUE(run(sender->send_deck(p))) << flapped;
    const auto got = both_copies(rx);
    ASSERT_EQ(got.size(), 2u) << flapped;
    EXPECT_EQ(got[0].to, "169.254.0.2");
    EXPECT_EQ(got[1].to, "239.0.0.1");
    for (const auto& g : got) EXPECT_EQ(g.from, "169.254.0.1") << flapped;
  }
}

TEST(QtnSenderNetns, HostNameQtnGetsTheKernelDefaultEgressAndLoopbackCopies) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  // Loopback does not have the multicast flag by default, and with no egress chosen the kernel's
  // route decides where the group's copy goes. Both settings are needed for that copy to come back
  // to this machine.
  ASSERT_EQ(test_support::run_command({"ip", "link", "set", "lo", "multicast", "on"}), 0);
  ASSERT_EQ(test_support::run_command({"ip", "route", "replace", "224.0.0.0/4", "dev", "lo"}), 0);
  UdpReceiver rx("0.0.0.0");
  rx.join("239.0.0.1", "127.0.0.1");

  test_support::LogCapture logs;
  auto sender = qtn::QtnSender::new_with_multicast("localhost", rx.port(), true).value();
  // A host name is not matched against the local subnets, even though localhost resolves to a
  // local address. The egress stays empty and the log gives the bound address as 0.0.0.0.
  EXPECT_FALSE(sender->egress_address().has_value());
  EXPECT_EQ(
      logs.count("QTN multicast: no local IPv4 in localhost's subnet; egress NIC will be kernel-default"),
      1u);
  EXPECT_EQ(logs.count("QTN multicast bound to 0.0.0.0 for target subnet localhost"), 1u);

  ASSERT_TRUE(run(sender->send_control(qtn::ControlPacket{})));
  auto got = both_copies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "127.0.0.1");
  EXPECT_EQ(got[1].to, "239.0.0.1");
  EXPECT_EQ(got[0].bytes, got[1].bytes);
}

TEST(QtnSenderNetns, UnreachableQtnStillGetsTheMulticastCopy) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  // No local address is near this QTN, so the multicast copy follows the routing table; this route
  // leads it to the peer.
  ASSERT_EQ(test_support::run_command({"ip", "route", "replace", "224.0.0.0/4", "dev", peer.local_if()}), 0);
  UdpReceiver rx("0.0.0.0", 0, peer.socket_in_peer(AF_INET, SOCK_DGRAM));
  rx.join("239.0.0.1", "169.254.0.2");

  test_support::LogCapture logs;
  // No route leads to 10.99.0.1, and no local address shares its subnet.
  auto sender = qtn::QtnSender::new_with_multicast("10.99.0.1", rx.port(), true).value();
  EXPECT_FALSE(sender->egress_address().has_value());
  // The send counts as successful because one of the two copies went out. The failed unicast shows
  // only in its counter and in the log.
  ASSERT_TRUE(run(sender->send_deck(qtn::DeckPacket{})));
  auto r = rx.receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to, "239.0.0.1");
  EXPECT_EQ(sender->unicast_failures.load(), 1u);
  EXPECT_EQ(sender->multicast_failures.load(), 0u);
  // The text is taken from the system's own error category, so the expected log line and error
  // follow the platform's wording.
  const std::string unreachable = std::error_code(ENETUNREACH, std::system_category()).message();
  EXPECT_EQ(logs.count("QTN unicast send to 10.99.0.1:" + std::to_string(rx.port()) +
                       " failed (1 consecutive): " + unreachable +
                       ". Multicast/unicast delivery is independent, so other subscribers are unaffected."),
            1u);

  // Without the multicast copy the same failure reaches the caller.
  auto lone = qtn::QtnSender::new_with_multicast("10.99.0.1", rx.port(), false).value();
  auto res = run(lone->send_deck(qtn::DeckPacket{}));
  // The result must be known to hold an error before error() is read, so this check stops the test
  // otherwise.
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "send error: " + unreachable);
}

}  // namespace
