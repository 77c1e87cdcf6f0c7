// The whole observer (start, status loop, beat loop, stop) against simulated
// players and a mixer in a peer namespace.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "bridge_fixture.h"
#include "prolink/mixer_packet.h"
#include "sim-players/sim_packets.h"
#include "support/wait.h"

namespace {

using namespace bridge_test;
using sim::DeviceProfile;

// Must equal the address that start_bridge gives the bridge and SetUp gives the test's end of the
// veth pair.
constexpr const char* kBridgeIp = "169.254.0.1";

// A socket on 0.0.0.0:port without any reuse option, like another program's.
platform::UniqueFd hold_port(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // A failed bind leaves the descriptor empty, which the caller tests with ASSERT_TRUE. A failed
  // socket call ends here as well, since bind then fails on the invalid descriptor.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) fd.reset();
  return fd;
}

class ObserverNetns : public NetnsFixture {
 protected:
  void start_whole(std::function<void(prolink::Observer&)> setup = {}) {
    start_bridge(std::move(setup), true);
  }
  // Returns a copy taken under the read lock, so callers can compare fields at leisure without
  // holding up the loops. An unknown player yields a default DeckState, which lets a predicate be
  // polled before the deck exists.
  prolink::DeckState deck(std::uint8_t p) {
    auto st = state()->read();
    auto it = st->decks.find(p);
    return it == st->decks.end() ? prolink::DeckState{} : it->second;
  }
  bool deck_eventually(std::uint8_t p, const std::function<bool(const prolink::DeckState&)>& pred) {
    return eventually([&] { return pred(deck(p)); });
  }
  // A registered player at 169.254.0.2.
  sim::SimDevice& player(std::uint8_t number = 2, const char* name = "CDJ-2000NXS2") {
    auto& p = device(DeviceProfile::device("169.254.0.2", name, number));
    // The 1 is a total over all devices, so this helper proves registration only for the first
    // device of a test. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(announce(p, 1));
    return p;
  }
  static void send_status(sim::SimDevice& d, const sim::StatusFields& f) {
    d.send(50002, kBridgeIp, 50002, sim::status_packet(f));
  }
};

TEST_F(ObserverNetns, StartReportsItsPortsAndStopSendsThreeDisconnects) {
  sim::SimMonitor monitor(sockets, {50000});
  start_whole();
  // The tests rely on this order of tasks: start, status loop, beat loop.
  ASSERT_EQ(bridge->tasks.size(), 3u);
  EXPECT_EQ(bridge->tasks[0].name(), "prolink start");
  EXPECT_EQ(bridge->tasks[1].name(), "prolink status loop");
  EXPECT_EQ(bridge->tasks[2].name(), "prolink beat loop");
  // The three loops start concurrently, so their lines may come in any order; only the first line
  // of the log is fixed.
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) {
    return s.count_log("Discovery on 169.254.0.1:50000") && s.count_log("Status on 169.254.0.1:50002") &&
           s.count_log("Beat on 169.254.0.1:50001");
  }));
  EXPECT_EQ(events.snapshot().logs.front(), "Observer started");
  ASSERT_TRUE(monitor.recorder().wait_for(50000, 0x06, 2));

  // The call returns before the burst is over, so the test polls the running flag to learn when
  // the departure is complete.
  bridge->obs->stop(runtime->executor());
  ASSERT_TRUE(eventually([&] { return !bridge->obs->running(); }));
  // The flag goes down only after the burst: all three are out (the last
  // one a pause earlier).
  const auto disconnects = monitor.recorder().received(50000, 0x08);
  for (auto& t : bridge->tasks) EXPECT_TRUE(t.wait_for(test_support::patient(3s))) << t.name();
  ASSERT_EQ(disconnects.size(), 3u);
  for (const auto& d : disconnects) {
    EXPECT_EQ(d.from, kBridgeIp);
    EXPECT_EQ(d.from_port, 50000);
    // The datagram has 41 bytes: 10 of magic, the type 0x08, a zero, the 20-byte padded name and 9
    // more. Bytes 34 and 35 hold 0x0029, which is also 41.
    const std::vector<std::uint8_t> expected = {'Q',  's',  'p',  't',  '1', 'W', 'm', 'J', 'O', 'L', 0x08,
                                                0x00, 'Q',  'Z',  'B',  '-', 'Q', 'U', 'I', 'L', 'L', 'M',
                                                'A',  'R',  'D',  'E',  'N', 0,   0,   0,   0,   0,   0x01,
                                                0x01, 0x00, 0x29, 0x05, 0,   0,   0,   0};
    EXPECT_EQ(d.bytes, expected);
  }
  // The pauses come between the sends (a lower bound only).
  EXPECT_GE(disconnects[1].at - disconnects[0].at, 50ms);
  EXPECT_GE(disconnects[2].at - disconnects[1].at, 50ms);
  // No keepalive follows the departure.
  monitor.recorder().clear();
  // With a keepalive interval of 100 ms, a sender still running would be heard about three times.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(monitor.recorder().received(50000, 0x06).empty());
}

