/*
 * Builds beat and position packets byte by byte, parses them, and applies the results to an
 * ObserverState. A beat changes only a deck's place in the bar and its time, while a position also
 * sets the tempo and is smoothed against the deck's last record. Positions come complemented or
 * scrambled, and the model name of the deck mapped to the sender decides which. Arrival times are
 * passed in, so the order of packets and status reports is fixed without waiting.
 */
#include "prolink/beat_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "prolink/field_decoders.h"
#include "wire_fixture.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;
using test::Wire;

// An hour after the default instant, so that times before it, such as kT0 - 100ms, still differ
// from an instant that was never set.
const rt::Instant kT0 = rt::Instant{} + 1h;

// The time to the next beat is at byte 36, the tempo in hundredths of a BPM at 90, and the beat in
// the bar at 92. A packet below 96 bytes keeps its filler, because those writes could run past its
// end.
Wire beat(std::uint16_t tempo_raw, std::uint32_t next_ms, std::uint8_t bib, std::size_t size = 96) {
  Wire w(size, 0x28);
  if (size >= 96) w.be32(36, next_ms).be16(90, tempo_raw).u8(92, bib);
  return w;
}

// The beat must be 1 to 4, the tempo 40 to 300 BPM, and the next beat within 20 percent of the
// tempo's interval, limits included. 12000 is 120 BPM or 500 ms a beat, so 400 and 600 pass while
// 399 and 601 fail.
TEST(BeatPacket, PlausibilityTable) {
  struct Case {
    std::uint16_t tempo;
    std::uint32_t next;
    std::uint8_t bib;
    bool ok;
  } cases[] = {
      {12000, 500, 1, true},  {12000, 500, 4, true}, {12000, 500, 0, false}, {12000, 500, 5, false},
      {3999, 1500, 1, false}, {4000, 1500, 1, true}, {30000, 200, 2, true},  {30001, 200, 2, false},
      {12000, 400, 3, true},  {12000, 600, 3, true}, {12000, 399, 3, false}, {12000, 601, 3, false},
      {0, 0, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_beat_packet(beat(c.tempo, c.next, c.bib)).has_value(), c.ok)
        << c.tempo << " " << c.next << " " << int(c.bib);
  }
  EXPECT_EQ(parse_beat_packet(beat(12000, 500, 3)), 3);
  Wire w95(95, 0x28), w97(97, 0x28);
  // One byte too long, but with good fields, so that only its length can refuse it: a beat packet
  // has exactly 96 bytes.
  w97.be32(36, 500).be16(90, 12000).u8(92, 1);
  EXPECT_FALSE(parse_beat_packet(w95));
  EXPECT_FALSE(parse_beat_packet(w97));
}

// apply_beat returns the player it changed, or 0 when the address is unmapped or the number is
// above 6.
TEST(BeatPacket, ApplyOnlyToMappedPlayersOneToSix) {
  ObserverState st;
  EXPECT_EQ(apply_beat(st, "10.0.0.1", 2, kT0), 0);
  st.map_ip("10.0.0.7", 7);
  EXPECT_EQ(apply_beat(st, "10.0.0.7", 2, kT0), 0);
  // A refused beat must not create a deck either.
  EXPECT_TRUE(st.decks.empty());
  st.map_ip("10.0.0.1", 1);
  st.deck(1).bpm = 124;
  EXPECT_EQ(apply_beat(st, "10.0.0.1", 2, kT0), 1);
  EXPECT_EQ(st.deck(1).beat_in_bar, 2);
  EXPECT_EQ(st.deck(1).last_beat_at, kT0);
  EXPECT_DOUBLE_EQ(st.deck(1).bpm, 124) << "beat packets leave the tempo alone";
}

// The position is stored as its bitwise complement at byte 40, and the caller passes the tempo
// already complemented. The buffer is built with at least 60 bytes so that the writes fit, then
// cut to the size wanted.
Wire inverted_position(std::uint32_t ms, std::uint16_t tempo_raw, std::size_t size = 60) {
  Wire w(std::max<std::size_t>(size, 60), 0x0b);
  w.be32(40, ~ms).be16(58, tempo_raw);
  w.bytes().resize(size);
  return w;
}

// The complement of the raw tempo is in tenths of a BPM. 0xfffe gives 1, or 0.1 BPM; 0x8ad0 gives
// 29999, or 2999.9; 0x8acf gives 30000, which is read as no tempo.
TEST(PositionPacket, InvertedEncoding) {
  struct Case {
    std::uint16_t raw;
    double tempo;
  } cases[] = {
      {0xffff, 0}, {0x8ad0, 2999.9}, {0x8acf, 0}, {0xfffe, 0.1}, {static_cast<std::uint16_t>(~1280), 128}};
  for (const auto& c : cases) {
    const auto p = parse_beat_nxs2(inverted_position(61234, c.raw));
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->position_ms, 61234);
    EXPECT_NEAR(p->tempo, c.tempo, 1e-9) << c.raw;
  }
  // 60 bytes are the least, and a longer packet is read as well, unlike a beat packet with its
  // exact size.
  EXPECT_FALSE(parse_beat_nxs2(inverted_position(1, 0xffff, 59)));
  EXPECT_TRUE(parse_beat_nxs2(inverted_position(1, 0xffff, 200)));
}

