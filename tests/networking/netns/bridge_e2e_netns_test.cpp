// The whole bridge end to end through tools/bridge-harness: the harness and a
// fake QTN in the test's namespace, simulated players and a mixer in a peer
// namespace behind a veth pair.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "bridge_netns_support.h"
#include "harness_process.h"
#include "rt/escape.h"
#include "sim-players/sim_mixer.h"
#include "sim-players/sim_responder.h"
#include "support/netns.h"

namespace {

using namespace bridge_netns;
using nlohmann::json;

class BridgeE2E : public BridgeNetns {
 public:
  void SetUp() override {
    BridgeNetns::SetUp();
    if (IsSkipped()) return;
    qtn = fake_qtn::FakeQtn::start().value();
  }
  void TearDown() override {
    others.clear();  // the pumps use the devices
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
  }

  HarnessProcess& run(std::vector<std::string> extra = {}, bool full_stdout = false) {
    std::vector<std::string> args = {"--interface", kBridgeIp,   "--qtn-ip",         "127.0.0.1",
                                     "--qtn-port",  port_text(), "--device-loss-ms", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    harness_process = std::make_unique<HarnessProcess>(args, full_stdout);
    EXPECT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
    return *harness_process;
  }
  std::string port_text() const { return std::to_string(qtn->port()); }

  using BridgeNetns::pump;
  template <typename Fields>
  Pump<Fields>& pump(sim::SimDevice& d, std::uint16_t port, Fields f, typename Pump<Fields>::Build build,
                     std::chrono::milliseconds period) {
    auto p = std::make_unique<Pump<Fields>>(d, kBridgeIp, port, std::move(f), std::move(build), period);
    auto& ref = *p;
    others.push_back(std::shared_ptr<void>(std::move(p)));
    return ref;
  }

  // Deck packets of one deck, among `all` (default: everything received).
  static std::vector<fake_qtn::Datagram> deck_packets(std::uint64_t deck,
                                                      const std::vector<fake_qtn::Datagram>& all) {
    std::vector<fake_qtn::Datagram> out;
    for (auto& d : all)
      if (d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck) out.push_back(d);
    return out;
  }
  std::vector<fake_qtn::Datagram> deck_packets(std::uint64_t deck) const {
    return deck_packets(deck, qtn->datagrams());
  }
  // Count of a deck's packets, for the waits (which hold the fake's lock: no calls back into it).
  static std::size_t count_deck(std::uint64_t deck, const std::vector<fake_qtn::Datagram>& all) {
    std::size_t n = 0;
    for (auto& d : all) n += d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck;
    return n;
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<HarnessProcess> harness_process;
  std::vector<std::shared_ptr<void>> others;
};

double num(const fake_qtn::Datagram& d, const char* key) { return d.field(key)->as_double().value_or(NAN); }

TEST_F(BridgeE2E, PlayingPlayersStreamDeckPacketsWithTheRoutedEqAndAControlPacket) {
  auto& h = run();
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  auto& p2 = device("169.254.0.3", "CDJ-2000NXS2", 2);
  auto& mixer = device("169.254.0.4", "DJM-900NXS2", 33);

  sim::StatusFields s1;
  s1.number = 1;
  s1.play_state = 3;
  s1.bpm_x100 = 12800;
  s1.beat_number = 17;
  s1.beat_in_bar = 1;
  s1.track_id = 5;
  pump(p1, s1);
  sim::StatusFields s2 = s1;
  s2.number = 2;
  s2.bpm_x100 = 12000;
  s2.pitch = 0x10F5C3;  // +6 %
  s2.beat_number = 6;
  s2.beat_in_bar = 2;
  pump(p2, s2);
  pump<std::uint32_t>(
      p1, 50001, 60000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  pump<std::uint32_t>(
      p2, 50001, 30000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1272); }, 50ms);

  std::array<sim::MixerChannelBytes, 6> channels{};
  channels[0] = {255, 51, 102, 204};  // fader, EQ high, mid, low of channel 1
  channels[1] = {128, 0, 255, 0};
  pump<int>(
      mixer, 50002, 0, [channels](const int&) { return sim::mixer_packet("DJM-900NXS2", channels, 64); },
      50ms);

  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) { return count_deck(1, all) >= 50 && count_deck(2, all) >= 50; }, 10s));
  ASSERT_TRUE(qtn->wait_for(0, 10, 5s)) << "control packets while a mixer is present";

  const auto d1 = deck_packets(1).back();
  EXPECT_NEAR(num(d1, "BPM"), 128.0, 1e-6);
  EXPECT_NEAR(num(d1, "Pitch"), 1.0, 1e-6);
  EXPECT_EQ(d1.field("Beat")->as_uint(), 1u);
  EXPECT_DOUBLE_EQ(num(d1, "Position2"), 4.0);  // beat 17, first of its bar
  EXPECT_GE(num(d1, "Position"), 60.0);
  EXPECT_NEAR(num(d1, "EQHigh"), 51 / 255.0, 1e-6);
  EXPECT_NEAR(num(d1, "EQMid"), 102 / 255.0, 1e-6);
  EXPECT_NEAR(num(d1, "EQLow"), 204 / 255.0, 1e-6);
  EXPECT_EQ(d1.field("State")->as_uint(), 3u);

  const auto d2 = deck_packets(2).back();
  EXPECT_NEAR(num(d2, "Pitch"), 1.06, 1e-4);
  EXPECT_NEAR(num(d2, "BPM"), 127.2, 0.01);
  EXPECT_DOUBLE_EQ(num(d2, "Position2"), 1.25);
  EXPECT_NEAR(num(d2, "EQMid"), 1.0, 1e-6);

  const auto control = qtn->of_type(0).back();
  EXPECT_NEAR(num(control, "UpfaderA"), 1.0, 1e-6);
  EXPECT_NEAR(num(control, "UpfaderB"), 128 / 255.0, 1e-6);
  EXPECT_NEAR(num(control, "Crossfader"), 64 / 255.0, 1e-6);
  EXPECT_TRUE(h.wait_gui(
      json{{"type", "DeviceConnected"}, {"deck", 1}, {"ip", "169.254.0.2"}, {"name", "CDJ-2000NXS2"}}, 1s));
  EXPECT_TRUE(h.wait_gui(
      json{{"type", "MixerConnected"}, {"id", 33}, {"ip", "169.254.0.4"}, {"name", "DJM-900NXS2"}}, 1s));
}

