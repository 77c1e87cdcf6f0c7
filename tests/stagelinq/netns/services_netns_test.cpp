// The observer's own service clients against simulated players' StateMap and
// BeatInfo services in a peer namespace: what the bridge subscribes, how a
// player's values reach decks 2p-1 and 2p, and how scripted faults end.

#include <cmath>

#include "observer_fixture.h"
#include "prolink/deck_verdict.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq-sim/sl_takeover.h"

namespace {

using namespace std::chrono_literals;
using slsim::PlayerState;
using slsim::track_path;
using stagelinq_netns::ObserverNetns;

// Common base of every suite in this file; the parameterised ones add WithParamInterface to it. It
// holds no state of its own, only ways to start the clients, put up a device with a single service
// and look up a deck.
class ServicesNetns : public ObserverNetns {
 protected:
  // The real clients, with reads short enough that a stall shows in a test.
  void start_real() { start(real_clients(), true); }
  // A device at `ip` whose StateMap serves `state`; no other service is served.
  slsim::Device& statemap_device(const std::string& ip, std::uint8_t seed, std::shared_ptr<PlayerState> state,
                                 slsim::StateMapOptions options = {}) {
    auto profile = slsim::DeviceProfile::player(ip, seed);
    // The assignment replaces the profile's whole service list, so StateMap alone is announced and
    // each deck value a test sees must have come through it.
    profile.services = {{"StateMap", 0}};
    profile.handlers["StateMap"] = slsim::statemap_service(std::move(state), options);
    auto& d = device(profile);
    d.start_announcing(100ms);
    return d;
  }

  // Gives null while deck `n` does not exist, so a caller tests the pointer before reading through
  // it. The pointer leads into the map inside `st` and is good only as long as that state is held.
  // Being static, it can be called from predicates that capture nothing.
  static const prolink::DeckState* deck(const prolink::ObserverState& st, std::uint8_t n) {
    const auto it = st.decks.find(n);
    return it == st.decks.end() ? nullptr : &it->second;
  }
};

TEST_F(ServicesNetns, TheBridgeSubscribesInOrderAndPlayerTwoGetsDecksThreeAndFour) {
  start_real();
  // Player 2 owns decks 2*2-1 = 3 and 2*2 = 4, so what is set here for its own decks 1 and 2 must
  // turn up there. The values are set before the device announces itself and are therefore ready
  // when the bridge subscribes.
  auto state = std::make_shared<PlayerState>(2);
  state->set(track_path(1, "SongName"), slsim::json_text("Alpha"));
  state->set(track_path(2, "SongName"), slsim::json_text("Beta"));
  state->set(track_path(1, "CurrentBPM"), slsim::json_number(128));
  state->set(slsim::deck_path(1, "Play"), slsim::json_bool(true));
  statemap_device("169.254.0.2", 0x10, state);

  // The predicate can run before either deck exists, hence the two null checks first. It then
  // wants one value from each deck, so neither can be missing when the checks below read them.
  ASSERT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d3 = deck(st, 3);
    const auto* d4 = deck(st, 4);
    return d3 && d4 && d3->playing && d4->title == "Beta";
  }));
  const auto seen = state->connections();
  // An ASSERT, because the lines below index seen[0]. A count of one also shows that the bridge
  // did not connect a second time to get its values.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].announced);
  EXPECT_NE(seen[0].announced_port, 0u);
  EXPECT_EQ(seen[0].bad_subscriptions, 0u);
  // The whole list is compared, so a missing or an added path fails as well as a wrong one.
  // Whoever changes what the bridge subscribes has to change the simulator's expected list with
  // it.
  EXPECT_EQ(seen[0].subscriptions, slsim::expected_subscriptions());
  {
    // The braces let go of the state before the waits that follow, which need the bridge to go on
    // updating it.
    auto st = observer->state()->read();
    const auto* d3 = deck(*st, 3);
    EXPECT_EQ(d3->title, "Alpha");
    EXPECT_EQ(d3->bpm, 128.0);
    EXPECT_EQ(d3->name, "sc5000m");
    EXPECT_EQ(d3->ip, "169.254.0.2");
    // The map holds the player's first deck, not its player number: player 2 is stored as 3.
    EXPECT_EQ(st->player_by_ip.at("169.254.0.2"), 3u);
    // A deck 1 here would mean that the device's own deck number had been used without the
    // player's offset.
    EXPECT_FALSE(st->decks.contains(1));
  }
  // Connections are reported once per deck, so one player makes two entries, lower deck first.
  ASSERT_TRUE(wait_count(rec.connected, 2));
  EXPECT_EQ(rec.connected, (std::vector<std::string>{"169.254.0.2 3 sc5000m", "169.254.0.2 4 sc5000m"}));

  // A value set while the device runs reaches the deck.
  state->set(track_path(2, "ArtistName"), slsim::json_text("Somebody"));
  EXPECT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d4 = deck(st, 4);
    return d4 && d4->artist == "Somebody";
  }));
  // Another track by the same artist loaded over it, without "SongLoaded
  // false": the device sends only the title, and the artist stays.
  state->set(track_path(2, "SongName"), slsim::json_text("Gamma"));
  EXPECT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d4 = deck(st, 4);
    return d4 && d4->title == "Gamma" && d4->artist == "Somebody";
  }));
}