// Keepalives every millisecond while the burst runs for 200 ms: the loops run
// on until the flag goes down, but no keepalive may follow the first disconnect.
TEST_F(ObserverNetns, NoKeepaliveFollowsTheFirstDisconnect) {
  sim::SimMonitor monitor(sockets, {50000});
  start_whole([](prolink::Observer& o) {
    o.timings.sender_tick = 1ms;
    o.timings.keepalive_interval = 1ms;
  });
  // Twenty keepalives show that the fast series is flowing, so silence after the first disconnect
  // can't come from a slow start.
  ASSERT_TRUE(monitor.recorder().wait_for(50000, 0x06, 20));
  bridge->obs->stop(runtime->executor());
  ASSERT_TRUE(eventually([&] { return !bridge->obs->running(); }));
  for (auto& t : bridge->tasks) EXPECT_TRUE(t.wait_for(test_support::patient(3s))) << t.name();
  // Gives datagrams still under way time to reach the recorder before its record is read.
  std::this_thread::sleep_for(50ms);
  // Without a type argument the record mixes keepalives and disconnects, which is what allows
  // their order to be compared. Byte 10 tells them apart.
  const auto wire = monitor.recorder().received(50000);
  const auto first =
      std::find_if(wire.begin(), wire.end(), [](const auto& d) { return d.bytes.at(10) == 0x08; });
  ASSERT_NE(first, wire.end());
  const auto keepalives_after =
      std::count_if(first, wire.end(), [](const auto& d) { return d.bytes.at(10) == 0x06; });
  EXPECT_EQ(keepalives_after, 0);
  EXPECT_EQ(std::count_if(first, wire.end(), [](const auto& d) { return d.bytes.at(10) == 0x08; }), 3);
}

TEST_F(ObserverNetns, AbortingTheStartTaskLeavesDiscoveryAndSenderRunning) {
  sim::SimMonitor monitor(sockets, {50000});
  start_whole();
  ASSERT_TRUE(monitor.recorder().wait_for(50000, 0x06, 1));
  // The start task spawns the discovery and sender loops as tasks of their own, so aborting the
  // three handles kept here does not reach them. They go on until the running flag is cleared.
  for (auto& t : bridge->tasks) t.abort();
  EXPECT_TRUE(bridge->tasks[1].wait_for(test_support::patient(3s)));
  EXPECT_TRUE(bridge->tasks[2].wait_for(test_support::patient(3s)));
  EXPECT_TRUE(bridge->tasks[0].wait_for(test_support::patient(3s)));
  // Clearing the record makes sure that the three keepalives waited for next were received after
  // the aborts.
  monitor.recorder().clear();
  EXPECT_TRUE(monitor.recorder().wait_for(50000, 0x06, 3));
  auto& p = device(DeviceProfile::device("169.254.0.2", "CDJ-3000", 1));
  EXPECT_TRUE(announce(p, 1));
}

// One case per port. The log line is log_prefix followed by the system's error text, and what is
// the description passed to on_port_bind_failed.
struct HeldPort {
  std::uint16_t port;
  const char* log_prefix;
  const char* what;
};

class HeldPortNetns : public ObserverNetns, public ::testing::WithParamInterface<HeldPort> {};

