// The bridge's own adapter through a show's ordinary events, end to end
// through tools/bridge-harness: the adapter unplugged and plugged back
// quickly, and a second adapter on the same subnet through a link flap.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "bridge_netns_support.h"
#include "harness_process.h"
#include "platform/interfaces.h"
#include "sim-players/sim_responder.h"

namespace {

using namespace bridge_netns;
using nlohmann::json;

class AdapterE2E : public BridgeNetns {
 public:
  void TearDown() override {
    position_pumps.clear();
    pumps.clear();
    responders.clear();
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
    qtn.reset();
    second.reset();
  }

  // Probes every second: five missed ones, the pause, take 5 s.
  HarnessProcess& launch(const std::string& qtn_ip) {
    harness_process = std::make_unique<HarnessProcess>(std::vector<std::string>{
        "--interface", kBridgeIp, "--qtn-ip", qtn_ip, "--qtn-port", std::to_string(qtn->port()),
        "--device-loss-ms", "1000", "--probe-period-ms", "1000"});
    return *harness_process;
  }
  HarnessProcess& run(const std::string& qtn_ip) {
    launch(qtn_ip);
    EXPECT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
    return *harness_process;
  }

  // An address of the bridge's adapter, taken away or given as the system's tools do.
  void local_address(const char* verb, const std::string& ip) const {
    ASSERT_EQ(test_support::run_command({"ip", "addr", verb, ip + "/16", "dev", peer->local_if()}), 0);
  }

  // A player that plays track `track` (titled `title`) from its own medium and answers queries for it.
  StatusPump& playing_player(const std::string& ip, std::uint8_t number, std::uint32_t track,
                             const std::string& title, const std::string& to = kBridgeIp) {
    auto& p = device(ip, "CDJ-2000NXS2", number);
    std::vector<sim::TrackAssets> tracks(1);
    tracks[0].track_id = track;
    tracks[0].title = std::u16string(title.begin(), title.end());
    responders.push_back(std::make_unique<sim::Responder>(p, tracks));
    sim::StatusFields s;
    s.number = number;
    s.play_state = 3;
    s.bpm_x100 = 12800;
    s.track_id = track;
    s.track_source_player = number;
    s.track_slot = 3;
    s.track_type = 1;
    pumps.push_back(std::make_unique<StatusPump>(p, to, s));
    position_pumps.push_back(std::make_unique<Pump<std::uint32_t>>(
        p, to, 50001, 10000, [](const std::uint32_t& at) { return sim::position_inverted(at, 1280); }, 50ms));
    return *pumps.back();
  }