// Scripts that the bridge reads past: the values still reach the right decks.
struct Script {
  // Becomes the last part of the test's name through the generator lambda, so it must be unique
  // within its suite and hold no spaces or dashes.
  const char* name;
  slsim::StateMapOptions options;
  std::size_t unreadable;  // lines the bridge writes for frames it cannot parse
};

class StateMapScripts : public ServicesNetns, public ::testing::WithParamInterface<Script> {};

TEST_P(StateMapScripts, DeckValuesReachDecksOneAndTwoOfPlayerOne) {
  start_real();
  auto state = std::make_shared<PlayerState>(1);
  state->set(track_path(2, "SongName"), slsim::json_text("Second"));
  state->set(track_path(1, "SongName"), slsim::json_text("First"));
  // The player gives the length in seconds and the deck keeps milliseconds: 215.5 * 1000 = 215500,
  // the value awaited below. The half second shows that the fraction survives.
  state->set(track_path(2, "TrackLength"), slsim::json_number(215.5));
  // A deck number the device does not have names no deck.
  state->set(track_path(3, "SongName"), slsim::json_text("Third"));
  // Both 10 and 12 begin with the digit of a real deck. A reader that stopped after one digit
  // would write these titles over deck 1, and "First" would be lost.
  state->set(track_path(10, "SongName"), slsim::json_text("Ghost 10"));
  state->set(track_path(12, "SongName"), slsim::json_text("Ghost 12"));
  statemap_device("169.254.0.2", 0x20, state, GetParam().options);
  ASSERT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d1 = deck(st, 1);
    const auto* d2 = deck(st, 2);
    return d1 && d2 && d1->title == "First" && d2->track_length_ms == 215500;
  }));
  {
    auto st = observer->state()->read();
    EXPECT_EQ(deck(*st, 2)->title, "Second");
    // Exactly two decks: numbers 3, 10 and 12 must not have created one, not even an empty one.
    EXPECT_EQ(st->decks.size(), 2u);
  }
  // The exact count fails in both directions: when a frame that can be read is refused, and when
  // the log writes a line for every bad frame instead of holding back.
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ StateMap: failed to parse frame"),
            GetParam().unreadable);
  EXPECT_TRUE(state->connections().at(0).subscribed_in_order());
}

