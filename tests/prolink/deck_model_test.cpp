#include "prolink/deck_model.h"

#include <gtest/gtest.h>

#include <chrono>

#include "prolink/deck_verdict.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;

const rt::Instant kT0 = rt::Instant{} + 1h;

TEST(DeckModel, NewStateIsEmpty) {
  ObserverState s;
  EXPECT_TRUE(s.decks.empty());
  EXPECT_TRUE(s.player_by_ip.empty());
  EXPECT_TRUE(s.waveform_buffers.empty() && s.beatgrid_buffers.empty() && s.preview_buffers.empty() &&
              s.cue_buffers.empty());
  EXPECT_FALSE(s.mixer_present);
  for (const auto& r : s.mixers) EXPECT_EQ(r, MixerRecord{});
}

TEST(DeckModel, DeckCreatesDefaultsOnceAndKeepsThem) {
  ObserverState s;
  DeckState& d = s.deck(4);
  DeckState want;
  want.player = 4;
  EXPECT_EQ(d, want);
  d.title = "x";
  EXPECT_EQ(&s.deck(4), &d);
  EXPECT_EQ(s.deck(4).title, "x");
  EXPECT_EQ(s.decks.size(), 1u);
}

TEST(DeckModel, PidForIp) {
  ObserverState s;
  EXPECT_EQ(s.pid_for_ip("10.0.0.1"), 0);
  s.map_ip("10.0.0.1", 3);
  EXPECT_EQ(s.pid_for_ip("10.0.0.1"), 3);
  EXPECT_EQ(s.pid_for_ip("10.0.0.2"), 0);
  s.map_ip("10.0.0.1", 5);
  EXPECT_EQ(s.pid_for_ip("10.0.0.1"), 5);
  EXPECT_EQ(s.player_by_ip.size(), 1u);
}

TEST(DeckModel, GetDeckCopiesAreIndependent) {
  ObserverState s;
  EXPECT_FALSE(get_deck(s, 1));
  s.deck(1).title = "a";
  auto copy = get_deck(s, 1);
  ASSERT_TRUE(copy);
  copy->title = "b";
  EXPECT_EQ(s.deck(1).title, "a");
}

struct ExtrapolationCase {
  const char* what;
  bool playing;
  bool has_timestamp;
  double position;
  bool motion;
  double bpm, effective;
  std::chrono::milliseconds later;
  double want;
};

class Extrapolation : public testing::TestWithParam<ExtrapolationCase> {};

TEST_P(Extrapolation, Table) {
  const auto& c = GetParam();
  ObserverState s;
  DeckState& d = s.deck(2);
  d.ip = "169.254.0.2";
  d.playing = c.playing;
  d.motion_flag = c.motion;
  d.bpm = c.bpm;
  d.effective_bpm = c.effective;
  // The record joins the status values in force when it is measured.
  if (c.has_timestamp) note_position(s, d, c.position, kT0, kT0);
  const auto now = kT0 + c.later;
  EXPECT_DOUBLE_EQ(tell(d, s.devices, s.pause, now, kDeckLimits).position_ms, c.want) << c.what;
  std::vector<DeckState> out;
  DeviceTable devices;
  copy_all_decks(s, out, devices);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(tell(out[0], devices, s.pause, now, kDeckLimits).position_ms, c.want)
      << c.what << ", a copy";
  EXPECT_DOUBLE_EQ(s.deck(2).playhead.position_ms, c.has_timestamp ? c.position : 0) << "record untouched";
}

INSTANTIATE_TEST_SUITE_P(
    DeckModel, Extrapolation,
    testing::Values(ExtrapolationCase{"HalfSecondAtRatio105", true, true, 10000, false, 120, 126, 500ms,
                                      10525},
                    ExtrapolationCase{"CappedAt4000ms", true, true, 10000, false, 120, 126, 4s, 14200},
                    // Past the cap nothing measures the playhead any more: the deck is one
                    // without a position source.
                    ExtrapolationCase{"LapsedAfter10s", true, true, 10000, false, 120, 126, 10s, 0},
                    ExtrapolationCase{"BpmZeroRatioOne", true, true, 10000, false, 0, 126, 300ms, 10300},
                    ExtrapolationCase{"NotPlaying", false, true, 10000, false, 120, 126, 500ms, 10000},
                    ExtrapolationCase{"NothingMeasured", true, false, 10000, false, 120, 126, 500ms, 0},
                    ExtrapolationCase{"AMeasuredZeroRunsOn", true, true, 0, false, 120, 126, 500ms, 525},
                    ExtrapolationCase{"MotionFlag", true, true, 10000, true, 120, 126, 500ms, 10000},
                    ExtrapolationCase{"MeasuredAfterNow", true, true, 10000, false, 120, 120, -50ms, 10000},
                    ExtrapolationCase{"ExactlyAtCap", true, true, 5000, false, 100, 100, 4000ms, 9000}),
    [](const auto& info) { return std::string(info.param.what); });

// A player whose status reports stop is reported playing only as long as the
// extrapolation covers the gap: a short cable pull stays invisible, a longer
// silence reads as not playing, in play state 0, at the playhead where the
// extrapolation stopped. A deck without status reports plays on, at
// position 0 once its positions stopped, and decks that were not playing
// read as before. Time the bridge itself was paused is nobody's
// silence.
struct UnheardCase {
  const char* what;
  bool playing;
  std::uint8_t play_state;
  std::optional<std::chrono::milliseconds> silent;     // since the last status; none: never had one
  bool positions = true;                               // the playhead was last measured with the last status
  std::optional<std::chrono::milliseconds> listening;  // since the bridge's own pause ended
  bool want_playing;
  std::uint8_t want_state;
  double want_position;
};