TEST_F(BridgeE2E, ATrackChangeGivesOneMetaPacketAndOneLineDespiteManyDeckUpdates) {
  auto& h = run();
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.size = 584;
  s.lkdc_title = u"Night Drive";
  s.lkdc_artist = u"The Band";
  s.track_id = 101;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  auto& status = pump(p1, s, 10ms);  // a deck update every 10 ms, plus the beat packets
  pump<int>(
      p1, 50001, 0, [](const int&) { return sim::beat_packet(400, 12800, 1); }, 10ms);

  const auto metas_titled = [&](const std::string& title) {
    std::size_t n = 0;
    for (const auto& d : qtn->of_type(2))
      n += d.field("Title")->as_text() == title && d.field("Deck")->as_uint() == 1u;
    return n;
  };
  const auto lines = [&](const std::string& line) {
    const auto out = h.out_lines();
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), line));
  };
  const std::string first = "[Deck 1] Track loaded: \"Night Drive\" — hash: e8a0b8d9544debaa77560715c0efc479";
  ASSERT_TRUE(h.wait([&] { return lines(first) == 1; }, 5s));
  std::this_thread::sleep_for(1s);  // a hundred more deck updates for the same track
  EXPECT_EQ(metas_titled("Night Drive"), 1u);
  EXPECT_EQ(lines(first), 1u);
  EXPECT_EQ(qtn->of_type(2).at(0).field("Artist")->as_text(), "The Band");

  status.update([](sim::StatusFields& f) {
    f.lkdc_title = u"Song A";
    f.track_id = 102;
  });
  const std::string second = "[Deck 1] Track loaded: \"Song A\" — hash: 77fe91ba9feec71627a3c10eb008b0e9";
  ASSERT_TRUE(h.wait([&] { return lines(second) == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(metas_titled("Song A"), 1u);
  EXPECT_EQ(lines(second), 1u);
  EXPECT_EQ(h.err_count("[WF] Track 101 on player 1 is on player 1's USB (169.254.0.2)"), 1u);
}

// Standard output a full pipe that nobody reads (a paused terminal, a launcher that never
// reads): the bridge's lines there are left out, and every track loaded still reaches the QTN.
TEST_F(BridgeE2E, AFullStandardOutputNobodyReadsHoldsBackNoMetadata) {
  auto& h = run({}, true);
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.size = 584;
  s.lkdc_title = u"Night Drive";
  s.track_id = 101;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  auto& status = pump(p1, s, 10ms);
  const auto metas_titled = [&](const std::string& title) {
    std::size_t n = 0;
    for (const auto& d : qtn->of_type(2))
      n += d.field("Title")->as_text() == title && d.field("Deck")->as_uint() == 1u;
    return n;
  };
  EXPECT_TRUE(bridge_support::eventually([&] { return metas_titled("Night Drive") == 1; }, 5s));
  status.update([](sim::StatusFields& f) {
    f.lkdc_title = u"Song B";
    f.track_id = 103;
  });
  EXPECT_TRUE(bridge_support::eventually([&] { return metas_titled("Song B") == 1; }, 5s));
  h.read_stdout();  // lets the harness's own printing go on, so that it can stop
}

TEST_F(BridgeE2E, PlayersAnsweringQueriesGiveAMetaPacketPerLoadedTrack) {
  run();
  std::vector<std::unique_ptr<sim::Responder>> responders;
  for (std::uint8_t n : {1, 2}) {
    auto& p = device("169.254.0." + std::to_string(n + 1), "CDJ-2000NXS2", n);
    sim::TrackAssets t;
    t.track_id = 40 + n;
    t.title = n == 1 ? u"Título Uno" : u"Second Song";
    t.artist = n == 1 ? u"Artista" : u"Band Two";
    t.waveform.assign(3000, n);
    responders.push_back(std::make_unique<sim::Responder>(p, std::vector<sim::TrackAssets>{t}));
    sim::StatusFields s;
    s.number = n;
    s.track_id = t.track_id;
    s.track_source_player = n;
    s.track_slot = 3;
    s.track_type = 1;
    pump(p, s);
  }
  const auto meta_of = [&](std::uint64_t deck) -> std::optional<fake_qtn::Datagram> {
    for (const auto& d : qtn->of_type(2))
      if (d.field("Deck")->as_uint() == deck) return d;
    return std::nullopt;
  };
  ASSERT_TRUE(bridge_support::eventually([&] { return meta_of(1) && meta_of(2); }, 10s));
  EXPECT_EQ(meta_of(1)->field("Title")->as_text(), "Título Uno");
  EXPECT_EQ(meta_of(1)->field("Artist")->as_text(), "Artista");
  EXPECT_EQ(meta_of(2)->field("Title")->as_text(), "Second Song");
  EXPECT_EQ(meta_of(2)->field("Artist")->as_text(), "Band Two");
}

// A title that carries terminal controls and a line break before a GuiCommand
// of its own: standard output and the log stay one line per record, the QTN
// gets the title as it was sent.
TEST_F(BridgeE2E, APeersTitleCannotForgeLinesOrReachTheTerminalRaw) {
  auto& h = run();
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.size = 584;
  s.lkdc_title = u"\x1b\r\n{\"type\":\"DeviceConnected\"}\n";
  s.lkdc_artist = u"A\u202e";
  s.track_id = 101;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.track_type = 1;
  pump(p1, s, 10ms);
  const std::string raw = "\x1b\r\n{\"type\":\"DeviceConnected\"}\n";
  ASSERT_TRUE(qtn->wait_for(2, 1, 5s));
  EXPECT_EQ(qtn->of_type(2).at(0).field("Title")->as_text(), raw);
  const std::string loaded =
      "[Deck 1] Track loaded: \"\\u{1b}\\r\\n{\"type\":\"DeviceConnected\"}\\n\" — hash: ";
  ASSERT_TRUE(h.wait(
      [&] {
        const auto out = h.out_lines();
        return std::any_of(out.begin(), out.end(),
                           [&](const std::string& l) { return l.starts_with(loaded); });
      },
      5s));
  ASSERT_TRUE(h.wait([&] { return h.err_count("LKDC Track: \"\\u{1b}\\r\\n{") == 1; }, 5s));
  EXPECT_EQ(h.err_count("\\u{202e}"), 1u) << "the artist's bidi control, escaped";
  for (const auto& g : h.gui())
    if (g.value("type", "") == "DeviceConnected") {
      EXPECT_EQ(g.value("ip", ""), "169.254.0.2") << g.dump();
    }
  for (const auto& lines : {h.out_lines(), h.err_lines()}) {
    for (const auto& l : lines) {
      EXPECT_EQ(l.find_first_of("\x1b\r"), std::string::npos) << rt::escape_text(l);
      EXPECT_EQ(l.find("\u202e"), std::string::npos) << rt::escape_text(l);
    }
  }
}

TEST_F(BridgeE2E, EnteringAndLeavingALoopGivesLoopEvents) {
  run();
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  auto& status = pump(p1, s, 20ms);
  pump<std::uint32_t>(
      p1, 50001, 5000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return count_deck(1, all) >= 5; }, 5s));

  status.update([](sim::StatusFields& f) {
    f.play_state = 4;
    f.loop_start_ms = 5000;
    f.loop_end_ms = 9000;
  });
  ASSERT_TRUE(qtn->wait_for(4, 1, 5s));
  status.update([](sim::StatusFields& f) { f.play_state = 3; });
  ASSERT_TRUE(qtn->wait_for(4, 2, 5s));
  std::this_thread::sleep_for(200ms);

  const auto events = qtn->of_type(4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("Event")->as_text(), "loop_enter");
  EXPECT_EQ(events[0].field("Deck")->as_uint(), 1u);
  ASSERT_EQ(events[0].field("Values")->array.size(), 2u);
  EXPECT_FLOAT_EQ(static_cast<float>(events[0].field("Values")->array[0].number), 5.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(events[0].field("Values")->array[1].number), 9.0f);
  EXPECT_EQ(events[1].field("Event")->as_text(), "loop_exit");
  EXPECT_TRUE(events[1].field("Values")->array.empty());
}