Wire scrambled_position(std::uint8_t key, std::uint32_t ms, std::size_t size = 60) {
  Wire w(std::max<std::size_t>(size, 60), 0x0b);
  w.u8(36, key).be32(40, ms);
  w.u8(45, 0x77);  // other bytes of the span are scrambled too
  // Scrambles the 23 bytes from 37 to 59. The key at byte 36 stays in clear, since the parser
  // needs it to undo the rest. The position itself is not complemented in this encoding.
  pdj_obfuscate(key, std::span(w.bytes()).subspan(37, 23));
  w.bytes().resize(size);
  return w;
}

TEST(PositionPacket, ScrambledEncodingKeys) {
  for (int k = 0; k < 256; ++k) {
    const auto key = static_cast<std::uint8_t>(k);
    // Two ranges of 64 keys are accepted, so half of the 256 values must be refused although the
    // packet was scrambled with the same key.
    const bool valid = (k >= 0x20 && k <= 0x5f) || (k >= 0x80 && k <= 0xbf);
    const auto p = parse_beat_cdj3000(scrambled_position(key, 123456));
    ASSERT_EQ(p.has_value(), valid) << k;
    if (valid) {
      EXPECT_DOUBLE_EQ(p->position_ms, 123456) << k;
      // This encoding yields no tempo, and 0 leaves the deck's own in place when the position is
      // applied.
      EXPECT_EQ(p->tempo, 0);
    }
  }
  EXPECT_FALSE(parse_beat_cdj3000(scrambled_position(0x40, 1, 59)));
  EXPECT_TRUE(parse_beat_cdj3000(scrambled_position(0x40, 1, 80)));
}

TEST(PositionPacket, EncodingFollowsModelName) {
  ObserverState st;
  EXPECT_EQ(position_source(st, "10.0.0.1").player, 0);
  st.map_ip("10.0.0.1", 1);
  EXPECT_FALSE(position_source(st, "10.0.0.1").scrambled) << "no deck yet: inverted";
  st.deck(1);
  EXPECT_FALSE(position_source(st, "10.0.0.1").scrambled) << "no name yet: inverted";
  for (auto [name, scrambled] : {std::pair<const char*, bool>{"CDJ-3000", true},
                                 {"CDJ-3000X", true},
                                 {"CDJ-1500X", true},
                                 {"XDJ-1000MK2", false},
                                 {"cdj-3000", false},
                                 {"CDJ-2000NXS2", false}}) {
    // The name is compared with its case, so "cdj-3000" counts as the inverted kind.
    st.deck(1).name = name;
    EXPECT_EQ(position_source(st, "10.0.0.1").scrambled, scrambled) << name;
  }
  st.map_ip("10.0.0.9", 9);
  EXPECT_EQ(position_source(st, "10.0.0.9").player, 9) << "any mapped number";
}

struct SmoothCase {
  const char* name;
  bool playing;
  bool has_last;
  double prev;
  double bpm, effective;
  double fresh;
  double want;
};

// The prediction is the last position plus 100 ms times effective over bpm, with a ratio of 1 if
// bpm is 0. Within 30 ms of it, the result is the mean: 10120 against 10100 gives 10110, and at
// 110/100 against 10110 gives 10115. Farther off, the fresh value is taken, except that a stopped
// deck ignores small jitter around its last position.
TEST(PositionPacket, SmoothingTable) {
  const SmoothCase cases[] = {
      {"PlayingSmallDeviationHalved", true, true, 10000, 120, 120, 10120, 10110},
      {"PlayingJumpTaken", true, true, 10000, 120, 120, 10200, 10200},
      {"StoppedJitterIgnored", false, true, 10000, 120, 120, 10020, 10000},
      {"StoppedJumpTaken", false, true, 10000, 120, 120, 12000, 12000},
      {"StoppedNearPrediction", false, true, 10000, 120, 120, 10110, 10105},
      {"NoLastTaken", true, false, 10000, 120, 120, 10500, 10500},
      {"PrevZeroTaken", true, true, 0, 120, 120, 15, 15},
      {"BpmZeroNotScaled", true, true, 10000, 0, 130, 10120, 10110},
      {"ScaledByPitch", true, true, 10000, 100, 110, 10120, 10115},
      {"PlayingExactly30", true, true, 10000, 120, 120, 10130, 10115},
  };
  for (const auto& c : cases) {
    DeckState d;
    d.playing = c.playing;
    d.bpm = c.bpm;
    d.effective_bpm = c.effective;
    // The deck's state and tempos must be set first, because the record keeps the ratio and motion
    // in force when it was measured.
    if (c.has_last) measure_position(d, c.prev, kT0 - 100ms);
    EXPECT_NEAR(smooth_position(d, c.fresh, kT0), c.want, 1e-9) << c.name;
  }
}

