// Two adapters on one subnet, each on a link of its own: the QTN's datagrams reach it on
// whichever link it is, whatever the routing table prefers when the sender is made and after
// the bridge's link goes down and up, its adapter is plugged back or takes another address;
// never twice.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../sender_support.h"
#include "../udp_receiver.h"
#include "qtn/links_socket.h"
#include "qtn/sender.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using qtn_test::run;
using qtn_test::UdpReceiver;
using test_support::NetnsPeer;

void must(const std::vector<std::string>& argv) { ASSERT_EQ(test_support::run_command(argv), 0); }

std::string route_dev(const std::string& to) {
  return test_support::run_capture({"ip", "route", "get", to}).second;
}

// Sends one deck datagram every 20 ms until one arrives (the sender learns the QTN's link on
// its own), then ten more: all ten arrive, from `from`, and no datagram arrives twice.
void expect_reached(qtn::QtnSender& sender, UdpReceiver& rx, const std::string& from) {
  rx.set_timeout_ms(20);
  std::size_t sent = 0, got = 0;
  const auto end = std::chrono::steady_clock::now() + test_support::patient(10s);
  while (got == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(run(sender.send_deck(qtn::DeckPacket{})));
    ++sent;
    while (auto r = rx.receive()) {
      ++got;
      EXPECT_EQ(r->from, from);
    }
  }
  ASSERT_GT(got, 0u) << "nothing reached the QTN";
  rx.set_timeout_ms(static_cast<int>(test_support::patient(3000ms).count()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(run(sender.send_deck(qtn::DeckPacket{})));
    ++sent;
    auto r = rx.receive();
    ASSERT_TRUE(r.has_value()) << "datagram " << i << " after the first did not arrive";
    EXPECT_EQ(r->from, from);
    ++got;
  }
  rx.set_timeout_ms(100);
  while (rx.receive()) ++got;
  EXPECT_LE(got, sent) << "a datagram reached the QTN twice";
}

TEST(QtnSenderNetns, TwoAdaptersOnOneSubnetTheQtnIsReachedOnItsOwnLink) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  struct Case {
    const char* name;
    bool on_bridge_link;              // the QTN beside the players; else on the second adapter's link
    bool route_to_bridge_link_first;  // the table's choice for the subnet when the sender is made
  } cases[] = {
      {"beside the players, the route by the other adapter", true, false},
      {"beside the players, the route by the bridge's adapter", true, true},
      {"on the second adapter's link, the route by the bridge's adapter", false, true},
      {"on the second adapter's link, the route by it", false, false},
  };
  auto check = [](const Case& c) {
    std::unique_ptr<NetnsPeer> bridge, second;
    // Made first, its link-local route is the one the table takes.
    if (!c.route_to_bridge_link_first)
      second = std::make_unique<NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
    bridge = std::make_unique<NetnsPeer>("169.254.0.1", std::vector<std::string>{"169.254.0.2"});
    if (!second)
      second = std::make_unique<NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
    const NetnsPeer& qtn_side = c.on_bridge_link ? *bridge : *second;
    const std::string qtn_ip = c.on_bridge_link ? "169.254.0.9" : "169.254.77.9";
    const std::string from = c.on_bridge_link ? "169.254.0.1" : "169.254.77.3";
    qtn_side.add_peer_addr(qtn_ip);
    const std::string routed = c.route_to_bridge_link_first ? bridge->local_if() : second->local_if();
    ASSERT_NE(route_dev(qtn_ip).find("dev " + routed), std::string::npos) << route_dev(qtn_ip);
    UdpReceiver rx(qtn_ip, 0, qtn_side.socket_in_peer(AF_INET, SOCK_DGRAM));

    test_support::LogCapture logs;
    auto sender = qtn::QtnSender::new_with_multicast(qtn_ip, rx.port(), false, "169.254.0.1").value();
    EXPECT_EQ(logs.count_containing("is on the subnet of more than one adapter"), 1u);
    SCOPED_TRACE("at the start");
    expect_reached(*sender, rx, from);

    // The bridge's link down and up: the table's route to the subnet now leaves by the second
    // adapter. A sender made then (the bridge's own restart) and the one running both reach it.
    bridge->set_local_link(false);
    bridge->set_local_link(true);
    const std::string carrier = "ip link show " + bridge->local_if() + " | grep -q LOWER_UP";
    for (int i = 0; i < 200 && test_support::run_command({"sh", "-c", carrier}) != 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(route_dev(qtn_ip).find("dev " + second->local_if()), std::string::npos) << route_dev(qtn_ip);
    {
      SCOPED_TRACE("after a flap, the running sender");
      expect_reached(*sender, rx, from);
    }
    {
      SCOPED_TRACE("after a flap, a sender made again");
      auto again = qtn::QtnSender::new_with_multicast(qtn_ip, rx.port(), false, "169.254.0.1").value();
      expect_reached(*again, rx, from);
    }
    // The bridge's adapter plugged back: a new interface; the bridge restarts with a new sender.
    bridge->recreate_link();
    {
      SCOPED_TRACE("after a replug");
      UdpReceiver rx2(qtn_ip, 0, qtn_side.socket_in_peer(AF_INET, SOCK_DGRAM));
      auto again = qtn::QtnSender::new_with_multicast(qtn_ip, rx2.port(), false, "169.254.0.1").value();
      expect_reached(*again, rx2, from);
    }
    // The bridge's adapter takes another address (a renewed lease): the bridge follows it with
    // a sender made on the new address, and the table's route to the subnet is the other one's.
    must({"ip", "addr", "del", "169.254.0.1/16", "dev", bridge->local_if()});
    must({"ip", "addr", "add", "169.254.0.5/16", "dev", bridge->local_if()});
    ASSERT_NE(route_dev(qtn_ip).find("dev " + second->local_if()), std::string::npos) << route_dev(qtn_ip);
    {
      SCOPED_TRACE("after a follow");
      UdpReceiver rx3(qtn_ip, 0, qtn_side.socket_in_peer(AF_INET, SOCK_DGRAM));
      auto again = qtn::QtnSender::new_with_multicast(qtn_ip, rx3.port(), false, "169.254.0.5").value();
      expect_reached(*again, rx3, c.on_bridge_link ? "169.254.0.5" : from);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The QTN answers on neither link (switched off, or not there): the send says why it is not
// reached, for the window.
TEST(QtnSenderNetns, TwoAdaptersOnOneSubnetAndAQtnOnNeitherIsSaidNotReached) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  NetnsPeer second("169.254.77.3", {"169.254.77.4"});
  NetnsPeer bridge("169.254.0.1", {"169.254.0.2"});
  std::vector<std::string> errors;
  test_support::LogCapture logs;
  auto sender = qtn::QtnSender::new_with_multicast("169.254.44.44", 3650, false, "169.254.0.1").value();
  sender->on_reach_change = [&](std::uint64_t, const std::string&, const std::string& error) {
    errors.push_back(error);
  };
  const auto end = std::chrono::steady_clock::now() + test_support::patient(20s);
  while (std::chrono::steady_clock::now() < end && (errors.empty() || errors.back().empty())) {
    (void)run(sender->send_deck(qtn::DeckPacket{}));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(errors.empty());
  // A user's words in the window; the adapters in the log.
  EXPECT_EQ(errors.back(), qtn::unreached_words(2));
  EXPECT_TRUE(logs.contains("QTN 169.254.44.44 is on the subnet of " + second.local_if() + ", " +
                            bridge.local_if() + " and has answered on none of them"));
}

}  // namespace