TEST_F(BridgeE2E, APlayerThatSendsOnlyKeepalivesIsReportedSilentWithTheWarning) {
  auto& h = run({"--link-health-period-ms", "100", "--silent-after-ms", "1000"});
  device("169.254.0.2", "CDJ-2000NXS2", 3);
  ASSERT_TRUE(h.wait_gui(json{{"type", "PlayerSilent"}, {"deck", 3}, {"silent", true}}, 10s));
  EXPECT_TRUE(h.wait_gui(json{{"type", "Warning"},
                              {"text",
                               "Players visible but not sending status.\nCDJ-2000NXS2 at 169.254.0.2 is on "
                               "the same network as the "
                               "Ridiziv (169.254.0.1) but has not sent any status, so there is no timecode "
                               "or metadata.\nCheck that a "
                               "firewall isn't blocking UDP 50000-50002, that no other Quillmarden / Pro DJ "
                               "Link software is running, "
                               "and the Link ID setting."}},
                         2s));
}

// A player whose status stops while it keeps announcing itself, with the
// product's periods: it stays on the link, marked silent once and explained
// once, without a lost-and-found cycle filling the log.
TEST_F(BridgeE2E, APlayerThatAnnouncesWithoutStatusStaysOnTheLinkSilent) {
  auto& h = run();
  auto& p = device("169.254.0.2", "CDJ-2000NXS2", 3);
  // Announced first: a status before any keepalive would register it instead.
  ASSERT_TRUE(h.wait_err("Discovered CDJ-2000NXS2 player=3 at 169.254.0.2", 1, 5s));
  sim::StatusFields s;
  s.number = 3;
  auto& status = pump(p, s, 200ms);
  std::this_thread::sleep_for(1s);
  status.pause(true);
  const auto stopped = std::chrono::steady_clock::now();
  const auto lines_before = h.err_lines().size();
  const auto count_in = [](const std::vector<json>& gui, const char* type) {
    return std::count_if(gui.begin(), gui.end(), [&](const json& g) { return g.value("type", "") == type; });
  };
  const auto connected_before = count_in(h.gui(), "DeviceConnected");
  ASSERT_TRUE(h.wait_gui(json{{"type", "PlayerSilent"}, {"deck", 3}, {"silent", true}}, 15s));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, test_support::patient(15s));
  // Past the 15 s loss of a player whose status stopped.
  std::this_thread::sleep_until(stopped + 20s);
  const auto gui = h.gui();
  EXPECT_EQ(count_in(gui, "DeviceDisconnected"), 0);
  EXPECT_EQ(count_in(gui, "DeviceConnected"), connected_before);
  EXPECT_EQ(count_in(gui, "PlayerSilent"), 1);
  EXPECT_EQ(std::count_if(gui.begin(), gui.end(),
                          [](const json& g) {
                            return g.value("type", "") == "Warning" &&
                                   g.value("text", "").starts_with("Players visible but not sending status.");
                          }),
            1);
  EXPECT_EQ(h.err_count("Device disconnected: player=3"), 0u);
  EXPECT_EQ(h.err_count("Discovered CDJ-2000NXS2 player=3"), 1u);
  EXPECT_LE(h.err_lines().size() - lines_before, 10u);
}

