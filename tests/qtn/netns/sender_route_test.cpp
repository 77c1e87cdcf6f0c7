// Which way the QTN's datagrams leave when the bridge has more than one
// adapter: on the QTN's own link wherever the routing table points, and
// through the router that the table's route names.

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

// The bridge runs on one adapter; the QTN sits behind another one, which the
// routing table chooses for it. Its datagrams must follow the route.
TEST(QtnSenderNetns, AQtnTheSystemRoutesByAnotherAdapterGetsItsDatagrams) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  struct Case {
    const char* name;
    const char* bridge_ip;
    const char* qtn_ip;
    // Sets the namespaces up for one case: the bridge's adapter and the one the QTN is behind.
    void (*setup)(const NetnsPeer& bridge, const NetnsPeer& qtn_side);
    bool qtn_side_first;  // made first, its link-local route is the one the table takes
    bool via_router;
  } cases[] = {
      {"two adapters on link-local, the QTN on the second, the route's choice", "169.254.0.1", "169.254.77.4",
       [](const NetnsPeer&, const NetnsPeer&) {}, true, false},
      {"players on 10/8, the QTN behind a router on another adapter", "10.0.0.1", "10.77.0.2",
       [](const NetnsPeer& bridge, const NetnsPeer& qtn_side) {
         must({"ip", "addr", "add", "10.0.0.1/8", "dev", bridge.local_if()});
         qtn_side.add_peer_addr("10.77.0.2");
         must({"ip", "route", "add", "10.77.0.0/16", "via", "169.254.77.4", "dev", qtn_side.local_if()});
       },
       false, true},
  };
  // A failed assertion ends one case, not the table.
  auto check = [](const Case& c) {
    std::unique_ptr<NetnsPeer> bridge, qtn_side;
    if (c.qtn_side_first)
      qtn_side = std::make_unique<NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
    bridge = std::make_unique<NetnsPeer>("169.254.0.1", std::vector<std::string>{"169.254.0.2"});
    if (!qtn_side)
      qtn_side = std::make_unique<NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
    c.setup(*bridge, *qtn_side);
    const auto route = test_support::run_capture({"ip", "route", "get", c.qtn_ip}).second;
    ASSERT_NE(route.find("dev " + qtn_side->local_if()), std::string::npos) << route;

    UdpReceiver rx(c.qtn_ip, 0, qtn_side->socket_in_peer(AF_INET, SOCK_DGRAM));
    rx.set_timeout_ms(static_cast<int>(test_support::patient(std::chrono::milliseconds(3000)).count()));
    test_support::LogCapture logs;
    auto sender = qtn::QtnSender::new_with_multicast(c.qtn_ip, rx.port(), false, c.bridge_ip).value();
    // The QTN lies inside the bridge interface's netmask in both cases. On a link of its own,
    // two adapters hold its subnet and the sender finds its link; behind a router the route decides.
    const std::string said =
        c.via_router
            ? std::string("QTN ") + c.qtn_ip + ": its datagrams leave as the system routes them (now by " +
                  qtn_side->local_if() + ", not by the bridge's interface " + c.bridge_ip + ")"
            : std::string("QTN ") + c.qtn_ip + " is on the subnet of more than one adapter";
    EXPECT_EQ(logs.count_containing(said), 1u);
    EXPECT_FALSE(logs.contains("its datagrams leave by that interface"));

    ASSERT_TRUE(run(sender->send_deck(qtn::DeckPacket{})));
    const auto got = rx.receive();
    ASSERT_TRUE(got.has_value()) << "no datagram reached the QTN";
    EXPECT_EQ(got->from, "169.254.77.3");
    EXPECT_EQ(got->to, c.qtn_ip);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
