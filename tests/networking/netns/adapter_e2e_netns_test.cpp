// The bridge's own adapter through a show's ordinary events, end to end
// through tools/bridge-harness: the adapter unplugged and plugged back
// quickly, and a second adapter on the same subnet through a link flap.

#include <gtest/gtest.h>

#include "bridge_netns_support.h"
#include "harness_process.h"
#include "sim-players/sim_responder.h"

namespace {

using namespace bridge_netns;

class AdapterE2E : public BridgeNetns {
 public:
  void TearDown() override {
    position_pumps.clear();
    pumps.clear();
    responders.clear();
    if (harness_process) EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    harness_process.reset();
    BridgeNetns::TearDown();
    qtn.reset();
    second.reset();
  }

  HarnessProcess& run(const std::string& qtn_ip) {
    harness_process = std::make_unique<HarnessProcess>(std::vector<std::string>{
        "--interface", kBridgeIp, "--qtn-ip", qtn_ip, "--qtn-port", std::to_string(qtn->port()),
        "--device-loss-ms", "1000", "--probe-period-ms", "1000"});
    EXPECT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
    return *harness_process;
  }

  std::optional<fake_qtn::Datagram> meta_titled(const std::string& title) const {
    for (const auto& d : qtn->of_type(2))
      if (d.field("Title")->as_text() == title) return d;
    return std::nullopt;
  }
  static std::size_t deck_count(const std::vector<fake_qtn::Datagram>& all) {
    std::size_t n = 0;
    for (const auto& d : all) n += d.type == 1;
    return n;
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<test_support::NetnsPeer> second;
  std::vector<std::unique_ptr<sim::Responder>> responders;
  std::unique_ptr<HarnessProcess> harness_process;
};

// Unplugged and back well inside the pause's five missed probes: the same
// name and address on a new interface. The sockets tied to the old one are
// made again, so the next track's metadata is asked for and reaches the QTN.
TEST_F(AdapterE2E, AnAdapterPluggedBackQuicklyIsNoticedAndTheNextTrackGetsItsMetadata) {
  qtn = fake_qtn::FakeQtn::start().value();
  auto& h = run("127.0.0.1");
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  std::vector<sim::TrackAssets> tracks(2);
  tracks[0].track_id = 41;
  tracks[0].title = u"Before The Unplug";
  tracks[1].track_id = 42;
  tracks[1].title = u"After The Unplug";
  responders.push_back(std::make_unique<sim::Responder>(p1, tracks));
  sim::StatusFields s;
  s.number = 1;
  s.track_id = 41;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  auto& status = pump(p1, s);
  ASSERT_TRUE(eventually([&] { return meta_titled("Before The Unplug").has_value(); }, 10s));

  peer->recreate_link();
  status.update([](sim::StatusFields& f) { f.track_id = 42; });
  EXPECT_TRUE(eventually([&] { return meta_titled("After The Unplug").has_value(); }, 15s))
      << "no metadata for the track loaded after the adapter came back";
  EXPECT_EQ(h.err_count("[NET] network adapter 169.254.0.1 is a new interface"), 1u);
  // Until the sockets are made again, sends through the gone interface fail:
  // a few lines, not one per datagram.
  EXPECT_LE(h.err_count("No such device"), 4u);
}

// A second interface on the chosen one's subnet: after the chosen link goes
// down and up, the system's route to the subnet leaves by the other one. The
// QTN sits behind the chosen interface and goes on receiving deck packets.
TEST_F(AdapterE2E, ASecondAdapterOnTheSubnetAndALinkFlapLeaveTheQtnReceiving) {
  second =
      std::make_unique<test_support::NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
  peer->add_peer_addr("169.254.0.9");
  peer->run_in_peer([&] {
    fake_qtn::Options o;
    o.bind_address = "169.254.0.9";
    qtn = fake_qtn::FakeQtn::start(o).value();
  });
  auto& h = run("169.254.0.9");
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  pump(p1, s);
  position_pump(p1, 10000);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return deck_count(all) >= 20; }, 10s));

  peer->set_local_link(false);
  std::this_thread::sleep_for(2s);
  peer->set_local_link(true);
  const auto route = test_support::run_capture({"ip", "route", "get", "169.254.0.9"}).second;
  ASSERT_NE(route.find("dev " + second->local_if()), std::string::npos)
      << "the flap should leave the system's route by the second adapter: " << route;

  const std::size_t before = deck_count(qtn->datagrams());
  EXPECT_TRUE(qtn->wait_until([&](const auto& all) { return deck_count(all) >= before + 100; }, 10s))
      << "deck packets to the QTN after the flap";
  EXPECT_EQ(h.err_count("Pausing bridge"), 0u);
}

}  // namespace