// The bridge started among players already on the link: a status report of
// a player comes before its keepalive, and registers it. Its status stops
// while it keeps announcing itself: with the product's periods it is marked
// silent once, within the silence limit, and stays on the link. The bridge
// runs as root and as an ordinary user (no capabilities), as the desktop
// program does.
class SilentPlayer : public BridgeE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentPlayer, APlayerRegisteredByItsStatusIsMarkedSilentWhenItStops) {
  auto& p = device("169.254.0.2", "CDJ-2000NXS2", 3);
  sim::StatusFields s;
  s.number = 3;
  auto& status = pump(p, s, 200ms);
  std::vector<std::string> command;
  if (GetParam()) {
    command = test_support::as_ordinary_user({HarnessProcess::program()});
  }
  harness_process = std::make_unique<HarnessProcess>(
      std::vector<std::string>{"--interface", kBridgeIp, "--qtn-ip", "127.0.0.1", "--qtn-port", port_text(),
                               "--device-loss-ms", "1000"},
      false, command);
  auto& h = *harness_process;
  ASSERT_TRUE(h.wait_err("Bridge started", 1, 5s));
  ASSERT_TRUE(h.wait_err("Player 3: ", 1, 5s));
  std::this_thread::sleep_for(1s);
  status.pause(true);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.wait_gui(json{{"type", "PlayerSilent"}, {"deck", 3}, {"silent", true}}, 15s))
      << "a player that announces itself without status is never marked silent";
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, test_support::patient(12s));
  EXPECT_EQ(h.err_count("Device disconnected: player=3"), 0u);
}

