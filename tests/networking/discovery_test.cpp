/*
 * Exercises how QtnDiscovery answers discovery datagrams: which packets go out, which waveforms
 * are requested for which client, and when a client counts as new. A fixture wires the discovery
 * to a recording socket, a recording waveform manager and a manual clock, and the tests compare
 * the recorded packets and calls with expected lists. Time moves only through the clock, and the
 * fakes accumulate until cleared, so later counts in a test include its earlier discoveries. The
 * closing tests skip the fixture and check the fields build_deck_packet derives from a stored
 * deck.
 */
#include "networking/discovery.h"

#include <gtest/gtest.h>

#include <functional>

#include "listener_fixture.h"
#include "rt/log.h"
#include "support/log_capture.h"
#include "support/recording_waveform_manager.h"

namespace networking {
namespace {

using namespace std::chrono_literals;
using listener_test::Datagram;
using test_support::RecordingWaveformManager;

// Three keys of 32 characters that differ only in value. Tests use kKey1b as the key of another
// track on the deck that held kKey1 before.
const std::string kKey1(32, '1');
const std::string kKey1b(32, 'b');
const std::string kKey2(32, '2');

// Holds one discovery and its fakes. The baseline is deck 1 with a title and deck 2 without, so a
// full push gives three packets: deck 1, its metadata, deck 2.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Builds everything anew, so a test may call it again midway to return to the baseline. The
  // write access taken here lasts until the function returns, which is before a discovery runs.
  void SetUp() override {
    clock = std::make_shared<rt::ManualClock>();
    socket = std::make_shared<listener_test::RecordingSocket>();
    sender = qtn::QtnSender::with_socket(socket, "169.254.0.3:3650");
    state = prolink::make_shared_state();
    waveforms = std::make_shared<RecordingWaveformManager>();
    routing = std::make_shared<MixerRoutingTable>();
    // The discovery shares the fixture's manual clock and forgets a client after 20 s of silence.
    // The tests on expiry count their clock steps against this value.
    discovery =
        std::make_unique<QtnDiscovery>(waveforms, sender, state, routing, DiscoveryOptions{clock, 20s});
    auto w = state->write();
    w->deck(1).title = "Track One";
    w->deck(1).artist = "Artist";
    w->deck(2);  // stopped and empty
    // Two players, on the link for a while.
    for (const std::uint8_t n : {1, 2}) {
      auto& d = w->deck(n);
      d.ip = "169.254.0." + std::to_string(20 + n);
      // It announces itself on the link.
      prolink::note_device(*w, d, clock->now() - 10s)->announced_at = clock->now();
    }
  }

  // Hands in one discovery as if sent from the given address. The clock does not move by itself,
  // so two calls without an advance between them happen at the same instant.
  void discover(const char* from) {
    listener_test::run(ioc, discovery->handle_discovery(asio::ip::make_address(from)));
  }
  // Lists the packets sent since the socket was last cleared, in sending order, as packet type and
  // deck number. Type 1 is a deck packet and type 2 is metadata. Reading does not empty the
  // socket, so a second push adds to the list.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> sent_types_and_decks() {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> out;
    for (const auto& d : socket->sent()) {
      Datagram g(d);
      out.emplace_back(g.type, g.u("Deck"));
    }
    return out;
  }

  // Members are destroyed in reverse order: discovery goes first, while the objects it was built
  // from and the io_context still exist. Keep that order when adding a member.
  asio::io_context ioc;
  std::shared_ptr<rt::ManualClock> clock;
  std::shared_ptr<listener_test::RecordingSocket> socket;
  std::shared_ptr<qtn::QtnSender> sender;
  prolink::SharedObserverState state;
  std::shared_ptr<RecordingWaveformManager> waveforms;
  SharedMixerRouting routing;
  std::unique_ptr<QtnDiscovery> discovery;
};

using Calls = std::vector<std::string>;
using Sent = std::vector<std::pair<std::uint8_t, std::uint64_t>>;