TEST_P(HeldPortNetns, IsReportedAndTheRestWorks) {
  const auto& c = GetParam();
  // The port has to be taken before the observer tries to bind it, and the descriptor keeps it
  // taken until the test ends.
  auto holder = hold_port(c.port);
  ASSERT_TRUE(holder);
  start_whole();
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return s.bind_failed.size() == 1; }));
  const auto s = events.snapshot();
  // The names refer into s, a copy of the events, so they stay valid while the observer adds more.
  const auto& [port, what, error] = s.bind_failed[0];
  EXPECT_EQ(port, c.port);
  EXPECT_EQ(what, c.what);
  // The callback and the log must carry the same error text, so the expected line is built from
  // the text that the callback delivered.
  EXPECT_EQ(s.count_log(c.log_prefix + error), 1u);
  EXPECT_FALSE(error.empty());

  auto& p = device(DeviceProfile::device("169.254.0.2", "CDJ-3000", 3));
  // With port 50000 held there is no discovery loop to hear a keepalive, so announcing the player
  // would run through all its attempts in vain.
  if (c.port != 50000) {
    EXPECT_TRUE(announce(p, 1));
  }
  // The loop whose port is held can't be used as proof, so status packets are tried in two of the
  // cases and a beat in the third. Status can reach deck 3 even without discovery because the
  // packet carries the player number.
  if (c.port != 50002) {
    sim::StatusFields f;
    f.name = "CDJ-3000";
    f.number = 3;
    f.track_id = 77;
    // Without discovery nothing has shown that the link is up: repeat the packet.
    EXPECT_TRUE(eventually([&] {
      send_status(p, f);
      return deck_eventually(3, [](const prolink::DeckState& d) { return d.track_id == 77; });
    }));
  } else {
    // The beat is built without a player number; it reaches deck 3 through the address mapping
    // that the keepalives above created.
    p.send(50001, kBridgeIp, 50001, sim::beat_packet(500, 12000, 2));
    EXPECT_TRUE(deck_eventually(3, [](const prolink::DeckState& d) { return d.beat_in_bar == 2; }));
  }
  // The count is taken again at the end, so a late failure on one of the other two ports would
  // show.
  EXPECT_EQ(events.snapshot().bind_failed.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, HeldPortNetns,
    ::testing::Values(
        HeldPort{50000, "Cannot bind discovery: ", "ProDJ Link discovery (devices will not be detected)"},
        HeldPort{50001,
                 "Cannot bind beat: ", "ProDJ Link beat/position (CDJ timecodes will stay at 00:00:00:000)"},
        HeldPort{50002,
                 "Cannot bind status: ", "ProDJ Link status (no metadata, beat-grid, or track length)"}));

TEST_F(ObserverNetns, StatusBeatsAndPositionsFillTheDeck) {
  start_whole();
  auto& p = player(2);
  sim::StatusFields f;
  f.number = 2;
  f.track_source_player = 2;
  f.track_slot = 3;
  f.track_type = 1;
  // Appears in decimal in the log line checked below: 0x12345 = 74565.
  f.track_id = 0x00012345;
  f.play_state = 4;  // looping
  f.firmware = "1.23";
  // A pitch of 0x100000 means normal speed, so 0x110000 is a factor of 1.0625. The tempo 12800 /
  // 100 = 128 then gives an effective 128 * 1.0625 = 136.
  f.pitch = 0x110000;  // +6.25 %
  f.bpm_x100 = 12800;
  f.beat_number = 129;
  f.beat_in_bar = 1;
  f.loop_start_ms = 10000;
  f.loop_end_ms = 18000;
  send_status(p, f);
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.status_count == 1; }));
  auto d = deck(2);
  EXPECT_EQ(d.track_id, 0x00012345u);
  EXPECT_EQ(d.track_source_player, 2);
  EXPECT_EQ(d.track_slot, 3);
  EXPECT_EQ(d.track_type, 1);
  EXPECT_EQ(d.firmware, "1.23");
  EXPECT_DOUBLE_EQ(d.bpm, 128.0);
  EXPECT_DOUBLE_EQ(d.pitch_percent, 6.25);
  EXPECT_DOUBLE_EQ(d.effective_bpm, 136.0);
  EXPECT_EQ(d.beat_number, 129u);
  EXPECT_EQ(d.beat_in_bar, 1);
  EXPECT_EQ(d.play_state, 4);
  EXPECT_TRUE(d.playing);
  EXPECT_TRUE(d.looping);
  EXPECT_EQ(d.loop_range, (std::pair<double, double>{10000.0, 18000.0}));
  EXPECT_EQ(d.ip, "169.254.0.2");
  // Logs and callbacks are waited for separately, since seeing the new deck state does not show
  // that they have been delivered yet.
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) {
    return s.count_log("Player 2: track\u219274565 src=2 slot=3 type=1") == 1 && !s.deck_changed.empty();
  }));
  // Entering the loop owed the player a loop query.
  EXPECT_TRUE(p.recorder().wait_until([](const std::vector<sim::Datagram>& all) {
    for (const auto& q : all) {
      if (q.port == 50002 && q.type() == 0x55 && q.bytes.size() == 44 && q.bytes[40] == 8) return true;
    }
    return false;
  }));

  // A beat decides the beat in bar; the next status within 0.7 s does not.
  p.send(50001, kBridgeIp, 50001, sim::beat_packet(469, 12800, 3));
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.beat_in_bar == 3; }));
  EXPECT_TRUE(deck(2).last_beat_at.has_value());
  // The loop bounds stay set in f, so the checks below show that leaving play state 4 is enough to
  // clear both looping and loop_range.
  f.play_state = 3;
  f.beat_in_bar = 4;
  f.beat_number = 130;
  send_status(p, f);
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.status_count == 2; }));
  d = deck(2);
  // The beat packet's 3 holds against the 4 in this status, while the beat number, which the beat
  // packet does not decide, moves on to 130.
  EXPECT_EQ(d.beat_in_bar, 3);
  EXPECT_EQ(d.beat_number, 130u);
  EXPECT_FALSE(d.looping);
  EXPECT_FALSE(d.loop_range.has_value());

  p.send(50001, kBridgeIp, 50001, sim::position_inverted(61234, 1280));
  // The deck has had no position so far, so a set playhead time marks the arrival of this packet.
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.playhead.at.has_value(); }));
  EXPECT_DOUBLE_EQ(deck(2).playhead.position_ms, 61234.0);
  EXPECT_EQ(events.snapshot().count_log("First 0x0b from 169.254.0.2"), 1u);
}