// The bridge started before its players, which announce themselves every
// second as a player does: one is first heard by its status (its keepalive
// comes after), the other by its keepalive. Both keep announcing themselves
// when their status stops, and both are marked silent.
TEST_P(SilentPlayer, APlayerFirstHeardByItsStatusOrItsKeepaliveIsMarkedSilentWhenItStops) {
  std::vector<std::string> command;
  if (GetParam()) {
    command = test_support::as_ordinary_user({HarnessProcess::program()});
  }
  harness_process = std::make_unique<HarnessProcess>(
      std::vector<std::string>{"--interface", kBridgeIp, "--qtn-ip", "127.0.0.1", "--qtn-port", port_text()},
      false, command);
  auto& h = *harness_process;
  ASSERT_TRUE(h.wait_err("Bridge started", 1, 5s));
  peer->add_peer_addr("169.254.0.3");
  devices.push_back(std::make_unique<sim::SimDevice>(
      sockets, sim::DeviceProfile::device("169.254.0.2", "CDJ-2000NXS2", 3)));
  auto& by_status = *devices.back();
  devices.push_back(std::make_unique<sim::SimDevice>(
      sockets, sim::DeviceProfile::device("169.254.0.3", "CDJ-2000NXS2", 4)));
  auto& by_keepalive = *devices.back();
  sim::StatusFields s;
  s.number = 3;
  auto& status3 = pump(by_status, s, 200ms);
  ASSERT_TRUE(h.wait_err("Player 3: ", 1, 5s));
  by_status.start_keepalives(1s);
  by_keepalive.start_keepalives(1s);
  ASSERT_TRUE(h.wait_err("player=4 at 169.254.0.3", 1, 5s));
  s.number = 4;
  auto& status4 = pump(by_keepalive, s, 200ms);
  ASSERT_TRUE(h.wait_err("Player 4: ", 1, 5s));
  std::this_thread::sleep_for(1s);
  status3.pause(true);
  status4.pause(true);
  const auto stopped = std::chrono::steady_clock::now();
  for (const int deck : {3, 4}) {
    EXPECT_TRUE(h.wait_gui(json{{"type", "PlayerSilent"}, {"deck", deck}, {"silent", true}}, 15s))
        << "player " << deck << ", announcing itself without status, never marked silent";
  }
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, test_support::patient(12s));
  EXPECT_EQ(h.err_count("visible but silent"), 2u);
  EXPECT_EQ(h.err_count("Device disconnected: player="), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bridge, SilentPlayer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_F(BridgeE2E, TheBridgePausesWithItsAdapterAndRestartsWhenItReturns) {
  auto& h = run({"--probe-period-ms", "100"});
  peer->set_local_link(false);
  ASSERT_TRUE(h.wait_gui(json{{"type", "InterfaceLost"}, {"ip", kBridgeIp}, {"protocol", "pioneer"}}, 5s));
  ASSERT_TRUE(h.wait_err("Pausing bridge until network adapter 169.254.0.1 returns", 1, 2s));
  EXPECT_EQ(h.err_count("[NET] bound interface 169.254.0.1 not found (5/5)"), 1u);

  peer->set_local_link(true);
  ASSERT_TRUE(
      h.wait_gui(json{{"type", "InterfaceRestored"}, {"ip", kBridgeIp}, {"protocol", "pioneer"}}, 5s));
  ASSERT_TRUE(h.wait_err("Bridge started", 2, 5s));
  EXPECT_EQ(h.err_count("[NET] network adapter 169.254.0.1 is back — restarting bridge"), 1u);

  // The restarted bridge works: a player is seen again.
  device("169.254.0.2", "CDJ-2000NXS2", 2);
  EXPECT_TRUE(h.wait_gui(
      json{{"type", "DeviceConnected"}, {"deck", 2}, {"ip", "169.254.0.2"}, {"name", "CDJ-2000NXS2"}}, 5s));
}

// The deck is playing from the first status on, but its position comes in
// packets of its own, here a moment later: until one is heard the QTN gets
// nothing for the deck, never a playhead at 0. The same after the bridge
// restarts by itself once its adapter is back.
TEST_F(BridgeE2E, APlayingDeckIsNeverSentAtAPositionThePlayerDidNotGive) {
  auto& h = run({"--probe-period-ms", "100"});
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  s.beat_number = 17;
  s.beat_in_bar = 1;
  pump(p1, s);
  const auto connected = [&] {
    std::size_t n = 0;
    for (const auto& g : h.gui()) n += g.value("type", "") == "DeviceConnected" && g.value("deck", 0) == 1;
    return n;
  };
  const auto check_positions = [&](const char* when) {
    std::size_t untold = 0;
    for (const auto& d : deck_packets(1))
      untold += d.field("State")->as_uint() == 3u && num(d, "Position") < 30.0;
    EXPECT_EQ(untold, 0u) << "packets saying the deck plays at a position nobody gave, " << when;
  };

  ASSERT_TRUE(h.wait([&] { return connected() >= 1; }, 5s)) << json(h.gui()).dump();
  std::this_thread::sleep_for(300ms);  // the deck plays, its position not yet told
  auto& position = pump<std::uint32_t>(
      p1, 50001, 30000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 20; }, 10s));
  check_positions("after the start");

  position.pause(true);
  peer->set_local_link(false);
  ASSERT_TRUE(h.wait_gui(json{{"type", "InterfaceLost"}, {"ip", kBridgeIp}, {"protocol", "pioneer"}}, 5s));
  const std::size_t connected_before = connected();
  peer->set_local_link(true);
  ASSERT_TRUE(h.wait_err("Bridge started", 2, 5s));
  ASSERT_TRUE(h.wait([&] { return connected() > connected_before; }, 5s)) << "the restarted bridge hears it";
  // Its positions reach the new run well after its status: the restarted
  // bridge still knows it is a player that gives them.
  std::this_thread::sleep_for(1500ms);
  const std::size_t before = deck_packets(1).size();
  position.pause(false);
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return count_deck(1, all) >= before + 20; }, 10s));
  check_positions("after the restart");
}

