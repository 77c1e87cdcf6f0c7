// The QTN's address, port and multicast committed while the bridge runs, as
// the QTN sees them: the running bridge's datagrams go where the settings
// now say, and a later start keeps them there.

#include <gtest/gtest.h>

#include "bridge_netns_support.h"
#include "fake-qtn/fake_qtn.h"
#include "sim-players/sim_responder.h"
#include "support/wait.h"

namespace {

using namespace bridge_netns;
using test_support::patient;

// Starts the bridge with one fake QTN as its target, then commits a new address, a new port,
// multicast and a second start in turn, checking after each that deck packets and the track's
// title reach the fake that should now get them. The four fakes, one for each endpoint, stay up
// throughout, so their counts show where the datagrams went. Each step builds on the settings left
// by the one before, so the order of the steps matters. The text here must match the literal in
// titled_meta_packets.
constexpr char16_t kTitle[] = u"Typed While Playing";

std::size_t deck_packets(const fake_qtn::FakeQtn& q) { return q.count(1); }
std::size_t titled_meta_packets(const fake_qtn::FakeQtn& q) {
  std::size_t n = 0;
  for (const auto& d : q.of_type(2)) n += d.field("Title")->as_text() == "Typed While Playing";
  return n;
}

class QtnSettings : public BridgeNetns {
 public:
  void TearDown() override {
    position_pumps.clear();  // before the devices they send from
    // The responder is built on one of the fixture's devices, so it goes before the base class
    // tears down.
    responder.reset();
    BridgeNetns::TearDown();
  }
  std::unique_ptr<sim::Responder> responder;
};

TEST_F(QtnSettings, CommittedWhileRunningAreWhereTheDatagramsGo) {
  make_bridge(
      [](networking::BridgeConfig& c) { c.make_sender = nullptr; });  // the real sender and egress rule
  peer->add_peer_addr("169.254.0.40");
  peer->add_peer_addr("169.254.0.41");
  auto fake = [&](const char* address, std::uint16_t port, bool group = false) {
    std::unique_ptr<fake_qtn::FakeQtn> q;
    // A socket stays in the network namespace it was opened in, so the fake starts inside the peer
    // and can still be read from the test.
    peer->run_in_peer([&] {
      fake_qtn::Options o;
      // Bound to the group address, this fake gets only multicast, so it can share port 3651 with
      // new_port without counting unicast packets.
      o.bind_address = group ? "239.0.0.1" : address;
      o.port = port;
      o.join_multicast = group;
      o.multicast_interface = address;
      q = fake_qtn::FakeQtn::start(o).value();
    });
    return q;
  };
  const auto old_qtn = fake("169.254.0.40", 3650);
  const auto new_address = fake("169.254.0.41", 3650);
  const auto new_port = fake("169.254.0.41", 3651);
  const auto group = fake("169.254.0.41", 3651, true);

  auto& h = *harness;
  h.send(networking::SetQtnIp{"169.254.0.40"});
  h.send(networking::SetQtnPort{3650});
  h.bridge->start_bridge(kBridgeIp, "pioneer");
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::TrackAssets track;
  track.track_id = 41;
  track.title = kTitle;
  responder = std::make_unique<sim::Responder>(p1, std::vector<sim::TrackAssets>{track});
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  s.track_id = 41;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  pump(p1, s);
  position_pump(p1, 10000);
  ASSERT_TRUE(old_qtn->wait_for(1, 20, patient(10s)));
  // With the title already delivered here, a titled packet at a later target is a resend.
  ASSERT_TRUE(eventually([&] { return titled_meta_packets(*old_qtn) >= 1; }, 10s));

  struct Step {
    const char* name;
    networking::NetworkCommand command;
    const fake_qtn::FakeQtn* now;     // gets the deck packets from this step on
    const fake_qtn::FakeQtn* before;  // got them until this step; none when it keeps them
  } steps[] = {
      {"the address", networking::SetQtnIp{"169.254.0.41"}, new_address.get(), old_qtn.get()},
      {"the port", networking::SetQtnPort{3651}, new_port.get(), new_address.get()},
      {"multicast on", networking::SetMulticast{true}, group.get(), nullptr},
      {"a start as the watchdog sends it", networking::StartBridge{kBridgeIp, "pioneer"}, new_port.get(),
       nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only growth counts: new_port is the target of the second step and again of the last, so it
    // already holds packets.
    const std::size_t had = deck_packets(*step.now);
    const std::size_t titles = titled_meta_packets(*step.now);
    h.send(step.command);
    ASSERT_TRUE(eventually([&] { return deck_packets(*step.now) >= had + 5; }, 10s))
        << "no deck packets where the settings now say";
    EXPECT_TRUE(eventually([&] { return titled_meta_packets(*step.now) > titles; }, 10s))
        << "the deck's title goes out again to the new target";
    if (!step.before) continue;
    // Once the new target has them, the old one gets none.
    const std::size_t left = deck_packets(*step.before);
    // Twenty more packets give a stray one time to show: with had at 0, left is read after at
    // least 5 and compared after at least 25.
    ASSERT_TRUE(eventually([&] { return deck_packets(*step.now) >= had + 25; }, 10s));
    EXPECT_EQ(deck_packets(*step.before), left);
  }
  EXPECT_EQ(h.log_count("QTN datagrams now go to 169.254.0.41:3651 and 239.0.0.1"), 1u);
  // One line for each of the four steps; the first start had another address.
  EXPECT_EQ(
      h.log_count("QTN 169.254.0.41 is on the subnet of the bridge's interface 169.254.0.1: its datagrams "
                  "leave by that interface"),
      4u)
      << "the egress rule is decided again for each new target";
}

}  // namespace