// How the last script comes to 20: one subscription, 30 acknowledgements and 5 garbage frames make
// 36 frames. The first 20 give 19 lines, as the subscription gives none, and the other 16 add a
// single line, so 19 + 1 = 20.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StateMapScripts,
    ::testing::Values(Script{"PlayerNumberFirst", {}, 0},
                      Script{"ValuesBeforePlayerNumber", {.values_before_player = true}, 0},
                      // The player's own subscription (no error), 30 acknowledgements
                      // and 5 frames that are no value message: a line for each of
                      // the first 20 frames but the subscription, then one a period
                      Script{
                          "AcknowledgementsAndGarbage", {.acknowledge = true, .garbage_frames = true}, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A StateMap that breaks ends the device's connection: its decks go, reported as gone.
struct Break {
  const char* name;
  slsim::StateMapOptions options;
  // Only the part after "StageLinQ StateMap read error: "; the test puts that prefix in front
  // before it waits for the line.
  const char* error;
};

class StateMapBreaks : public ServicesNetns, public ::testing::WithParamInterface<Break> {};

TEST_P(StateMapBreaks, EndTheConnectionAndRemoveTheDecks) {
  start_real();
  // Player 2, so the decks that go are 3 and 4. Devices from playing_player() are reported as
  // JP11, those from statemap_device() as sc5000m.
  auto player = slsim::playing_player("169.254.0.2", 2, GetParam().options);
  auto& d = device(player.profile);
  d.start_announcing(100ms);
  // The three waits follow the fault through the bridge: the read fails, the end of StateMap
  // closes the device's connection, and then each of the two decks is reported gone. A failing
  // wait tells how far it came.
  ASSERT_TRUE(rec.wait_line(std::string("StageLinQ StateMap read error: ") + GetParam().error));
  ASSERT_TRUE(rec.wait_line("StageLinQ StateMap ended, closing device connection"));
  ASSERT_TRUE(wait_count(rec.disconnected, 2));
  {
    // The recorder is filled while the observer runs, so its list is read under its mutex.
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.disconnected[0], "169.254.0.2 3 JP11");
    EXPECT_EQ(rec.disconnected[1], "169.254.0.2 4 JP11");
  }
  // All 25 values went out before the fault, so the break hits a connection that was already
  // delivering and not one that never got going.
  EXPECT_EQ(player.state->connections().at(0).values_sent, 25u) << "the whole script came first";
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, StateMapBreaks,
    ::testing::Values(
        Break{"OverLongLength", {.over_long_length = true}, "frame too large: 1000001 bytes"},
        Break{"StallMidFrame", {.stall_mid_frame = true}, "read frame payload: stalled mid-message"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesNetns, BeatInfoFillsTwoDecksFromFourEntriesAndIgnoresWhatItCannotRead) {
  start_real();
  auto player = slsim::playing_player("169.254.0.2", 1);
  // Deck 1 gets a rate of its own and deck 2 is left alone, so the two positions expected below
  // show which rate each was worked out with.
  player.state->set(track_path(1, "SampleRate"), slsim::json_number(48000));
  player.state->set(track_path(1, "CurrentBPM"), slsim::json_number(0));  // BeatInfo alone sets the tempo
  player.state->set(track_path(2, "CurrentBPM"), slsim::json_number(0));
  const slsim::BeatDeck entries[] = {
      {.beat = 10.7, .bpm = 126, .samples = 96000},
      {.beat = 22, .bpm = 127, .samples = 48000},
      {.beat = 99, .bpm = 99, .samples = 999999},  // a third and a fourth deck of a
      {.beat = 55, .bpm = 55, .samples = 555555},  // four-deck unit map to no deck
  };
  // The index is the entry's place in the frame: entry 0 is for deck 1 and entry 1 for deck 2.
  for (std::size_t i = 0; i < 4; ++i) player.beats->set(i, entries[i]);
  device(player.profile).start_announcing(100ms);

  // Serves as the predicate to wait for and again as the check after each fault. Beat 10.7 counts
  // as 10, and both bar positions fit beat % 4 + 1: 10 % 4 + 1 = 3 and 22 % 4 + 1 = 3. Positions
  // are samples over rate: 96000 / 48000 is 2000 ms on deck 1, and 48000 / 44100 is about 1088.4
  // ms on deck 2.
  const auto as_set = [](const prolink::ObserverState& st) {
    const auto* d1 = deck(st, 1);
    const auto* d2 = deck(st, 2);
    return d1 && d2 && d1->sample_rate == 48000 && d1->beat_number == 10 && d1->beat_in_bar == 3 &&
           d1->effective_bpm == 126 && std::abs(d1->playhead.position_ms - 2000.0) < 1e-6 &&
           d2->beat_number == 22 && d2->beat_in_bar == 3 && d2->effective_bpm == 127 &&
           std::abs(d2->playhead.position_ms - 48000.0 / 44100.0 * 1000.0) < 1e-6;
  };
  ASSERT_TRUE(wait_state(as_set));
  ASSERT_TRUE(player.beats->connections().at(0).announced);
  ASSERT_TRUE(player.beats->connections().at(0).started);

  for (const auto faults :
       {slsim::BeatState::Faults{.non_finite = true}, slsim::BeatState::Faults{.short_frames = true}}) {
    // Taken before the faults are set, so each pass waits for 12 faulty frames of its own. If the
    // first pass ended at 14, the second would wait for 26.
    const auto before = player.beats->connections().at(0).fault_frames;
    player.beats->set_faults(faults);
    ASSERT_TRUE(player.beats->wait_until([&](const auto& c) { return c.at(0).fault_frames >= before + 12; }));
    // A single read and no wait: the right values were there before the faults, and the question
    // is whether the bad frames have changed them.
    EXPECT_TRUE(as_set(*observer->state()->read()))
        << (faults.non_finite ? "non-finite" : "short") << " frames";
  }
  // The stream goes on being read after them.
  player.beats->set_faults({});
  // Deck 1 still has its rate of 48000 from StateMap, so 48000 samples are exactly 1000 ms.
  player.beats->set(0, {.beat = 33, .bpm = 125, .samples = 48000});
  EXPECT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d1 = deck(st, 1);
    return d1 && d1->beat_number == 33 && d1->effective_bpm == 125 &&
           std::abs(d1->playhead.position_ms - 1000.0) < 1e-6;
  }));
}