// Older players send status and beats but no positions. Beside one that
// does, they stream while they play, with their state and tempo and the
// playhead the bridge holds (none: 0), from the start and again when the DJ
// resumes; the one that sends positions is never sent at one it did not give.
TEST_F(BridgeE2E, PlayersThatSendNoPositionsStreamBesideOneThatDoes) {
  run();
  auto& p1 = device("169.254.0.2", "CDJ-3000", 1);
  auto& p2 = device("169.254.0.3", "CDJ-900", 2);
  auto& p3 = device("169.254.0.4", "CDJ-900", 3);
  sim::StatusFields s;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  s.beat_number = 17;
  s.beat_in_bar = 1;
  s.number = 1;
  pump(p1, s);
  s.number = 2;
  auto& status2 = pump(p2, s);
  s.number = 3;
  pump(p3, s);
  std::this_thread::sleep_for(300ms);  // player 1's position comes a moment after its status
  pump<std::uint32_t>(
      p1, 50001, 30000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  const auto playing = [](std::uint64_t deck, const std::vector<fake_qtn::Datagram>& all) {
    std::size_t n = 0;
    for (const auto& d : deck_packets(deck, all)) n += d.field("State")->as_uint() == 3u;
    return n;
  };
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return playing(1, all) >= 20 && playing(2, all) >= 20 && playing(3, all) >= 20;
      },
      10s))
      << "decks 2 and 3 send no positions";
  for (const std::uint64_t deck : {2u, 3u}) {
    const auto last = deck_packets(deck).back();
    EXPECT_DOUBLE_EQ(num(last, "BPM"), 128.0);
    EXPECT_DOUBLE_EQ(num(last, "Position"), 0.0);
  }

  status2.update([](sim::StatusFields& f) { f.play_state = 5; });
  std::this_thread::sleep_for(500ms);
  const std::size_t before = qtn->datagrams().size();
  status2.update([](sim::StatusFields& f) { f.play_state = 3; });
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return playing(2, {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}) >= 20;
      },
      10s))
      << "deck 2 streams again when the DJ resumes";
  for (const auto& d : deck_packets(1))
    EXPECT_FALSE(d.field("State")->as_uint() == 3u && num(d, "Position") < 30.0)
        << "deck 1 sent playing at a position it did not give";
}

// A player that sent positions is lost, and one that sends none (a spare,
// an older model) takes its number: what the bridge learnt of the first is
// not the second's, which streams as a player without positions does.
TEST_F(BridgeE2E, APlayerOnTheNumberOfOneThatSentPositionsStreamsWithoutThem) {
  auto& h = run();
  auto& p1 = device("169.254.0.2", "CDJ-3000", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12800;
  s.beat_in_bar = 1;
  auto& status1 = pump(p1, s);
  auto& position1 = pump<std::uint32_t>(
      p1, 50001, 30000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 20; }, 10s));
  status1.pause(true);
  position1.pause(true);
  p1.stop_keepalives();
  ASSERT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", 1}, {"ip", "169.254.0.2"}}, 25s));

  const std::size_t before = qtn->datagrams().size();
  auto& spare = device("169.254.0.5", "CDJ-900", 1);
  pump(spare, s);
  const auto spares = [&](const std::vector<fake_qtn::Datagram>& all) {
    return deck_packets(1, {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
  };
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        std::size_t playing = 0;
        for (const auto& d : spares(all)) playing += d.field("State")->as_uint() == 3u;
        return playing >= 20;
      },
      10s))
      << "the spare sends no positions and plays";
  for (const auto& d : spares(qtn->datagrams()))
    EXPECT_DOUBLE_EQ(num(d, "Position"), 0.0) << "a playhead the spare never gave";
}