// A new client may have missed earlier broadcasts, so the waveform is requested although kKey1 is
// marked as broadcast. The expected calls hold no was_broadcast, and deck 2, which has no title
// hash, gets no request.
TEST_F(DiscoveryTest, FirstDiscoveryResetsRepushesAndRequestsWithoutConsultingBroadcasts) {
  test_support::LogCapture logs;
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  waveforms->set_broadcast(kKey1, true);
  discover("169.254.0.9");

  EXPECT_EQ(waveforms->calls(),
            (Calls{"forget_sent_beatgrids()", "forget_sent_waveforms()", "repush_cues()",
                   "current_title_hash(1)", "handle_request(1)", "current_title_hash(2)"}));
  // A deck packet for every deck, metadata for the deck with a title, in deck order.
  EXPECT_EQ(sent_types_and_decks(), (Sent{{1, 1}, {2, 1}, {1, 2}}));
  // Index 1 is deck 1's metadata, as the list just checked shows. Album and FilePath were not set
  // on the deck and must arrive as empty strings.
  Datagram meta(socket->sent()[1]);
  EXPECT_EQ(meta.str("Title"), "Track One");
  EXPECT_EQ(meta.str("Artist"), "Artist");
  EXPECT_EQ(meta.str("Album"), "");
  EXPECT_EQ(meta.str("FilePath"), "");
  EXPECT_EQ(discovery->client_track_keys().at({asio::ip::make_address("169.254.0.9"), 1}), kKey1);
  EXPECT_EQ(logs.count("QTN discovery from 169.254.0.9"), 1u);
  for (const auto& line : logs.lines()) {
    if (line.text == "QTN discovery from 169.254.0.9") {
      EXPECT_EQ(line.target, "qtn_discovery");
    }
  }
}

// A deck whose player has not been heard for longer than the extrapolation
// covers (a player switched off, an adapter gone) is re-pushed as not
// playing and without the title it held then: the player may hold another
// track by now. A deck still heard is re-pushed as it stands.
TEST_F(DiscoveryTest, ARepushReportsAnUnheardDeckAsNotPlayingAndWithoutItsTitle) {
  {
    // The inner block ends the write access before the discovery needs the same state. Deck 1,
    // last heard 4001 ms ago, is beyond the extrapolation; deck 2, heard 1 s ago, is within it.
    auto w = state->write();
    for (const std::uint8_t n : {1, 2}) {
      auto& d = w->deck(n);
      d.playing = true;
      d.play_state = 3;
      d.title = "Track " + std::to_string(n);
    }
    w->deck(1).status.heard(clock->now() - 4001ms);
    w->deck(2).status.heard(clock->now() - 1s);
  }
  discover("169.254.0.9");
  // Both decks hold a title, yet deck 1 gets no metadata packet and its state drops from 3 to 0.
  // Deck 2 keeps its state 3 and its title.
  EXPECT_EQ(sent_types_and_decks(), (Sent{{1, 1}, {1, 2}, {2, 2}}));
  const auto& sent = socket->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Datagram(sent[0]).u("State"), 0u);
  EXPECT_EQ(Datagram(sent[1]).u("State"), 3u);
  EXPECT_EQ(Datagram(sent[2]).str("Title"), "Track 2");
}