TEST_F(ObserverNetns, ScrambledPositionsAndLkdcTitles) {
  start_whole();
  auto& p = player(1, "CDJ-3000");
  p.send(50001, kBridgeIp, 50001, sim::position_scrambled(0x45, 90000));
  ASSERT_TRUE(deck_eventually(1, [](const prolink::DeckState& d) { return d.playhead.at.has_value(); }));
  EXPECT_DOUBLE_EQ(deck(1).playhead.position_ms, 90000.0);

  // Byte 36 is then the scrambling key; the player is found by its address.
  sim::StatusFields f;
  f.name = "CDJ-3000";
  // 0x45 is 69, the same value as the key of the position packet above. Taken as a player number
  // it would fill a deck 69 instead of deck 1.
  f.number = 0x45;
  f.track_id = 9;
  f.size = 600;
  f.lkdc_title = u"Zebra Song";
  f.lkdc_artist = u"The Artist";
  // Hundredths of a BPM, like the normal tempo field: 12400 / 100 = 124.
  f.lkdc_tempo = 12400;
  send_status(p, f);
  ASSERT_TRUE(deck_eventually(1, [](const prolink::DeckState& d) { return d.title == "Zebra Song"; }));
  EXPECT_EQ(deck(1).artist, "The Artist");
  EXPECT_DOUBLE_EQ(deck(1).bpm, 124.0);
}

TEST_F(ObserverNetns, StatusPacketsOfAPlayerApplyInArrivalOrder) {
  start_whole();
  auto& p = player(4);
  sim::StatusFields f;
  f.number = 4;
  f.size = 600;
  f.lkdc_title = u"Zebra Song";
  f.lkdc_artist = u"The Artist";
  f.lkdc_tempo = 12400;
  // Each packet carries its own track id, so the last one applied can be recognised. A count of
  // 300 shows that none was lost, and id 300 that the newest one won.
  for (std::uint32_t id = 1; id <= 300; ++id) {
    f.track_id = id;
    send_status(p, f);
  }
  ASSERT_TRUE(deck_eventually(4, [](const prolink::DeckState& d) { return d.status_count == 300; }));
  EXPECT_EQ(deck(4).track_id, 300u);
  const auto s = events.snapshot();
  // 300 track changes in a burst are not 300 lines of each kind: the first is logged, the rest
  // are counted into the player's next line (one per 10 s).
  for (const std::string kind : {"Player 4: track\u2192", "LKDC Track: "}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> lines;
    for (const auto& l : s.logs)
      if (l.starts_with(kind)) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    // The bound is loose on purpose of timing: at one line per 10 s, ten lines leave room for a
    // very slow run and are still far from 300.
    EXPECT_LE(lines.size(), 10u);
  }
  // The one line that is certain is that of the first packet, id 1; which later ids get logged
  // depends on timing. Source, slot and type are 0 because f never sets them.
  EXPECT_EQ(s.count_log("Player 4: track\u21921 src=0 slot=0 type=0"), 1u);
  EXPECT_EQ(s.count_log("LKDC Track: \"Zebra Song\" \u2014 \"The Artist\" bpm=12400"), 1u);
}