TEST_F(ServicesNetns, ASecondDeviceWithTheSameNumberKeepsItsDecksWhenTheFirstLeaves) {
  start_real();
  auto first = slsim::playing_player("169.254.0.2", 1);
  auto& a = device(first.profile);
  a.start_announcing(100ms);
  // The first device must hold both decks before the second appears; otherwise it would be open
  // which of them takes over from the other.
  ASSERT_TRUE(wait_count(rec.connected, 2));
  auto second = slsim::playing_player("169.254.0.3", 1);
  // A title that only the second device has, so that the predicate below sees its values on deck 1
  // and not just its address.
  second.state->set(track_path(1, "SongName"), slsim::json_text("Taken over"));
  device(second.profile).start_announcing(100ms);
  ASSERT_TRUE(rec.wait_line("StageLinQ ERROR: Player 1 (decks 1,2) already assigned to another device!"));
  // Used before and after the first device leaves, so the same deck contents are asked for both
  // times.
  const auto held_by_second = [](const prolink::ObserverState& st) {
    const auto* d1 = deck(st, 1);
    const auto* d2 = deck(st, 2);
    return d1 && d2 && d1->ip == "169.254.0.3" && d2->ip == "169.254.0.3" && d1->title == "Taken over";
  };
  ASSERT_TRUE(wait_state(held_by_second));

  // Announcing stops first, so that no later announcement brings the device back once it has said
  // it is leaving and closed its connections.
  a.stop_announcing();
  a.send_exit();
  a.close_connections();
  // Both ends have to be through with the first device, its StateMap connection ended and the
  // bridge's loss of the directory logged. Only then does an empty list of disconnects mean
  // anything.
  ASSERT_TRUE(first.state->wait_until([](const auto& c) { return c.at(0).ended; }));
  ASSERT_TRUE(rec.wait_line("StageLinQ directory connection lost"));
  // The second device's stream still moves its decks.
  const auto beat = observer->state()->read()->decks.at(1).beat_number;
  // Asking for more than beat + 1 takes at least two beats of progress: from beat 40 the deck must
  // reach 42. One update that was already on its way does not pass for a live stream.
  ASSERT_TRUE(wait_state([&](const prolink::ObserverState& st) {
    return held_by_second(st) && st.decks.at(1).beat_number > beat + 1;
  }));
  std::lock_guard lock(rec.mutex);
  // front() on an empty list is no danger here: GoogleTest evaluates the streamed message only
  // when the check fails, and then the list has an entry.
  EXPECT_TRUE(rec.disconnected.empty()) << rec.disconnected.front();
}