class Unheard : public testing::TestWithParam<UnheardCase> {};

TEST_P(Unheard, Table) {
  const auto& c = GetParam();
  ObserverState s;
  DeckState& d = s.deck(2);
  d.playing = c.playing;
  d.play_state = c.play_state;
  d.bpm = d.effective_bpm = 120;
  const auto now = kT0 + c.silent.value_or(10s);
  d.ip = "169.254.0.2";
  if (c.positions) note_position(s, d, 10000, kT0, kT0);  // its device sends positions
  if (c.silent) d.status.heard(kT0);
  if (c.listening) s.pause.note_end(now - *c.listening);
  std::vector<DeckState> out;
  DeviceTable devices;
  copy_all_decks(s, out, devices);
  ASSERT_EQ(out.size(), 1u);
  for (const DeckState& copy : {*get_deck(s, 2), get_all_decks(s).at(2), out[0]}) {
    const Told told = tell(copy, s.devices, s.pause, now, kDeckLimits);
    EXPECT_EQ(told.playing, c.want_playing) << c.what;
    EXPECT_EQ(told.play_state, c.want_state) << c.what;
    EXPECT_DOUBLE_EQ(told.position_ms, c.want_position) << c.what;
  }
  EXPECT_EQ(s.deck(2).playing, c.playing) << "stored deck untouched";
  EXPECT_EQ(s.deck(2).play_state, c.play_state) << "stored deck untouched";
}

INSTANTIATE_TEST_SUITE_P(
    DeckModel, Unheard,
    testing::Values(
        UnheardCase{"CablePullOf3s", true, 3, 3000ms, true, {}, true, 3, 13000},
        UnheardCase{"SilentExactlyAsLongAsTheCap", true, 3, 4000ms, true, {}, true, 3, 14000},
        UnheardCase{"SilentLongerThanTheCap", true, 3, 4001ms, true, {}, false, 0, 14000},
        UnheardCase{"LoopingSilentLongerThanTheCap", true, 4, 9s, true, {}, false, 0, 14000},
        UnheardCase{"PausedAndSilent", false, 5, 9s, true, {}, false, 5, 10000},
        // Without status reports (StageLinQ: StateMap is silent while nothing changes) a
        // deck is not unheard; positions that stopped leave it without a position source.
        UnheardCase{"NoStatusPositionsStoppedLongAgo", true, 122, std::nullopt, true, {}, true, 122, 0},
        UnheardCase{"NoStatusNoPositions", true, 122, std::nullopt, false, {}, true, 122, 0},
        UnheardCase{"SilentMostlyWhileTheBridgeWasPaused", true, 3, 9s, true, 1s, true, 3, 14000},
        UnheardCase{"SilentBeyondTheCapSinceThePause", true, 3, 9s, true, 4001ms, false, 0, 14000}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(DeckModel, CopyAllDecksFollowsDeckSetAndReusesElements) {
  ObserverState s;
  s.deck(3).title = "A title well beyond the small-string buffer";
  s.deck(1).name = "XDJ-1000";
  std::vector<DeckState> out;
  DeviceTable devices;
  copy_all_decks(s, out, devices);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].player, 1);
  EXPECT_EQ(out[1].player, 3);
  const char* before = out[1].title.data();
  s.deck(3).title = "Another title, also longer than the buffer";
  copy_all_decks(s, out, devices);
  EXPECT_EQ(out[1].title, "Another title, also longer than the buffer");
  EXPECT_EQ(out[1].title.data(), before) << "string storage reused";
  s.deck(6);
  copy_all_decks(s, out, devices);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], s.deck(6));
}

// What the push loops copy are the decks: a mixer's record (it tells only
// that the mixer is on the link) is left out, a StageLinQ deck beyond six is not.
TEST(DeckModel, CopyAllDecksCopiesDecksOnly) {
  ObserverState s;
  s.deck(1).name = "CDJ-3000";
  s.deck(33).name = "DJM-900NXS2";
  s.deck(7).name = "sc5000m";
  s.deck_owner[7] = 2;
  s.deck(9).name = "DJM-V10";
  std::vector<DeckState> out;
  DeviceTable devices;
  copy_all_decks(s, out, devices);
  std::vector<std::uint8_t> copied;
  for (const auto& d : out) copied.push_back(d.player);
  EXPECT_EQ(copied, (std::vector<std::uint8_t>{1, 7}));
}

TEST(FragmentBuffer, InsertAndReassemble) {
  WaveformFragmentBuffer b(TrackRef{77}, 3, 5, 3);
  EXPECT_TRUE(b.insert(1, {4, 5}));
  EXPECT_FALSE(b.insert(3, {9}));
  EXPECT_TRUE(b.insert(0, {1, 2}));
  EXPECT_FALSE(b.insert(0, {1, 2, 3}));  // replaces, not new
  EXPECT_FALSE(b.complete());
  EXPECT_EQ(b.reassemble(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(b.insert(2, {6}));
  EXPECT_TRUE(b.complete());
  EXPECT_EQ(b.reassemble(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5})) << "cut to total size";
}

TEST(FragmentBuffer, HugeAnnouncedSizeDoesNotReserveIt) {
  WaveformFragmentBuffer b(TrackRef{1}, 1, 0xFFFFFFFFu, 8);
  b.insert(0, {1, 2, 3});
  const auto out = b.reassemble();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_LT(out.capacity(), 1024u);
}

}  // namespace
}  // namespace prolink