// The re-push tells the QTN of the decks the push loops tell it of: the
// record the discovery keeps for a mixer on the link is no deck, whatever
// its number; a StageLinQ device's decks beyond six are.
TEST_F(DiscoveryTest, ARepushSendsTheDecksAndNoOtherDevice) {
  struct Case {
    const char* what;
    std::function<void(prolink::ObserverState&)> add;
    Sent want;
  };
  // Adds a device to the state under the given number and name, first noted 10 s ago. On its own
  // this must not make it a deck to push: both mixer cases add nothing but this.
  const auto registered = [this](prolink::ObserverState& s, std::uint8_t n, const char* name) {
    auto& d = s.deck(n);
    d.name = name;
    d.ip = "169.254.0." + std::to_string(n);
    prolink::note_device(s, d, clock->now() - 10s);
  };
  const std::vector<Case> cases = {
      {"a mixer, number 33", [&](auto& s) { registered(s, 33, "DJM-900NXS2"); }, {{1, 1}, {2, 1}, {1, 2}}},
      {"a mixer numbered as a StageLinQ deck",
       [&](auto& s) { registered(s, 7, "DJM-V10"); },
       {{1, 1}, {2, 1}, {1, 2}}},
      {"a StageLinQ device's decks 7 and 8",
       [&](auto& s) {
         for (const std::uint8_t n : {7, 8}) {
           registered(s, n, "sc5000m");
           // The StageLinQ case also gives each number an owner, which the mixer numbered 7 lacks.
           // Decks 7 and 8 have no title, so one deck packet each is expected and no metadata.
           s.deck_owner[n] = 4;
         }
       },
       {{1, 1}, {2, 1}, {1, 2}, {1, 7}, {1, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh state, socket and discovery. Otherwise decks and packets of
    // the previous case would show up in the next list, and the client would already be known.
    SetUp();
    c.add(*state->write());
    discover("169.254.0.9");
    EXPECT_EQ(sent_types_and_decks(), c.want);
  }
}

TEST_F(DiscoveryTest, SecondDiscoveryAsksOnlyForWhatIsStillMissing) {
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  waveforms->set_title_hash(2, kKey2);
  waveforms->set_request_result(2, false);  // no cache file yet
  discover("169.254.0.9");
  waveforms->clear_calls();
  socket->clear();

  // 5 s is past the one-second spacing of pushes and short of the 20 s timeout, so the client is
  // still known and a push goes out at once.
  clock->advance(5s);
  discover("169.254.0.9");
  // Deck 1's key is already recorded for this client, so nothing more is asked about it. The
  // failed request left deck 2 without a record, so it is looked up and requested again. The deck
  // and metadata packets are sent in full regardless.
  EXPECT_EQ(waveforms->calls(), (Calls{"current_title_hash(1)", "current_title_hash(2)",
                                       "was_broadcast(" + kKey2 + ")", "handle_request(2)"}));
  EXPECT_EQ(sent_types_and_decks(), (Sent{{1, 1}, {2, 1}, {1, 2}}));
}

TEST_F(DiscoveryTest, KnownClientTakesABroadcastWaveformAsReceived) {
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  discover("169.254.0.9");
  waveforms->clear_calls();
  // Deck 1 loads another track whose waveform already went out to everyone.
  waveforms->set_title_hash(1, kKey1b);
  waveforms->set_broadcast(kKey1b, true);
  clock->advance(2s);
  discover("169.254.0.9");
  // The key is recorded for the client without a request, since a client known at the time is
  // taken to have received the broadcast. A new client gets no such credit.
  EXPECT_EQ(waveforms->count("handle_request(1)"), 0u);
  EXPECT_EQ(discovery->client_track_keys().at({asio::ip::make_address("169.254.0.9"), 1}), kKey1b);
}

TEST_F(DiscoveryTest, ClientSilentFor20SecondsIsNewAgain) {
  test_support::LogCapture logs;
  rt::set_level(spdlog::level::debug);
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  discover("169.254.0.9");
  // One millisecond short of the timeout the client is still known: no second reset and no second
  // request. This discovery also renews its last-seen time, so the next step has to cover a full
  // 20 s again.
  clock->advance(19999ms);
  discover("169.254.0.9");
  EXPECT_EQ(waveforms->count("forget_sent_waveforms()"), 1u);
  EXPECT_EQ(waveforms->count("handle_request(1)"), 1u);

  // Exactly 20 s of silence is already enough to expire.
  clock->advance(20s);
  discover("169.254.0.9");
  EXPECT_EQ(logs.count("QTN client 169.254.0.9 timed out; will get a full re-push if it returns"), 1u);
  EXPECT_EQ(waveforms->count("forget_sent_waveforms()"), 2u);
  EXPECT_EQ(waveforms->count("repush_cues()"), 2u);
  EXPECT_EQ(waveforms->count("handle_request(1)"), 2u);  // its keys went with it
  rt::set_level(spdlog::level::info);
}

TEST_F(DiscoveryTest, TwoClientsKeepTheirOwnKeysAndOneCanExpireTheOther) {
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  const auto a = asio::ip::make_address("169.254.0.9");
  const auto b = asio::ip::make_address("169.254.0.10");
  discover("169.254.0.9");
  clock->advance(10s);
  discover("169.254.0.10");
  // The second request is for the newcomer: the key recorded for a does not count for b.
  EXPECT_EQ(waveforms->count("handle_request(1)"), 2u);
  EXPECT_EQ(discovery->client_track_keys().count({a, 1}), 1u);
  EXPECT_EQ(discovery->client_track_keys().count({b, 1}), 1u);
  EXPECT_TRUE(discovery->is_current_client(a));

  // is_current_client turns false by the clock alone, before anything is removed. The next
  // discovery, from b, then drops a's last-seen entry and keys. b was seen 10 s ago and stays.
  clock->advance(10s);  // a was last seen 20 s ago
  EXPECT_FALSE(discovery->is_current_client(a));
  discover("169.254.0.10");
  EXPECT_EQ(discovery->client_last_seen().count(a), 0u);
  EXPECT_EQ(discovery->client_track_keys().count({a, 1}), 0u);
  EXPECT_EQ(discovery->client_track_keys().count({b, 1}), 1u);
  EXPECT_TRUE(discovery->is_current_client(b));
}

TEST_F(DiscoveryTest, AFullClientTableGivesUpItsLongestSilentClient) {
  // Replaces the fixture's discovery, because the client limit is given at construction.
  discovery = std::make_unique<QtnDiscovery>(waveforms, sender, state, routing,
                                             DiscoveryOptions{clock, 20s, /*max_clients=*/2});
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  const auto a = asio::ip::make_address("169.254.0.9");
  discover("169.254.0.9");
  clock->advance(1s);
  discover("169.254.0.10");
  clock->advance(1s);
  discover("169.254.0.9");  // a is now the more recent of the two
  clock->advance(1s);
  discover("169.254.0.11");
  EXPECT_EQ(discovery->client_last_seen().size(), 2u);
  EXPECT_EQ(discovery->client_last_seen().count(asio::ip::make_address("169.254.0.10")), 0u);
  EXPECT_EQ(discovery->client_last_seen().count(a), 1u);
  EXPECT_EQ(discovery->client_track_keys().count({asio::ip::make_address("169.254.0.10"), 1}), 0u);
  EXPECT_EQ(discovery->client_track_keys().size(), 2u);
  // The dropped client is new again when it returns.
  waveforms->clear_calls();
  // The clock has not moved since the last push, so the check is on the cues, which a new client
  // gets at once even when its packets have to wait.
  discover("169.254.0.10");
  EXPECT_EQ(waveforms->count("repush_cues()"), 1u);
}

TEST_F(DiscoveryTest, ABurstOfDiscoveriesIsServedByOneRepushPerSecondAndNoneIsDropped) {
  waveforms->set_title_hash(1, kKey1);
  waveforms->set_request_result(1, true);
  const Sent one_push = {{1, 1}, {2, 1}, {1, 2}};  // deck 1, its metadata, deck 2
  // All 100 calls fall on one instant. The first pushes three packets; the others only leave a
  // push pending.
  for (int i = 0; i < 100; ++i) discover("169.254.0.9");
  EXPECT_EQ(sent_types_and_decks(), one_push);
  discover("169.254.0.10");  // a new client within the second: its reset and cues at once
  EXPECT_EQ(waveforms->count("repush_cues()"), 2u);
  EXPECT_EQ(waveforms->count("handle_request(1)"), 1u);
  EXPECT_EQ(sent_types_and_decks().size(), 3u);
  ASSERT_TRUE(discovery->repush_due_at().has_value());
  // The wait counts from the last push, which happened at this same clock time, and not from the
  // latest request.
  EXPECT_EQ(*discovery->repush_due_at(), clock->now() + 1s);

  clock->advance(999ms);
  listener_test::run(ioc, discovery->repush_if_due());
  EXPECT_EQ(sent_types_and_decks().size(), 3u);
  clock->advance(1ms);
  listener_test::run(ioc, discovery->repush_if_due());  // both waiting clients, served together
  EXPECT_EQ(sent_types_and_decks().size(), 6u);
  EXPECT_EQ(waveforms->count("handle_request(1)"), 2u);
  EXPECT_EQ(discovery->client_track_keys().count({asio::ip::make_address("169.254.0.10"), 1}), 1u);
  EXPECT_FALSE(discovery->repush_due_at().has_value());
}

TEST_F(DiscoveryTest, DeckShiftChangesOnlyThePacketsNotTheTables) {
  sender->shift_decks = true;
  waveforms->set_title_hash(2, kKey2);
  waveforms->set_request_result(2, true);
  discover("169.254.0.9");
  // The shift adds 6 to the deck number in the packets: 1 goes out as 7 and 2 as 8. Requests and
  // client keys keep the unshifted number 2.
  EXPECT_EQ(sent_types_and_decks(), (Sent{{1, 7}, {2, 7}, {1, 8}}));
  EXPECT_EQ(waveforms->count("handle_request(2)"), 1u);
  EXPECT_EQ(discovery->client_track_keys().count({asio::ip::make_address("169.254.0.9"), 2}), 1u);
}

// One row of stored deck values and the packet positions expected from them. Times go in as
// milliseconds; position and length come out in seconds.
struct PacketCase {
  const char* what;
  std::uint32_t beat_number;
  std::uint8_t beat_in_bar;
  double position_ms;
  std::uint32_t length_ms;
  double position2;
  double normalized;
};

class RepushPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(RepushPacket, PositionsFromTheStoredDeck) {
  const auto& c = GetParam();
  prolink::DeckState d;
  d.beat_number = c.beat_number;
  d.beat_in_bar = c.beat_in_bar;
  d.track_length_ms = c.length_ms;
  // The position is handed over beside the deck, not set in it. The packet must take it from here.
  const prolink::Told told{prolink::DeckVerdict::Current, c.position_ms};
  const qtn::DeckPacket p = build_deck_packet(3, d, told, MixerBlock{}, nullptr, BarCount::FromBeatOne);
  EXPECT_DOUBLE_EQ(p.position2, c.position2) << c.what;
  EXPECT_DOUBLE_EQ(p.normalized_position, c.normalized) << c.what;
  EXPECT_DOUBLE_EQ(p.position, c.position_ms / 1000) << c.what;
  EXPECT_DOUBLE_EQ(p.length, c.length_ms / 1000.0) << c.what;
}

// position2 counts in bars: whole bars before the beat plus quarters within the bar. Beat 8 at bar
// beat 4 gives 1 + 3/4 = 1.75, and beat 0 at bar beat 3 gives 0.5. The normalized position is
// position over length, 1000 / 4000 = 0.25, held to 1 past the end and 0 when the length is 0. The
// plain position is not capped: 9000 ms stays 9 s.
INSTANTIATE_TEST_SUITE_P(Table, RepushPacket,
                         ::testing::Values(PacketCase{"beat 0, bar beat 0", 0, 0, 0, 0, 0, 0},
                                           PacketCase{"beat 5, bar beat 1", 5, 1, 1000, 4000, 1.0, 0.25},
                                           PacketCase{"beat 8, bar beat 4", 8, 4, 2000, 4000, 1.75, 0.5},
                                           PacketCase{"beat 0, bar beat 3", 0, 3, 0, 4000, 0.5, 0},
                                           PacketCase{"length 0", 9, 1, 5000, 0, 2.0, 0},
                                           PacketCase{"past the end", 1, 1, 9000, 4000, 0, 1}));

TEST(RepushPacketFields, PitchTempoStateAndRoutedEq) {
  prolink::DeckState d;
  d.pitch_percent = 6;
  // The tempo is sent as stored, with the pitch not applied a second time: 127.2 stays 127.2,
  // while 6 percent becomes the factor 1.06.
  d.effective_bpm = 127.2;
  d.play_state = 3;
  d.beat_in_bar = 2;
  MixerBlock mixer;
  mixer.channels[2] = {0.9, 0.7, 0.5, 0.25};  // fader, high, mid, low
  MixerRoutingTable routing;
  // The 4 sits at index 3 of the row, while the levels of channel 3 sit at channels[2]. The two
  // count from different starts.
  routing.set_row(0, {6, 0, 0, 4, 0, 0, 0});  // player 4 on channel 3
  const prolink::Told told{prolink::DeckVerdict::Current, 0, true, 3};

  qtn::DeckPacket p = build_deck_packet(4, d, told, mixer, &routing, BarCount::FromBeatOne);
  EXPECT_DOUBLE_EQ(p.pitch, 1.06);
  EXPECT_DOUBLE_EQ(p.bpm, 127.2);
  EXPECT_EQ(p.deck, 4);
  EXPECT_EQ(p.beat, 2);
  EXPECT_EQ(p.state, 3);
  EXPECT_FLOAT_EQ(p.eq_high, 0.0f);  // no mixer seen yet
  // Only this flag changes between the two packets. Until it is set, the levels already in the
  // block are not reported.
  mixer.present = true;
  p = build_deck_packet(4, d, told, mixer, &routing, BarCount::FromBeatOne);
  EXPECT_FLOAT_EQ(p.eq_high, 0.7f);
  EXPECT_FLOAT_EQ(p.eq_mid, 0.5f);
  EXPECT_FLOAT_EQ(p.eq_low, 0.25f);
  p = build_deck_packet(5, d, told, mixer, &routing, BarCount::FromBeatOne);  // player 5 on no channel
  EXPECT_FLOAT_EQ(p.eq_high, 0.0f);
  EXPECT_FLOAT_EQ(p.eq_low, 0.0f);
}

}  // namespace
}  // namespace networking