TEST_F(ServicesNetns, AfterATakeoverThenLeaveTheHolderGetsItsDecksBack) {
  start_real();
  slsim::TakeoverThenLeave scene(sockets, "169.254.0.2", "169.254.0.3", 1, 100ms);
  // Builds a predicate for wait_state. The inner lambda captures by value because it is called
  // after held_by has returned and its parameters are gone.
  const auto held_by = [](std::string ip, std::string title, std::string artist) {
    return [=](const prolink::ObserverState& st) {
      const auto* d1 = deck(st, 1);
      const auto* d2 = deck(st, 2);
      return d1 && d2 && d1->ip == ip && d2->ip == ip && d1->title == title && d1->artist == artist &&
             d1->playing && d2->playing;
    };
  };
  // Kept in a variable because the same condition has to hold again after the taker leaves:
  // address, title, artist and play state, not the address alone.
  const auto holder = held_by("169.254.0.2", slsim::playing_title(1, 1), "Simulated Artist");
  scene.start();
  ASSERT_TRUE(wait_state(holder));
  scene.take_over();
  ASSERT_TRUE(wait_state(held_by("169.254.0.3", slsim::taker_title(1, 1), slsim::kTakerArtist)));
  // Comparing whole maps proves that the displaced address is gone, which looking up the new one
  // would not. The comparator std::less<> belongs to the map's type and must be spelled the same
  // for the comparison to compile.
  EXPECT_EQ(observer->state()->read()->player_by_ip,
            (std::map<std::string, std::uint8_t, std::less<>>{{"169.254.0.3", 1}}))
      << "the displaced device maps to no deck";

  scene.leave();
  // Nothing restarts the first device in between; its decks have to come back from the connection
  // it still has.
  ASSERT_TRUE(wait_state(holder));
  // The holder's own stream moves its decks again.
  const auto beat = observer->state()->read()->decks.at(1).beat_number;
  ASSERT_TRUE(wait_state(
      [&](const prolink::ObserverState& st) { return holder(st) && st.decks.at(1).beat_number > beat + 1; }));
  EXPECT_EQ(observer->state()->read()->player_by_ip,
            (std::map<std::string, std::uint8_t, std::less<>>{{"169.254.0.2", 1}}));
  std::lock_guard lock(rec.mutex);
  // The full order of events, "+" for a deck connected and "-" for one gone. The takeover adds the
  // new holder's decks without a "-" for the old one's. When the taker leaves, both its decks go
  // before the first holder's are added again.
  EXPECT_EQ(rec.device_events, (std::vector<std::string>{"+169.254.0.2 1", "+169.254.0.2 2", "+169.254.0.3 1",
                                                         "+169.254.0.3 2", "-169.254.0.3 1", "-169.254.0.3 2",
                                                         "+169.254.0.2 1", "+169.254.0.2 2"}));
}

TEST_F(ServicesNetns, ThreePlayingDevicesGiveSixPlayingDecks) {
  start_real();
  std::vector<slsim::PlayingPlayer> players;
  for (std::uint8_t p = 1; p <= 3; ++p) {
    // Player p lives at 169.254.0.(p+1), the rule by which the predicate below works out each
    // deck's address.
    players.push_back(slsim::playing_player("169.254.0." + std::to_string(p + 1), p));
    device(players.back().profile).start_announcing(100ms);
  }
  ASSERT_TRUE(wait_state(
      [](const prolink::ObserverState& st) {
        // Tested first, so that a seventh deck fails too and not only a missing one.
        if (st.decks.size() != 6) return false;
        for (std::uint8_t n = 1; n <= 6; ++n) {
          const auto* d = deck(st, n);
          // Turns the deck number back into a player and its own deck. For n = 5, (5+1)/2 = 3 and
          // 2 - 5%2 = 1; for n = 6, 7/2 = 3 in whole numbers and 2 - 0 = 2. So decks 5 and 6 are
          // player 3's first and second.
          const auto p = static_cast<std::uint8_t>((n + 1) / 2);
          if (!d || !d->playing || d->title != slsim::playing_title(p, 2 - n % 2) ||
              d->ip != "169.254.0." + std::to_string(p + 1) || d->effective_bpm != slsim::kPlayingBpm ||
              d->playhead.position_ms <= 0)
            return false;
        }
        return true;
      },
      15s));
  EXPECT_EQ(observer->state()->read()->player_by_ip.size(), 3u);
}