TEST_F(ObserverNetns, MixerTimingAndOnAirFillTheMixerBlock) {
  start_whole();
  auto& p = player(2);
  auto& mixer = device(DeviceProfile::device("169.254.0.3", "DJM-900NXS2", 33));
  std::array<sim::MixerChannelBytes, 6> ch{};
  // The four bytes are fader, high, mid and low. The fader is 255 - k, so channel 5 is expected at
  // 250 / 255.
  for (std::uint8_t k = 0; k < 6; ++k) ch[k] = {static_cast<std::uint8_t>(255 - k), 10, 20, 128};
  mixer.send(50002, kBridgeIp, 50002, sim::mixer_packet("DJM-900NXS2", ch, 51));
  // The second packet is identical, yet it counts as a mixer change. The log line naming the mixer
  // must still appear just once.
  mixer.send(50002, kBridgeIp, 50002, sim::mixer_packet("DJM-900NXS2", ch, 51));
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return s.mixer_changed == 2; }));
  {
    // The block ends the read lock before the on-air packet is sent, because applying that packet
    // has to write to the same state.
    auto st = state()->read();
    EXPECT_TRUE(st->mixer_present);
    const auto& r = st->mixers[st->followed_mixer];
    EXPECT_EQ(r.source, "169.254.0.3");
    EXPECT_DOUBLE_EQ(r.mixer_channels[0].fader, 1.0);
    EXPECT_DOUBLE_EQ(r.mixer_channels[5].fader, 250.0 / 255);
    EXPECT_DOUBLE_EQ(r.mixer_channels[2].eq_high, 10.0 / 255);
    EXPECT_DOUBLE_EQ(r.mixer_channels[2].eq_mid, 20.0 / 255);
    EXPECT_DOUBLE_EQ(r.mixer_channels[2].eq_low, 128.0 / 255);
    EXPECT_DOUBLE_EQ(r.crossfader, 51.0 / 255);
  }
  EXPECT_EQ(events.snapshot().count_log("Mixer: DJM-900NXS2 at 169.254.0.3"), 1u);

  mixer.send(50001, kBridgeIp, 50001,
             sim::on_air_packet("DJM-900NXS2", {true, false, true, false, false, false}));
  ASSERT_TRUE(events.wait([](const Events::Snapshot& s) { return s.mixer_changed == 3; }));
  {
    auto st = state()->read();
    // Fader levels are known: the flags are kept beside them, not in their place.
    const auto& r = st->mixers[st->followed_mixer];
    EXPECT_EQ(r.on_air, (std::array<bool, 6>{true, false, true, false, false, false}));
    EXPECT_DOUBLE_EQ(r.mixer_channels[0].fader, 1.0);
    // Channel 1 is off air, but its fader keeps 255 - 1 = 254 from the mixer packet instead of
    // dropping to 0.
    EXPECT_DOUBLE_EQ(r.mixer_channels[1].fader, 254.0 / 255);
    EXPECT_DOUBLE_EQ(r.mixer_channels[1].eq_low, 128.0 / 255);  // EQ untouched
  }
  EXPECT_EQ(events.snapshot().count_log_prefix("Mixer (on-air)"), 0u);  // the mixer packet came first

  const auto timing = prolink::build_timing(0x45, 245, 44100);
  // The packet names no player; deck 2 is found by the sender's address. 245 s become 245000 ms.
  p.send(50002, kBridgeIp, 50002, timing);
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.track_length_ms == 245000; }));
  EXPECT_EQ(deck(2).sample_rate, 44100u);
}

TEST_F(ObserverNetns, BeatsOfUnknownSendersNeverWaitForTheWriteLock) {
  // The beat loop alone: no other loop queues for the write lock meanwhile.
  bridge = std::make_unique<Bridge>(kBridgeIp, *runtime, events);
  // The loop reads this flag, and here no start task raises it, so it must be set before the loop
  // is spawned.
  bridge->running_flag()->store(true);
  // Keeping the handle in tasks makes Bridge::stop wait for this loop as it does for those of a
  // normal start.
  bridge->tasks.push_back(
      rt::spawn(runtime->executor(), "beat",
                prolink::Observer::beat_loop(bridge->obs->loop_inputs(runtime->executor()))));
  ASSERT_TRUE(
      events.wait([](const Events::Snapshot& s) { return s.count_log("Beat on 169.254.0.1:50001") == 1; }));
  auto& junk = device(DeviceProfile::device("169.254.0.9", "junk", 0));
  // The lock is held until the test body ends. If the beat handler asked for the write lock before
  // checking the sender, the loop would stall there and never log the position packet. It is
  // released before TearDown stops the bridge.
  const auto reader = state()->read();  // writers wait while this is held
  // Past the beat of an unmapped sender the loop reaches the position packet.
  EXPECT_TRUE(eventually(
      [&] {
        // Both packets are repeated because the first ones may be sent before the link is up. The
        // beat goes first so that the loop meets it before the position packet.
        junk.send(50001, kBridgeIp, 50001, sim::beat_packet(500, 12000, 2));
        junk.send(50001, kBridgeIp, 50001, sim::position_inverted(1000, 1280));
        return events.snapshot().count_log("First 0x0b from 169.254.0.9") == 1;
      },
      2s));
}

