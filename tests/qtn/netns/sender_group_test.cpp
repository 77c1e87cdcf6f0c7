// A QTN address that is a group (239.0.0.1) or the limited broadcast, with the
// multicast switch off, on a machine whose default route is another adapter
// (a laptop's Wi-Fi): the datagrams leave by the bridge's adapter, where the
// players and the QTN are, not by the default route.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../sender_support.h"
#include "../udp_receiver.h"
#include "qtn/sender.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

using qtn_test::run;
using qtn_test::UdpReceiver;
using test_support::NetnsPeer;

void must(const std::vector<std::string>& argv) { ASSERT_EQ(test_support::run_command(argv), 0); }

TEST(QtnSenderNetns, AGroupOrBroadcastQtnLeavesByTheBridgesAdapter) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  // The "Wi-Fi" first, with the default route; the bridge's adapter second.
  NetnsPeer wifi("169.254.77.3", {"169.254.77.4"});
  must({"ip", "route", "add", "default", "via", "169.254.77.4", "dev", wifi.local_if()});
  NetnsPeer players("169.254.0.1", {"169.254.0.2"});
  for (const char* qtn_ip : {"239.0.0.1", "255.255.255.255"}) {
    SCOPED_TRACE(qtn_ip);
    const std::string group = qtn_ip;
    const auto route = test_support::run_capture({"ip", "route", "get", qtn_ip}).second;
    ASSERT_NE(route.find("dev " + wifi.local_if()), std::string::npos) << route;

    UdpReceiver rx("0.0.0.0", 0, players.socket_in_peer(AF_INET, SOCK_DGRAM));
    if (group != "255.255.255.255") rx.join(group, "169.254.0.2");
    rx.set_timeout_ms(static_cast<int>(test_support::patient(std::chrono::milliseconds(2000)).count()));
    test_support::LogCapture logs;
    auto sender = qtn::QtnSender::new_with_multicast(qtn_ip, rx.port(), false, "169.254.0.1").value();
    EXPECT_EQ(logs.count_containing("its datagrams leave by the bridge's interface 169.254.0.1"), 1u);

    ASSERT_TRUE(run(sender->send_deck(qtn::DeckPacket{})));
    const auto got = rx.receive();
    ASSERT_TRUE(got.has_value()) << "no datagram reached the players' network";
    EXPECT_EQ(got->from, "169.254.0.1");
    EXPECT_EQ(got->to, group);
  }
}

}  // namespace