// Every FileTransfer client hears every device's requests. Two players hold
// one path, each with a file of its own there: each deck gets its own
// player's file, and no client tries a deck of the other device.
TEST_F(ServicesNetns, TwoPlayersHoldingOnePathEachGetTheirOwnFile) {
  auto t = fast();
  t.statemap_read = 300ms;
  t.beatinfo_read = 300ms;
  t.ft_sources_read = 300ms;
  t.ft_request_wait = 50ms;
  start(t, true);
  const std::string location = "net://5e1f0c2a-sim/SD/Engine Library/Music/same.mp3";
  // Different sizes tell the two files apart, since the recorder notes audio as "deck:size". A
  // deck that got the other player's file would show the wrong number.
  const std::size_t sizes[] = {48'945, 96'093};
  std::vector<std::shared_ptr<slsim::FtRecord>> transfers;
  for (std::uint8_t p = 1; p <= 2; ++p) {
    auto state = std::make_shared<PlayerState>(p);
    state->set(track_path(1, "SongName"), slsim::json_text("Player " + std::to_string(p) + " track"));
    state->set(track_path(1, "TrackNetworkPath"), slsim::json_text(location));
    auto tree = std::make_shared<slsim::VirtualTree>();
    tree->put("/SD/Engine Library/Music/same.mp3", slsim::Bytes(sizes[p - 1], p));
    slsim::FileTransferOptions files;
    // The record is shared with the service, so the test can look up later what this device was
    // asked for. The options are made anew in each pass, which gives each device a record of its
    // own.
    transfers.push_back(files.record);
    auto profile = slsim::DeviceProfile::player("169.254.0." + std::to_string(1 + p), 0x10 * p);
    profile.services = {{"StateMap", 0}, {"FileTransfer", 0}};
    profile.handlers["StateMap"] = slsim::statemap_service(std::move(state));
    profile.handlers["FileTransfer"] = slsim::filetransfer_service(std::move(tree), files);
    device(profile).start_announcing(100ms);
    // The first player's client hears every request from here on.
    ASSERT_TRUE(wait_count(rec.audio, p, 15s));
  }
  std::vector<std::string> audio;
  {
    std::lock_guard lock(rec.mutex);
    // Copied under the lock, so that sorting and comparing need neither the lock nor the
    // recorder's own list.
    audio = rec.audio;
  }
  std::sort(audio.begin(), audio.end());
  // Each player has a track on its own deck 1 only, which is deck 1 for player 1 and deck 3 for
  // player 2.
  EXPECT_EQ(audio, (std::vector<std::string>{"1:48945", "3:96093"}));
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ FT: could not download audio for deck"), 0u);
  for (const auto& r : transfers) {
    const auto paths = r->transfer_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/SD/Engine Library/Music/same.mp3"), 1)
        << "each device is asked once, for its own deck";
  }
}

// Real players announce more services than the three the bridge uses. One
// that announced six and then leaves is reported gone every time.
TEST_F(ServicesNetns, ASixServicePlayerThatLeavesIsReportedGoneEveryTime) {
  start_real();
  constexpr std::size_t kRuns = 20;
  std::size_t reported = 0;
  for (std::size_t run = 0; run < kRuns; ++run) {
    auto player = slsim::playing_player("169.254.0.2", 1);
    slsim::add_other_services(player.profile);
    ASSERT_EQ(player.profile.services.size(), 6u);
    auto& d = device(player.profile);
    d.start_announcing(100ms);
    // The recorder is never emptied, so the expected totals grow with the runs: 2 after the first,
    // 40 after the twentieth.
    ASSERT_TRUE(wait_count(rec.connected, 2 * (run + 1))) << "run " << run;
    // Two timestamps show that the connection is past its opening and into its steady exchange, so
    // each run leaves in the same phase.
    ASSERT_TRUE(d.wait_until([](const auto& c) { return c.timestamps >= 2; })) << "run " << run;
    d.leave();
    // Counted and not asserted, so a missing report does not stop the loop and the total at the
    // end tells how many runs were reported.
    if (wait_count(rec.disconnected, 2 * (run + 1), 5s)) ++reported;
    ASSERT_TRUE(wait_state([](const prolink::ObserverState& st) { return st.decks.empty(); }))
        << "run " << run;
    // The next run puts a new device at the same address, so the old one has to go first. `d`
    // refers to a device in this list and must not be used after this.
    devices.clear();
  }
  EXPECT_EQ(reported, kRuns);
  std::lock_guard lock(rec.mutex);
  // Looks for reports too many, which the waits above would let through.
  EXPECT_EQ(rec.disconnected.size(), 2 * kRuns);
}

// However a player opens its directory, and however many services it
// announces, its decks come within half a second of the directory's accept:
// the bridge asks at once and takes what the device announced in one go.
// Nothing of it is said to be an error, its own subscription on our StateMap
// connection included.
struct Opening {
  const char* name;
  // The simulator's enum of the same name; inside this namespace plain `Opening` means the struct.
  slsim::Opening opening;
  std::size_t services;
};

class Openings : public ServicesNetns, public ::testing::WithParamInterface<Opening> {};