TEST_F(ObserverNetns, FloodOfBadDatagramsLeavesTheObserverIntact) {
  start_whole();
  auto& p = player(2);
  sim::StatusFields f;
  f.number = 2;
  f.track_id = 5;
  send_status(p, f);
  ASSERT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.status_count == 1; }));
  // This copy is the reference for the whole deck; the comparison after the flood covers every
  // field that is not explicitly carried over.
  const auto before = deck(2);
  // The mixers' records, without the instants their keepalives go on stamping.
  const auto mixer_values = [&] {
    std::vector<std::tuple<std::string, std::array<prolink::MixerChannel, 6>, double, std::array<bool, 6>>>
        out;
    for (const auto& r : state()->read()->mixers)
      out.emplace_back(r.source, r.mixer_channels, r.crossfader, r.on_air);
    return out;
  };
  const auto before_mixer = mixer_values();

  // From an address the bridge has never mapped, so no accepted packet can touch a deck.
  auto& junk = device(DeviceProfile::device("169.254.0.9", "junk", 0));
  // The fixed seed makes every run send the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::uint8_t types[] = {0x0a, 0x39, 0x56, 0x28, 0x0b, 0x03, 0x06, 0x55, 0x00, 0xff};
  // Many sizes sit on either side of a limit: 10 and 11 around the type byte, 23 to 25 around the
  // timing packet, and 180 just below the mixer form.
  const std::size_t sizes[] = {0,  1,  10, 11,  19,  20,  23,  24,  25,   44,   46,   59,   60,
                               95, 96, 97, 163, 164, 180, 451, 583, 1023, 1025, 9000, 65000};
  for (int round = 0; round < 3; ++round) {
    for (auto type : types) {
      for (auto size : sizes) {
        if (type == 0x39 && size >= 181) continue;  // a well-formed mixer packet would rightly apply
        std::vector<std::uint8_t> d(size);
        // Random bytes come first and the header is written over them, so the packets pass the
        // check of the magic and get as far as the handling of their type.
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        const char magic[] = "Qspt1WmJOL";
        for (std::size_t i = 0; i < 10 && i < size; ++i) d[i] = static_cast<std::uint8_t>(magic[i]);
        if (size > 10) d[10] = type;
        if (size > 36) d[36] = 0;  // not a player number
        // Each datagram goes to both ports whatever its type. Ten types by 25 sizes, less the 6
        // skipped, make 244 a round, or 1464 datagrams over three rounds and two ports.
        for (std::uint16_t port : {50001, 50002}) junk.send(port, kBridgeIp, port, d);
      }
    }
  }
  std::this_thread::sleep_for(300ms);
  // A finished task would mean that some datagram had ended its loop, even if the deck still
  // looked right.
  for (auto& t : bridge->tasks) EXPECT_FALSE(t.finished()) << t.name();
  // The sender's metadata requests keep their own bookkeeping meanwhile.
  auto after = deck(2);
  after.queried_track.id = before.queried_track.id;
  after.metadata_retries = before.metadata_retries;
  after.first_query_at = before.first_query_at;
  after.last_query_at = before.last_query_at;
  EXPECT_EQ(after, before);
  EXPECT_EQ(mixer_values(), before_mixer);
  // Deck 2 is still the only one, so no junk packet created a deck for a number that it happened
  // to contain.
  EXPECT_EQ(state()->read()->decks.size(), 1u);
  f.track_id = 6;
  // A new track id from the real player proves that the status loop is still applying packets and
  // not merely alive.
  send_status(p, f);
  EXPECT_TRUE(deck_eventually(2, [](const prolink::DeckState& d) { return d.track_id == 6; }));
}

}  // namespace