// A jump of the playhead may be onto another track, which the next status
// report names: until then the position is not the deck's own. A loop's
// return to its start is no such jump.
// A jump is the deck's as it arrives, whatever it jumps to; the record
// keeps the loop it was measured in.
TEST(PositionPacket, AJumpIsTheDecksAtOnce) {
  const struct {
    const char* what;
    double end;  // of the loop from 10000 ms; 0: no loop
    // The second packet comes 50 ms after the first. In the 29 ms loop, 10005 runs to 10055 and
    // wraps to 10026. Without the wrap the difference would be 29 ms, inside the smoothing limit,
    // and the result would be 10040.5 instead of the loop's true position.
    double from, to;
  } rows[] = {{"a jump back to the loop's start", 12000, 11950, 10000},
              {"the loop's return, 45 ms into it", 12000, 11950, 10045},
              {"the return of a 1/16-beat loop", 10029, 10005, 10026},
              {"the same jump, not looping", 0, 11950, 10000},
              {"a jump elsewhere while looping", 12000, 11950, 30000},
              {"a hot cue 100 s ahead", 0, 11950, 111950}};
  for (const auto& r : rows) {
    ObserverState st;
    DeckState& d = st.deck(2);
    d.ip = "10.0.0.2";
    d.playing = true;
    d.bpm = d.effective_bpm = 120;
    d.looping = r.end > 0;
    if (d.looping) d.loop_range = std::pair{10000.0, r.end};
    apply_position(st, 2, PositionPacket{r.from, 0}, kT0);
    apply_position(st, 2, PositionPacket{r.to, 0}, kT0 + 50ms);
    ASSERT_NE(own_playhead(st.deck(2)), nullptr) << r.what;
    EXPECT_DOUBLE_EQ(st.deck(2).playhead.position_ms, r.to) << r.what;
    // Outside a loop both sides are empty, so this also shows that no loop was recorded.
    EXPECT_EQ(st.deck(2).playhead.loop, d.loop_range) << r.what;
  }
}

TEST(PositionPacket, ApplySetsTempoFirstThenPosition) {
  ObserverState st;
  DeckState& d = st.deck(2);
  d.playing = true;
  d.bpm = 110;
  d.effective_bpm = 110;
  measure_position(d, 10000, kT0 - 100ms);
  // Changes the deck but not the record made above. Using this 100 for the ratio would predict
  // 10110 and give 10110, so the 10105 below shows that it was not used.
  d.bpm = 100;
  // The record's own ratio is 1, so the prediction is 10100.
  apply_position(st, 2, PositionPacket{10110, 110}, kT0);
  EXPECT_DOUBLE_EQ(st.deck(2).bpm, 110);
  EXPECT_DOUBLE_EQ(st.deck(2).playhead.position_ms, 10105);
  EXPECT_EQ(st.deck(2).playhead.at, kT0);

  st.deck(2).playing = false;
  apply_position(st, 2, PositionPacket{10110, 0}, kT0 + 50ms);
  // A record that runs predicts 10155: 50 ms off, taken as measured.
  EXPECT_DOUBLE_EQ(st.deck(2).playhead.position_ms, 10110);
  EXPECT_FALSE(st.deck(2).playhead.runs) << "joined with the status in force";
  apply_position(st, 2, PositionPacket{10120, 0}, kT0 + 100ms);
  EXPECT_DOUBLE_EQ(st.deck(2).playhead.position_ms, 10110) << "stopped jitter keeps the old value";
  EXPECT_EQ(st.deck(2).playhead.at, kT0 + 100ms) << "but the instant moves";
  EXPECT_DOUBLE_EQ(st.deck(2).bpm, 110);

  // Player 0 stands for an unmapped sender and must not bring a deck into being.
  apply_position(st, 0, PositionPacket{1, 1}, kT0);
  EXPECT_FALSE(st.decks.contains(0));

  // The status report that changed the track arrived at kT0 + 1 s; a position
  // that arrived before it is the old track's, even when handled after it.
  start_track(st.deck(2), kT0 + 1s);
  // It arrived 100 ms before the track changed, so both its position and its tempo are dropped.
  apply_position(st, 2, PositionPacket{60000, 120}, kT0 + 900ms);
  EXPECT_FALSE(own_playhead(st.deck(2))) << "the old track's playhead";
  EXPECT_DOUBLE_EQ(st.deck(2).bpm, 110) << "the old track's tempo";
  apply_position(st, 2, PositionPacket{250, 120}, kT0 + 1050ms);
  ASSERT_TRUE(own_playhead(st.deck(2)));
  EXPECT_DOUBLE_EQ(st.deck(2).playhead.position_ms, 250) << "no basis in the old track's record";
  EXPECT_EQ(st.deck(2).playhead.at, kT0 + 1050ms);
  EXPECT_EQ(first_position_line("10.0.0.2"), "First 0x0b from 10.0.0.2");
}

}  // namespace
}  // namespace prolink