TEST_P(Openings, ThePlayersDecksComeWithinHalfASecondOfTheAccept) {
  start_real();
  const auto& o = GetParam();
  auto player = slsim::playing_player("169.254.0.2", 1);
  player.profile.opening = o.opening;
  if (o.services == 3) slsim::three_services(player.profile);
  if (o.services == 5) slsim::five_services(player.profile);
  if (o.services == 6) slsim::add_other_services(player.profile);
  // Catches a row whose count none of the three branches above sets up, such as 4.
  ASSERT_EQ(player.profile.services.size(), o.services);
  auto& d = device(player.profile);
  d.start_announcing(100ms);
  ASSERT_TRUE(wait_count(rec.connected, 2));
  const auto told = std::chrono::steady_clock::now();
  // Optional, because it has no value until the directory has accepted a connection; the ASSERT
  // comes before it is dereferenced.
  const auto accepted = d.counts().accepted_at;
  ASSERT_TRUE(accepted);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(told - *accepted);
  std::printf("[ figure ] %s: decks %lld ms after the accept\n", o.name, static_cast<long long>(ms.count()));
  EXPECT_LE(ms, test_support::patient(500ms));
  // One accept, so the time measured is that of a first attempt and not of a retry.
  EXPECT_EQ(d.counts().connections, 1u);
  // Waits until StateMap values have flowed. Before that, the log could not yet hold the parse
  // errors whose absence is checked below.
  ASSERT_TRUE(player.state->wait_until([](const auto& c) { return !c.empty() && c[0].values_sent > 0; }));
  EXPECT_TRUE(rec.wait_line("StageLinQ: discovered " + std::to_string(o.services) + " services"));
  for (const char* bad :
       {"StageLinQ StateMap: failed to parse", "StageLinQ directory: ", "StageLinQ initial"})
    EXPECT_EQ(rec.count_starting(rec.lines, bad), 0u) << bad;
}