  // A keepalive of the bridge from `ip`, carrying that address.
  static bool keepalive_from(const std::vector<sim::Datagram>& all, const std::string& ip) {
    const auto bytes = platform::parse_ipv4(ip);
    for (const auto& d : all) {
      if (d.from == ip && d.type() == 0x06 && d.bytes.size() == 54 &&
          std::equal(bytes->begin(), bytes->end(), d.bytes.begin() + 44)) {
        return true;
      }
    }
    return false;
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

// The bridge stopped a while, as a sleeping laptop stops it, while the QTN's link went down and
// up: once it runs again and the QTN answers, the window is never told the QTN is not reached.
TEST_F(AdapterE2E, AfterAStopWhileTheQtnsLinkFlappedTheAnsweringQtnIsNotSaidUnreached) {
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
  auto said_unreached = [&] {
    std::size_t n = 0;
    for (const auto& j : h.gui()) n += j.value("type", "") == "QtnReach" && !j.value("error", "").empty();
    return n;
  };
  const std::size_t said_before = said_unreached();
  {
    auto stopped = h.stop_process();
    ASSERT_TRUE(stopped);
    std::this_thread::sleep_for(1s);
    peer->set_local_link(false);
    std::this_thread::sleep_for(2s);
    peer->set_local_link(true);
    const std::string carrier = "ip link show " + peer->local_if() + " | grep -q LOWER_UP";
    for (int i = 0; i < 200 && test_support::run_command({"sh", "-c", carrier}) != 0; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
  }
  const std::size_t before = deck_count(qtn->datagrams());
  EXPECT_TRUE(qtn->wait_until([&](const auto& all) { return deck_count(all) >= before + 300; }, 10s))
      << "deck packets to the QTN after the stop";
  EXPECT_EQ(said_unreached(), said_before) << "the window was told the answering QTN is not reached";
}

// Two adapters on one subnet, each on a link of its own: wherever the QTN is on them, its deck
// packets reach it from the Start, whichever adapter the routing table prefers then, and through
// the bridge's own pause and resume when its link is down long enough to pause it.
TEST_F(AdapterE2E, TwoAdaptersOnOneSubnetTheQtnGetsItsDatagramsWhereverItIs) {
  struct Case {
    const char* name;
    bool beside_players;     // else on the second adapter's link
    bool other_route_first;  // the table prefers the second adapter at the Start
    bool pause;              // the bridge's link down long enough to pause, then back
  } cases[] = {
      {"beside the players, the other adapter's route preferred at the Start", true, true, false},
      {"beside the players, through a pause and resume", true, false, true},
      {"on the second adapter's link, through a pause and resume", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    second =
        std::make_unique<test_support::NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
    const std::string qtn_ip = c.beside_players ? "169.254.0.9" : "169.254.77.9";
    const test_support::NetnsPeer& qtn_side = c.beside_players ? *peer : *second;
    qtn_side.add_peer_addr(qtn_ip);
    if (c.other_route_first) {
      ASSERT_EQ(test_support::run_command({"ip", "route", "del", "169.254.0.0/16", "dev", peer->local_if()}),
                0);
      ASSERT_EQ(test_support::run_command({"ip", "route", "append", "169.254.0.0/16", "dev", peer->local_if(),
                                           "proto", "kernel", "scope", "link", "src", kBridgeIp}),
                0);
      const auto route = test_support::run_capture({"ip", "route", "get", qtn_ip}).second;
      ASSERT_NE(route.find("dev " + second->local_if()), std::string::npos) << route;
    }
    qtn_side.run_in_peer([&] {
      fake_qtn::Options o;
      o.bind_address = qtn_ip;
      qtn = fake_qtn::FakeQtn::start(o).value();
    });
    auto& h = run(qtn_ip);
    auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
    sim::StatusFields s;
    s.number = 1;
    s.play_state = 3;
    s.bpm_x100 = 12800;
    pump(p1, s);
    position_pump(p1, 10000);
    ASSERT_TRUE(qtn->wait_until([](const auto& all) { return deck_count(all) >= 20; }, 10s))
        << "deck packets to the QTN from the Start";
    if (!c.pause) continue;

    peer->set_local_link(false);
    ASSERT_TRUE(h.wait_err("Pausing bridge", 1, 15s));
    peer->set_local_link(true);
    ASSERT_TRUE(h.wait_err("Bridge started", 2, 15s));
    const std::size_t before = deck_count(qtn->datagrams());
    EXPECT_TRUE(qtn->wait_until([&](const auto& all) { return deck_count(all) >= before + 100; }, 15s))
        << "deck packets to the QTN after the resume";
  }
}

// Start pressed while the adapter's address is still coming (a cable just
// plugged in, a lease on its way): once the address comes, the bridge
// announces itself, asks the players for their tracks and streams, as after a
// Start with the address there, and tells the window the address is there.
TEST_F(AdapterE2E, AStartBeforeTheAddressCameAnnouncesQueriesAndStreamsOnceItComes) {
  qtn = fake_qtn::FakeQtn::start().value();
  local_address("del", kBridgeIp);
  auto& h = launch("127.0.0.1");
  sim::SimMonitor monitor(sockets, {50000});
  playing_player("169.254.0.2", 1, 41, "First Deck");
  playing_player("169.254.0.3", 2, 42, "Second Deck");
  std::this_thread::sleep_for(4s);  // the address comes 4 s after the Start, before a pause

  monitor.recorder().clear();
  local_address("add", kBridgeIp);
  EXPECT_TRUE(
      monitor.recorder().wait_until([](const auto& all) { return keepalive_from(all, kBridgeIp); }, 3s))
      << "the bridge announces itself";
  EXPECT_TRUE(
      h.wait_gui(json{{"type", "InterfaceRestored"}, {"ip", kBridgeIp}, {"protocol", "pioneer"}}, 3s));
  for (const char* title : {"First Deck", "Second Deck"}) {
    EXPECT_TRUE(eventually([&] { return meta_titled(title).has_value(); }, 10s)) << title;
  }
  EXPECT_TRUE(qtn->wait_until([](const auto& all) { return deck_count(all) >= 40; }, 10s));
  EXPECT_EQ(h.err_count("Could not detect MAC"), 0u);
  EXPECT_EQ(
      h.err_count("[NET] network adapter 169.254.0.1 is not present — the bridge starts when it appears"),
      1u);
}

// The adapter's address renewed under the bridge (169.254.0.1 becomes .5 on
// the same adapter): the bridge moves to it within a probe or two and tells
// the window, instead of pausing and waiting for an address that is gone.
TEST_F(AdapterE2E, AnAddressRenewedOnTheSameAdapterIsFollowed) {
  qtn = fake_qtn::FakeQtn::start().value();
  auto& h = run("127.0.0.1");
  sim::SimMonitor monitor(sockets, {50000});
  playing_player("169.254.0.2", 1, 41, "Before The Renewal");
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return deck_count(all) >= 20; }, 10s));

  local_address("del", kBridgeIp);
  local_address("add", "169.254.0.5");
  // The player now reaches the bridge at its new address.
  pumps.back()->pause(true);
  position_pumps.back()->pause(true);
  playing_player("169.254.0.3", 2, 42, "After The Renewal", "169.254.0.5");
  EXPECT_TRUE(h.wait_gui(json{{"type", "InterfaceAddressChanged"},
                              {"ip", kBridgeIp},
                              {"new_ip", "169.254.0.5"},
                              {"protocol", "pioneer"}},
                         10s));
  ASSERT_TRUE(h.wait_err("Bridge started", 2, 10s));
  EXPECT_EQ(h.err_count("Starting bridge: mode=pioneer ip=169.254.0.5 "), 1u);
  monitor.recorder().clear();
  EXPECT_TRUE(
      monitor.recorder().wait_until([](const auto& all) { return keepalive_from(all, "169.254.0.5"); }, 5s));
  EXPECT_TRUE(eventually([&] { return meta_titled("After The Renewal").has_value(); }, 10s));
  const std::size_t before = deck_count(qtn->datagrams());
  EXPECT_TRUE(qtn->wait_until([&](const auto& all) { return deck_count(all) >= before + 100; }, 10s));
  EXPECT_EQ(h.err_count("Pausing bridge"), 0u);
}

}  // namespace

// The bridge's link down long enough to pause it (a laptop's cable pulled), then back: the kernel
// says so at once, and the bridge restarts within a second of the link's return, not after two
// probes a period apart; as root and as an ordinary user, in both modes.
TEST_F(AdapterE2E, ALinkBackAfterAPauseRestartsTheBridgeWithinASecond) {
  const struct {
    const char* mode;
    bool as_user;
  } cases[] = {{"pioneer", false}, {"denon", true}};
  char made[] = "/tmp/vbadapter-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made) && ::chmod(made, 0777) == 0);
  const std::string scratch = made;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.as_user ? " as an ordinary user" : " as root"));
    TearDown();
    SetUp();
    qtn = fake_qtn::FakeQtn::start().value();
    std::vector<std::string> command;
    if (c.as_user) {
      command = test_support::as_ordinary_user({HarnessProcess::program()});
    }
    // The production probe period.
    harness_process = std::make_unique<HarnessProcess>(
        std::vector<std::string>{"--interface", kBridgeIp, "--protocol", c.mode, "--qtn-ip", "127.0.0.1",
                                 "--qtn-port", std::to_string(qtn->port()), "--cache-dir",
                                 scratch + "/cache"},
        false, command);
    auto& h = *harness_process;
    ASSERT_TRUE(h.wait_err("Bridge started", 1, 10s));

    peer->set_local_link(false);
    ASSERT_TRUE(h.wait_err("Pausing bridge", 1, 20s));
    std::this_thread::sleep_for(1s);
    peer->set_local_link(true);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.wait_err("[NET] network adapter 169.254.0.1 is back — restarting bridge", 1, 10s));
    const auto restart = std::chrono::steady_clock::now() - back;
    EXPECT_LE(restart, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(restart).count()
                           << " ms after the link's return";
    EXPECT_TRUE(h.wait_err("Bridge started", 2, 10s));
  }
  test_support::run_command({"rm", "-rf", scratch});
}