// The bridge's process stopped (a suspended terminal, a laptop asleep) for
// longer than the extrapolation covers, while player 2 pauses and leaves and
// players 1 and 3 (which sends no positions) play on: what queued in the
// sockets during the stop is older than the stop and is not news, and the
// bridge's own silence is nobody's. Player 1's first packets carry its
// present position, neither it nor player 3 is reported stopped or lost,
// player 2 is not brought back and its card goes.
TEST_F(BridgeE2E, AfterTheProcessWasStoppedNothingQueuedMeanwhileIsSentAsCurrent) {
  auto& h = run();
  auto& p1 = device("169.254.0.2", "CDJ-2000NXS2", 1);
  auto& p2 = device("169.254.0.3", "CDJ-2000NXS2", 2);
  sim::StatusFields s1;
  s1.number = 1;
  s1.play_state = 3;
  s1.bpm_x100 = 12800;
  s1.beat_in_bar = 1;
  pump(p1, s1);
  auto& position1 = pump<std::uint32_t>(
      p1, 50001, 10000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  sim::StatusFields s2 = s1;
  s2.number = 2;
  auto& status2 = pump(p2, s2);
  auto& position2 = pump<std::uint32_t>(
      p2, 50001, 20000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); }, 50ms);
  auto& p3 = device("169.254.0.4", "CDJ-900", 3);
  sim::StatusFields s3 = s1;
  s3.number = 3;
  pump(p3, s3);
  ASSERT_TRUE(qtn->wait_until(
      [](const auto& all) {
        return count_deck(1, all) >= 20 && count_deck(2, all) >= 20 && count_deck(3, all) >= 20;
      },
      10s));

  auto stopped = h.stop_process();
  ASSERT_TRUE(stopped);
  // Player 2 pauses at another tempo and after a moment leaves; player 1 is
  // then far ahead. The stop lasts well beyond the two seconds the bridge
  // takes for one.
  status2.update([](sim::StatusFields& f) {
    f.play_state = 5;
    f.bpm_x100 = 14000;
  });
  std::this_thread::sleep_for(500ms);
  status2.pause(true);
  position2.pause(true);
  p2.stop_keepalives();
  position1.update([](std::uint32_t& ms) { ms = 100000; });
  std::this_thread::sleep_for(4500ms);
  const std::size_t sent_before = qtn->datagrams().size();
  const std::size_t gui_before = h.gui().size();
  ASSERT_TRUE(stopped.resume());

  ASSERT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", 2}, {"ip", "169.254.0.3"}}, 10s));
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        if (all.size() <= sent_before) return false;
        const std::vector<fake_qtn::Datagram> since(all.begin() + static_cast<std::ptrdiff_t>(sent_before),
                                                    all.end());
        return count_deck(1, since) >= 30 && count_deck(3, since) >= 30;
      },
      10s));
  const auto all = qtn->datagrams();
  const std::vector<fake_qtn::Datagram> after(all.begin() + static_cast<std::ptrdiff_t>(sent_before),
                                              all.end());
  for (const auto& d : deck_packets(1, after)) {
    EXPECT_EQ(d.field("State")->as_uint(), 3u) << "player 1 reported stopped for the bridge's own stop";
    EXPECT_GE(num(d, "Position"), 100.0) << "a position from before";
  }
  for (const auto& d : deck_packets(3, after))
    EXPECT_EQ(d.field("State")->as_uint(), 3u) << "player 3 reported stopped for the bridge's own stop";
  for (const auto& d : deck_packets(2, after)) {
    EXPECT_NE(d.field("State")->as_uint(), 3u) << "player 2 left during the stop, at " << num(d, "Position");
    EXPECT_NE(num(d, "BPM"), 140.0) << "a status queued during the stop";
  }
  const auto gui = h.gui();
  for (std::size_t i = gui_before; i < gui.size(); ++i) {
    const std::string type = gui[i].value("type", "");
    const int deck = gui[i].value("deck", 0);
    EXPECT_FALSE(type == "DeviceConnected" && deck == 2) << "player 2 revived: " << gui[i].dump();
    EXPECT_FALSE(type == "DeviceDisconnected" && deck != 2) << "a live player lost: " << gui[i].dump();
  }
}