INSTANTIATE_TEST_SUITE_P(Directory, Openings,
                         ::testing::Values(Opening{"AnswersWhenAsked", slsim::Opening::AnswersWhenAsked, 6},
                                           Opening{"GreetsFirst", slsim::Opening::GreetsFirst, 6},
                                           Opening{"SendsItsServicesUnasked", slsim::Opening::Unasked, 6},
                                           Opening{"ThreeServices", slsim::Opening::AnswersWhenAsked, 3},
                                           Opening{"FiveServices", slsim::Opening::AnswersWhenAsked, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A deck played backwards: between BeatInfo frames its playhead runs back
// with the player's, never forward.
TEST_F(ServicesNetns, ADeckPlayedBackwardsIsToldWhereItsPlayerIs) {
  using Clock = std::chrono::steady_clock;
  start_real();
  auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::BeatDeck back;
  back.beat = 200;
  back.total_beats = 496;
  // A negative tempo is what makes the simulated deck run backwards.
  back.bpm = -slsim::kPlayingBpm;
  // 44100 * 100 samples are 100 s into the track, which leaves the playhead room to run back
  // during the warm-up and the two seconds of readings.
  back.samples = 44100.0 * 100;
  back.playing = true;
  player.beats->set(0, back);
  auto& d = device(player.profile);
  d.start_announcing(100ms);
  ASSERT_TRUE(wait_count(rec.connected, 2));
  // Long enough for the bridge to have learnt the player's clock.
  ASSERT_TRUE(
      player.beats->wait_until([](const auto& c) { return !c.empty() && c[0].frames_sent > 300; }, 30s));
  const auto truth_ms = [&] { return player.beats->now()[0].samples / 44100.0 * 1000.0; };
  const double tolerance = std::chrono::duration<double, std::milli>(test_support::patient(50ms)).count();
  double worst = 0;
  std::size_t off = 0, samples = 0;
  for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(3ms)) {
    // Each reading is set between two looks at the player. With `before` at 90000 and `after` at
    // 89990, a told 89995 is no miss, 90060 misses by 60 ms and 89970 by 20 ms. Time spent on
    // reading therefore does not count as an error.
    const double before = truth_ms();
    double told = 0;
    {
      const auto st = observer->state()->read();
      const auto* deck1 = deck(*st, 1);
      ASSERT_NE(deck1, nullptr);
      // Asks for the position at this moment, worked out from the deck's last state, and not for
      // the position last received.
      told = prolink::tell(*deck1, st->devices, st->pause, Clock::now(), prolink::kDeckLimits).position_ms;
    }
    const double after = truth_ms();
    ++samples;
    // The player's playhead ran from `before` down to `after` meanwhile.
    const double miss = told > before ? told - before : told < after ? after - told : 0;
    worst = std::max(worst, miss);
    // `off` goes up only for a miss beyond the tolerance, and just the first five are printed. One
    // is enough to fail the test, and hundreds would bury the log.
    if (miss > tolerance && ++off <= 5)
      ADD_FAILURE() << "told " << told << " ms while its player went from " << before << " to " << after;
  }
  std::printf("[ figure ] a deck played backwards: %zu readings, worst %.1f ms off\n", samples, worst);
  // Two seconds at 3 ms a step allow some 660 readings at best. Far fewer would make the result
  // worth little, however good it looks.
  EXPECT_GT(samples, 100u);
}

// The device leaves at each phase of its connection. Before it has decks the
// connection still ends at once; once it has them, they are reported gone.
struct Leave {
  const char* name;
  slsim::Fault fault;  // a fault that leaves by itself, or None: the test leaves
  // The log line to wait for, matched with wait_line() in both branches of the test.
  const char* ends_with;
  // Read only when `fault` is None; a device that leaves by itself returns before this is looked
  // at.
  bool during_transfer = false;
};

class Leaves : public ServicesNetns, public ::testing::WithParamInterface<Leave> {};

TEST_P(Leaves, TheConnectionEndsAndItsDecksAreReportedGone) {
  start_real();
  const auto& leave = GetParam();
  auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::add_other_services(player.profile);
  player.profile.fault = leave.fault;
  auto tree = std::make_shared<slsim::VirtualTree>();
  slsim::FileTransferOptions files;
  const std::string file = "/SD/Engine Library/Music/player-1-deck-1.mp3";
  tree->put(file, slsim::Bytes(64 * 1024, 0x5A));
  // The stall keeps the transfer open for as long as the test needs, so the device is sure to
  // leave in the middle of it.
  files.faults[file] = slsim::FtFault::Stall;  // the first chunk, then nothing
  auto record = files.record;
  player.profile.handlers["FileTransfer"] = slsim::filetransfer_service(tree, files);
  auto& d = device(player.profile);
  d.start_announcing(100ms);

  // These faults strike before there are decks, so no deck may ever be reported connected, and
  // there is no disconnect to wait for.
  if (leave.fault != slsim::Fault::None) {
    ASSERT_TRUE(rec.wait_line(leave.ends_with, 1, 5s));
    d.stop_announcing();
    EXPECT_TRUE(observer->state()->read()->decks.empty());
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.connected.empty());
    return;
  }
  ASSERT_TRUE(wait_count(rec.connected, 2));
  if (leave.during_transfer) {
    // A request for chunks shows that the transfer has really begun; asking for sources or an id
    // alone would be too early.
    ASSERT_TRUE(record->wait_until(
        [](const auto& rs) {
          return std::any_of(rs.begin(), rs.end(), [](const slsim::FtRequest& r) {
            return r.kind == slsim::FtRequest::Kind::Chunks;
          });
        },
        8s));
  } else {
    ASSERT_TRUE(d.wait_until([](const auto& c) { return c.timestamps >= 2; }));
  }
  d.leave();
  ASSERT_TRUE(wait_count(rec.disconnected, 2, 5s));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.disconnected, (std::vector<std::string>{"169.254.0.2 1 JP11", "169.254.0.2 2 JP11"}));
  }
  EXPECT_TRUE(observer->state()->read()->decks.empty());
  EXPECT_TRUE(rec.wait_line(leave.ends_with, 1, 1s));
}

INSTANTIATE_TEST_SUITE_P(Phases, Leaves,
                         ::testing::Values(Leave{"InTheGreeting", slsim::Fault::LeaveInGreeting,
                                                 "StageLinQ: device closed connection (got 10 bytes)"},
                                           Leave{"InTheDirectoryPhase", slsim::Fault::LeaveInDirectory,
                                                 "StageLinQ directory connection lost"},
                                           Leave{"InTheKeepAlive", slsim::Fault::None,
                                                 "StageLinQ directory connection lost"},
                                           Leave{"DuringAFileTransfer", slsim::Fault::None,
                                                 "StageLinQ directory connection lost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