// A mixer that tells its state only when it changes moves a fader, or puts a
// channel on air, while the process is stopped: what it sent waited in the
// socket all the while, and is the channel's level once the bridge runs
// again, not the one from before the stop.
// A mixer that sends its fader levels only when a fader moves, and its
// on-air flags on and on: the bridge restarts when its adapter is replugged,
// and the new run reads the level the mixer last sent, not the on-air flag.
TEST_F(BridgeE2E, AMixersLevelsHoldThroughARestartOnAReplug) {
  auto& h = run({"--probe-period-ms", "100"});
  auto& d = device("169.254.0.4", "DJM-900NXS2", 33);
  sim::MovingFaderMixer mixer(d, kBridgeIp);
  constexpr double kLevel = 64 / 255.0;
  const auto reads = [](const fake_qtn::Datagram& g, double level) {
    return g.type == 0 && std::abs(num(g, "UpfaderB") - level) < 1e-6;
  };
  bool known = false;
  for (int i = 0; i < 50 && !known; ++i) {
    mixer.move_fader(2, 64);
    mixer.set_on_air(2, true);
    known = qtn->wait_until(
        [&](const auto& all) {
          return std::any_of(all.begin(), all.end(), [&](const auto& g) { return reads(g, kLevel); });
        },
        200ms);
  }
  ASSERT_TRUE(known) << "the level never arrived";
  std::atomic<bool> done{false};
  std::thread flags([&] {
    while (!done) {
      mixer.set_on_air(2, true);
      std::this_thread::sleep_for(250ms);
    }
  });
  peer->set_local_link(false);
  EXPECT_TRUE(h.wait_gui(json{{"type", "InterfaceLost"}, {"ip", kBridgeIp}, {"protocol", "pioneer"}}, 5s));
  peer->set_local_link(true);
  EXPECT_TRUE(h.wait_err("Bridge started", 2, 10s));
  const std::size_t restarted = qtn->datagrams().size();
  EXPECT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        std::size_t controls = 0;
        for (auto it = all.begin() + static_cast<std::ptrdiff_t>(restarted); it != all.end(); ++it)
          controls += it->type == 0;
        return controls >= 30;
      },
      test_support::patient(10s)))
      << "the restarted bridge sends control packets";
  done = true;
  flags.join();
  const auto all = qtn->datagrams();
  std::size_t off = 0;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(restarted); it != all.end(); ++it)
    if (it->type == 0 && !reads(*it, kLevel) && ++off <= 3)
      ADD_FAILURE() << "after the restart UpfaderB read " << num(*it, "UpfaderB") << ", the mixer's level is "
                    << kLevel;
  d.stop_keepalives();
}

TEST_F(BridgeE2E, AMixerStateSentWhileTheProcessWasStoppedHoldsAfterIt) {
  struct Case {
    const char* name;
    const char* ip;
    std::uint8_t number;
    bool on_air;           // the mixer tells on-air flags, no fader levels
    double before, after;  // UpfaderB, the level of channel 2
  } cases[] = {
      {"a fader moved", "169.254.0.4", 33, false, 7 / 255.0, 107 / 255.0},
      {"a channel put on air", "169.254.0.5", 34, true, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& h = run();
    auto& d = device(c.ip, "DJM-900NXS2", c.number);
    sim::MovingFaderMixer mixer(d, kBridgeIp);
    const auto set = [&](bool up) {
      if (c.on_air) {
        mixer.set_on_air(2, up);
      } else {
        mixer.move_fader(2, up ? 107 : 7);
      }
    };
    const auto reads = [](const fake_qtn::Datagram& g, double level) {
      return g.type == 0 && std::abs(num(g, "UpfaderB") - level) < 1e-6;
    };
    const auto heard_from = [](const std::vector<fake_qtn::Datagram>& all, std::size_t from,
                               const std::function<bool(const fake_qtn::Datagram&)>& match) {
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), match);
    };
    // A first packet may meet a link or a port not yet up. Off air reads as
    // no mixer at all, so there the bridge's own word that it heard the
    // mixer shows the state before the stop arrived.
    const std::size_t started = qtn->datagrams().size();
    const std::string heard_mixer = std::string("Mixer (on-air): DJM-900NXS2 at ") + c.ip;
    bool known = false;
    for (int i = 0; i < 50 && !known; ++i) {
      set(false);
      known = qtn->wait_until(
                  [&](const auto& all) {
                    return heard_from(all, started, [&](const auto& g) { return reads(g, c.before); });
                  },
                  200ms) &&
              (!c.on_air || h.err_count(heard_mixer) > 0);
    }
    ASSERT_TRUE(known) << "the level before the stop never arrived";

    {
      auto stopped = h.stop_process();
      ASSERT_TRUE(stopped);
      std::this_thread::sleep_for(500ms);
      set(true);  // the one packet that tells the move
      // Well beyond the age at which the bridge takes a datagram for old news.
      std::this_thread::sleep_for(4s);
      const std::size_t sent_before = qtn->datagrams().size();
      ASSERT_TRUE(stopped.resume());
      EXPECT_TRUE(qtn->wait_until(
          [&](const auto& all) {
            if (all.size() <= sent_before) return false;
            std::size_t controls = 0;
            for (auto it = all.begin() + static_cast<std::ptrdiff_t>(sent_before); it != all.end(); ++it)
              controls += it->type == 0;
            return controls >= 40 &&
                   heard_from(all, sent_before, [&](const auto& g) { return reads(g, c.after); });
          },
          10s))
          << "the level sent during the stop never reached the QTN";
      const auto all = qtn->datagrams();
      const auto first_after = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end(),
                                            [&](const auto& g) { return reads(g, c.after); });
      for (auto it = first_after; it != all.end(); ++it)
        if (it->type == 0) {
          EXPECT_TRUE(reads(*it, c.after)) << "then " << num(*it, "UpfaderB");
        }
    }
    d.stop_keepalives();
    EXPECT_EQ(harness_process->stop(), 0);
    harness_process.reset();
  }
}

}  // namespace
