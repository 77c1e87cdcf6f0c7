/*
 * Checks the path of a status packet from raw bytes to the observer's decks. A test starts from a
 * plausible packet, overwrites single bytes at fixed offsets and parses the result into a
 * CdjStatus. Many then apply that status to an ObserverState under a sender address and a time,
 * and look at both the returned flags and the stored deck. Applying depends on what the state
 * already holds, such as the address map, the previous track and the last beat packet, so the
 * order of the calls within a test matters.
 */
#include "prolink/status_packet.h"

#include <gtest/gtest.h>

#include <chrono>

#include "prolink/deck_verdict.h"
#include "prolink/field_decoders.h"
#include "wire_fixture.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;
using test::Wire;

// Tests step back from this instant by up to 800 ms, so it lies well after the default Instant.
const rt::Instant kT0 = rt::Instant{} + 1h;

// A plausible status packet: player 2, CDJ-3000, track 1234 playing at 128 BPM.
// The one-byte fields hold distinct values so that a read at the wrong offset
// shows.
Wire status(std::size_t size = 212) {
  Wire w(size, 0x0a);
  w.text(11, "CDJ-3000").u8(36, 2).u8(40, 4).u8(41, 3).u8(42, 5).be32(44, 1234);
  w.u8(123, 3).text(124, "3.10").be32(140, 0x100000).be16(146, 12800).be32(160, 17);
  if (size > 166) w.u8(166, 1);
  return w;
}

// A rejected packet marks the test as failed and goes on with a default status, so callers never
// read an empty optional.
CdjStatus parse(const Wire& w) {
  auto s = parse_cdj_status(w);
  EXPECT_TRUE(s);
  return s.value_or(CdjStatus{});
}

// 164 bytes are the least that parse. Later fields are optional by length: the beat in bar at byte
// 166 needs 167 bytes, and the loop end at 448 to 451 needs 452.
TEST(StatusPacket, LengthBoundaries) {
  EXPECT_FALSE(parse_cdj_status(Wire(163, 0x0a)));
  EXPECT_FALSE(parse_cdj_status(status(212).bytes()).value().loop);

  auto w = Wire(164, 0x0a);
  w.u8(36, 1);
  EXPECT_TRUE(parse_cdj_status(w));

  auto w166 = status(166);
  EXPECT_EQ(parse(w166).beat_in_bar, 0);
  auto w167 = status(167);
  w167.u8(166, 3);
  EXPECT_EQ(parse(w167).beat_in_bar, 3);

  auto w451 = status(451);
  auto w452 = status(452);
  w452.be32(440, 10000).be32(448, 18000);
  EXPECT_FALSE(parse(w451).loop);
  ASSERT_TRUE(parse(w452).loop);
  EXPECT_EQ(*parse(w452).loop, std::make_pair(10000.0, 18000.0));
  // An empty range counts as no loop, just like a packet too short to hold one.
  w452.be32(448, 10000);
  EXPECT_FALSE(parse(w452).loop) << "start must be before end";

  auto wrong_type = status();
  wrong_type.u8(10, 0x0b);
  EXPECT_FALSE(parse_cdj_status(wrong_type));
  auto no_magic = status();
  no_magic.u8(0, 'q');
  EXPECT_FALSE(parse_cdj_status(no_magic));
}

// The first two members are the words put into the packet, the others the values expected from
// them.
struct TempoCase {
  std::uint16_t bpm_raw;
  std::uint32_t pitch_raw;
  double bpm, effective, pitch;
};

TEST(StatusPacket, BpmAndPitchTable) {
  // The pitch word is a factor over 0x100000: 0x110000 gives 1.0625, so 128 BPM becomes 136 at
  // +6.25 percent, and 0x0f0000 gives 0.9375, so 120 becomes 112.5. Tempo words 0, 0xfffe and
  // 0xffff mean no tempo, and then the pitch is reported as 0 as well, even when its word says
  // 0x110000.
  const TempoCase cases[] = {
      {0xfffe, 0x110000, 0, 0, 0},          {0xffff, 0x100000, 0, 0, 0},
      {12800, 0x100000, 128, 128, 0},       {12800, 0x110000, 128, 136, 6.25},
      {12000, 0x0f0000, 120, 112.5, -6.25}, {0, 0x110000, 0, 0, 0},
      {12050, 0x100000, 120.5, 120.5, 0},   {10000, 0x000000, 100, 0, -100},
      {10000, 0x200000, 100, 200, 100},
  };
  for (const auto& c : cases) {
    auto w = status();
    w.be16(146, c.bpm_raw).be32(140, c.pitch_raw);
    const auto s = parse(w);
    EXPECT_DOUBLE_EQ(s.bpm, c.bpm) << c.bpm_raw;
    EXPECT_DOUBLE_EQ(s.effective_bpm, c.effective) << c.bpm_raw;
    EXPECT_DOUBLE_EQ(s.pitch_percent, c.pitch) << c.bpm_raw;
  }
}

TEST(StatusPacket, PlayStateMotionAndBeatNumber) {
  // States 3, 4 and 7 count as playing, and 4 as looping too. Motion needs a playing state
  // together with a motion byte of 1 or 11: state 5 with byte 1 has none, nor has state 3 with
  // byte 2.
  struct Case {
    std::uint8_t state, motion_byte;
    bool playing, looping, motion;
  } cases[] = {{3, 0, true, false, false},  {4, 0, true, true, false}, {7, 0, true, false, false},
               {5, 1, false, false, false}, {3, 1, true, false, true}, {3, 11, true, false, true},
               {4, 1, true, true, false},   {3, 2, true, false, false}};
  for (const auto& c : cases) {
    auto w = status();
    w.u8(123, c.state).u8(157, c.motion_byte);
    const auto s = parse(w);
    EXPECT_EQ(s.playing, c.playing) << int(c.state);
    EXPECT_EQ(s.looping, c.looping) << int(c.state);
    EXPECT_EQ(s.motion, c.motion) << int(c.state) << "/" << int(c.motion_byte);
  }
  // Both 0xffffffff and 0x7fffffff stand for no beat and read as 0, while 0x7ffffffe, one below,
  // is still taken as a number.
  for (auto [raw, want] : {std::pair<std::uint32_t, std::uint32_t>{0xffffffff, 0},
                           {0x7fffffff, 0},
                           {0x7ffffffe, 0x7ffffffe},
                           {0, 0}}) {
    auto w = status();
    w.be32(160, raw);
    EXPECT_EQ(parse(w).beat_number, want);
  }
  auto w = status();
  // A bar has beats 1 to 4, so 5 is out of range and reads as 0.
  w.u8(166, 5);
  EXPECT_EQ(parse(w).beat_in_bar, 0);
}

TEST(StatusPacket, FirmwareRules) {
  ObserverState st;
  auto w = status();
  // The explicit length keeps the zero bytes in the view; built from the literal alone it would
  // end at the first one and leave the old bytes of the packet in place.
  w.text(124, std::string_view("1.23\0\0\0\0", 8));
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  EXPECT_EQ(st.deck(2).firmware, "1.23");

  // The literal is split because a hex escape takes every hex digit after it: "\x015" would be one
  // character, not byte 1 followed by '5'.
  w.text(124, std::string_view("1.\x01"
                               "5\0\0\0\0",
                               8));
  EXPECT_EQ(parse(w).firmware.view(), "");
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  EXPECT_EQ(st.deck(2).firmware, "1.23") << "unprintable firmware keeps the previous one";

  // Split for the same reason, as "\02" would be a single octal escape. A field that begins with a
  // zero byte is empty, whatever follows it.
  w.text(124, std::string_view("\0"
                               "2.00\0\0\0",
                               8));
  EXPECT_EQ(parse(w).firmware.view(), "");
  w.text(124, "12345678");
  // The field covers bytes 124 to 131 and has no terminator when full, so this byte just behind it
  // must not be read as part of the text.
  w.u8(132, 'X');
  EXPECT_EQ(parse(w).firmware.view(), "12345678") << "at most 8 characters";
}

TEST(StatusPacket, PlayerFromByteOrAddress) {
  ObserverState st;
  auto w = status();
  // With no usable player byte and no known address the packet is refused, and it must leave
  // neither a deck nor an address entry behind.
  w.u8(36, 0);
  const auto r = apply_cdj_status(st, "10.0.0.9", parse(w), kT0);
  EXPECT_FALSE(r.accepted);
  EXPECT_TRUE(st.decks.empty());
  EXPECT_TRUE(st.player_by_ip.empty());

  // Once the address is mapped, the same packet is accepted for the mapped player.
  st.map_ip("10.0.0.9", 3);
  const auto r3 = apply_cdj_status(st, "10.0.0.9", parse(w), kT0);
  EXPECT_TRUE(r3.accepted);
  EXPECT_EQ(r3.player, 3);
  EXPECT_EQ(st.deck(3).status_count, 1u);

  w.u8(36, 7);
  st.map_ip("10.0.0.7", 33);
  EXPECT_EQ(apply_cdj_status(st, "10.0.0.7", parse(w), kT0).player, 33) << "7 is not a player byte";

  // 6 is still a valid player byte. It needs no earlier mapping and records one for the sender's
  // address.
  w.u8(36, 6);
  const auto r6 = apply_cdj_status(st, "10.0.0.6", parse(w), kT0);
  EXPECT_EQ(r6.player, 6);
  EXPECT_EQ(st.pid_for_ip("10.0.0.6"), 6);
}

// The first status for a deck sets all three flags. Repeating it one second later only raises the
// count, as neither the device nor the track is new.
TEST(StatusPacket, AppliesFieldsAndFirstOnlyOnce) {
  ObserverState st;
  const auto s = parse(status());
  const auto r = apply_cdj_status(st, "169.254.1.2", s, kT0);
  EXPECT_TRUE(r.accepted && r.first && r.track_changed);
  const DeckState& d = st.deck(2);
  EXPECT_EQ(d.name, "CDJ-3000");
  EXPECT_EQ(d.firmware, "3.10");
  EXPECT_EQ(d.ip, "169.254.1.2");
  EXPECT_TRUE(d.playing);
  EXPECT_EQ(d.play_state, 3);
  EXPECT_DOUBLE_EQ(d.bpm, 128);
  EXPECT_DOUBLE_EQ(d.effective_bpm, 128);
  EXPECT_EQ(d.beat_number, 17u);
  EXPECT_EQ(d.beat_in_bar, 1);
  EXPECT_EQ(d.track_id, 1234u);
  EXPECT_EQ(d.track_source_player, 4);
  EXPECT_EQ(d.track_slot, 3);
  EXPECT_EQ(d.track_type, 5);
  EXPECT_EQ(d.status.at, kT0);
  EXPECT_EQ(st.pid_for_ip("169.254.1.2"), 2);

  const auto r2 = apply_cdj_status(st, "169.254.1.2", s, kT0 + 1s);
  EXPECT_TRUE(r2.accepted);
  EXPECT_FALSE(r2.first);
  EXPECT_FALSE(r2.track_changed);
  EXPECT_EQ(st.deck(2).status_count, 2u);

  // After a device time-out (ip emptied) the next status is a first again,
  // and a non-zero track counts as changed.
  st.deck(2).ip.clear();
  const auto r3 = apply_cdj_status(st, "169.254.1.2", s, kT0 + 20s);
  EXPECT_TRUE(r3.first);
  EXPECT_TRUE(r3.track_changed);
}

// Only the step from not looping to looping reports an entry and asks for a loop query; further
// packets in state 4 do not ask again.
TEST(StatusPacket, LoopEntryRangeAndExit) {
  ObserverState st;
  auto w = status(452);
  w.u8(123, 4).be32(440, 10000).be32(448, 18000);
  EXPECT_TRUE(apply_cdj_status(st, "10.0.0.2", parse(w), kT0).loop_entered);
  EXPECT_TRUE(st.deck(2).loop_query_pending);
  EXPECT_EQ(st.deck(2).loop_range, std::make_pair(10000.0, 18000.0));
  st.deck(2).loop_query_pending = false;  // the sender loop took it

  w.be32(448, 10000);  // start == end: the previous range stays
  EXPECT_FALSE(apply_cdj_status(st, "10.0.0.2", parse(w), kT0).loop_entered);
  EXPECT_FALSE(st.deck(2).loop_query_pending);
  EXPECT_EQ(st.deck(2).loop_range, std::make_pair(10000.0, 18000.0));

  // Leaving the looping state drops the range, so no stale loop stays on a playing deck.
  w.u8(123, 3);
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  EXPECT_FALSE(st.deck(2).looping);
  EXPECT_FALSE(st.deck(2).loop_range);
}

// The exit does not withdraw the request: a loop shorter than the sender's next pass would
// otherwise never be asked about.
TEST(StatusPacket, LoopExitKeepsPendingQuery) {
  ObserverState st;
  auto w = status();
  w.u8(123, 4);
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  w.u8(123, 3);
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  EXPECT_TRUE(st.deck(2).loop_query_pending);
}

// A beat packet's beat in bar wins for 700 ms over the one in a status. The exception is a deck
// whose beat number or track shows a jump, since the beat packet then describes the old place.
TEST(StatusPacket, BeatInBarYieldsToRecentBeatPacketUnlessTheDeckMoved) {
  // The deck holds track 1234 at beat 17 (128 BPM, playing), as a report
  // 200 ms ago said; a beat packet then set beat 1 of the bar.
  const auto deck_at_17 = [](ObserverState& st, std::optional<std::chrono::milliseconds> beat_age) {
    // The report is applied first because it creates the deck; the beat is then written by hand,
    // as a beat packet would leave it. Without an age, last_beat_at stays empty.
    apply_cdj_status(st, "10.0.0.2", parse(status()), kT0 - 200ms);
    st.deck(2).beat_in_bar = 1;
    if (beat_age) st.deck(2).last_beat_at = kT0 - *beat_age;
  };
  // The status always says beat 3, so a want of 1 means the beat packet's value was kept and 3
  // means the status replaced it. From beat 17 the deck may have advanced 0.43 + 1 = 1.43 beats:
  // 18 is within that, 19 is not.
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> beat_age;
    std::uint32_t beat_number = 17;
    std::uint32_t track = 1234;
    std::uint8_t want;
  } cases[] = {
      {"no beat packet", std::nullopt, 17, 1234, 3},
      {"beat packet 500 ms ago", 500ms, 17, 1234, 1},
      {"beat packet 699 ms ago", 699ms, 17, 1234, 1},
      {"beat packet 700 ms ago", 700ms, 17, 1234, 3},
      {"beat packet 800 ms ago", 800ms, 17, 1234, 3},
      {"played on one beat", 100ms, 18, 1234, 1},
      // 128 BPM for 200 ms: 0.43 beats, plus the one that began as the last report left.
      {"played on two beats", 100ms, 19, 1234, 3},
      {"cued back", 100ms, 1, 1234, 3},
      {"jumped ahead a bar", 100ms, 21, 1234, 3},
      {"another track loaded", 100ms, 17, 1235, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObserverState st;
    deck_at_17(st, c.beat_age);
    auto w = status();
    w.u8(166, 3).be32(160, c.beat_number).be32(44, c.track);
    apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_EQ(st.deck(2).beat_in_bar, c.want);
  }
  {
    // A paused deck sends no beat packets: any change of its beat is a move.
    ObserverState st;
    auto w = status();
    // State 5 with no tempo allows no progress at all, so the single step from 17 to 18, which a
    // playing deck may make, counts as a move here.
    w.u8(123, 5).be16(146, 0);
    apply_cdj_status(st, "10.0.0.2", parse(w), kT0 - 200ms);
    st.deck(2).beat_in_bar = 1;
    st.deck(2).last_beat_at = kT0 - 100ms;
    w.u8(166, 2).be32(160, 18);
    apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_EQ(st.deck(2).beat_in_bar, 2) << "scrubbed while paused";
  }
  {
    ObserverState st;
    deck_at_17(st, std::nullopt);
    st.deck(2).beat_in_bar = 4;
    auto w = status();
    w.u8(166, 0);
    apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_EQ(st.deck(2).beat_in_bar, 4) << "a zero beat in bar is not stored";
  }
  {
    // A track loaded without a beat grid: no beat of the old one stays.
    ObserverState st;
    deck_at_17(st, 100ms);
    auto w = status();
    // A zero beat in bar is normally ignored, as the case above shows. Here the track change must
    // clear the stored beat, even though a beat packet came only 100 ms ago.
    w.u8(166, 0).be32(160, 0x7fffffff).be32(44, 1235);
    apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_EQ(st.deck(2).beat_in_bar, 0);
  }
}

// The title has room for 128 UTF-16 units, from 52 up to the artist at 308, and the artist for as
// many up to the tempo word at 564. A longer text would run into the field behind it.
Wire with_lkdc(std::u16string_view title, std::u16string_view artist, std::uint16_t tempo) {
  Wire w = status(600);
  w.u8(37, 1).utf16(52, title).utf16(308, artist).be16(564, tempo);
  return w;
}

// The block is read only when byte 37 is 1 and the packet has at least 584 bytes; 583 is refused
// even with the marker set.
TEST(StatusPacket, LkdcBlock) {
  EXPECT_FALSE(parse(status(583)).has_lkdc);
  auto short_block = status(583);
  short_block.u8(37, 1).utf16(52, u"Song");
  EXPECT_FALSE(parse(short_block).has_lkdc);
  auto shortest = status(584);
  shortest.u8(37, 1).utf16(52, u"Song").be16(564, 12600);
  ASSERT_TRUE(parse(shortest).has_lkdc);
  EXPECT_EQ(parse(shortest).lkdc.tempo, 12600);

  auto w = with_lkdc(u"Song", u"Band", 12600);
  EXPECT_FALSE(parse(status(600)).has_lkdc) << "marker byte 37 must be 1";
  const auto s = parse(w);
  ASSERT_TRUE(s.has_lkdc);
  EXPECT_EQ(s.lkdc.title.view(), "Song");

  ObserverState st;
  // The deck already has an address, so the status is not a first one. The change from track 999
  // to 1234 alone has to trigger the new titles and the log line.
  st.deck(2).title = "Old";
  st.deck(2).artist = "Old artist";
  st.deck(2).track_id = 999;
  st.deck(2).status_count = 5;
  st.deck(2).ip = "10.0.0.2";
  const auto r = apply_cdj_status(st, "10.0.0.2", s, kT0);
  EXPECT_TRUE(r.track_changed);
  EXPECT_TRUE(r.log_lkdc);
  EXPECT_EQ(st.deck(2).title, "Song");
  EXPECT_EQ(st.deck(2).artist, "Band");
  EXPECT_DOUBLE_EQ(st.deck(2).bpm, 128) << "packet bpm wins over the tempo word";

  const auto again = apply_cdj_status(st, "10.0.0.2", s, kT0);
  EXPECT_FALSE(again.log_lkdc) << "same track, not first";
}

TEST(StatusPacket, LkdcFillsBpmOnlyWhenPacketHasNone) {
  auto w = with_lkdc(u"", u"Band", 12600);
  // With no tempo in the packet the block's 12600 fills in 126 BPM. Effective tempo and pitch stay
  // 0, as they come from the packet's own tempo.
  w.be16(146, 0xffff).be32(140, 0x110000);
  ObserverState st;
  apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
  EXPECT_DOUBLE_EQ(st.deck(2).bpm, 126);
  EXPECT_DOUBLE_EQ(st.deck(2).effective_bpm, 0);
  EXPECT_DOUBLE_EQ(st.deck(2).pitch_percent, 0);
  EXPECT_EQ(st.deck(2).title, "") << "empty LKDC title leaves title alone";
  EXPECT_EQ(st.deck(2).artist, "Band");
}

// What was learned of a track (title, length, playhead) goes with it: the
// new track, or none, starts from "not known yet".
TEST(StatusPacket, TrackChangeEmptiesTitleLengthAndPlayheadButKeepsThemOtherwise) {
  ObserverState st;
  const auto s = parse(status());
  apply_cdj_status(st, "10.0.0.2", s, kT0);
  const auto learned = [&] {
    auto& d = st.deck(2);
    d.title = "From metadata";
    d.track_length_ms = 332000;
    measure_position(d, 61500, kT0);
  };
  learned();
  apply_cdj_status(st, "10.0.0.2", s, kT0);
  EXPECT_EQ(st.deck(2).title, "From metadata");
  EXPECT_EQ(st.deck(2).track_length_ms, 332000u);
  EXPECT_TRUE(own_playhead(st.deck(2)));
  // The facts are learned again in each round because the round before emptied them. The deck goes
  // from 1234 to 1235 and then to 0, so an id of 0 counts as a change too.
  for (const std::uint32_t next : {1235u, 0u}) {  // another track, then an emptied deck
    learned();
    auto w = status();
    w.be32(44, next);
    const auto r = apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_TRUE(r.track_changed) << next;
    const auto& d = st.deck(2);
    EXPECT_EQ(d.title, "") << next;
    EXPECT_EQ(d.track_length_ms, 0u) << next;
    EXPECT_FALSE(own_playhead(d)) << next << ": the old track's playhead is not the deck's";
  }
}

// Ids are per medium: the same id loaded from another player's medium or
// from another slot is another track.
TEST(StatusPacket, TrackChangeCountsSourcePlayerAndSlot) {
  struct Case {
    const char* what;
    std::uint8_t source, slot;
    std::uint32_t id;
    bool changed;
  };
  const Case cases[] = {
      {"same track", 4, 3, 1234, false},
      {"same id from another player's medium", 1, 3, 1234, true},
      {"same id from another slot", 4, 2, 1234, true},
      {"another id", 4, 3, 1235, true},
  };
  for (const auto& c : cases) {
    ObserverState st;
    apply_cdj_status(st, "10.0.0.2", parse(status()), kT0);
    st.deck(2).title = "From metadata";
    auto w = status();
    w.u8(40, c.source).u8(41, c.slot).be32(44, c.id);
    const auto r = apply_cdj_status(st, "10.0.0.2", parse(w), kT0);
    EXPECT_EQ(r.track_changed, c.changed) << c.what;
    // The title is emptied exactly when a change is reported, so a deck never shows one track's
    // title under another's id.
    EXPECT_EQ(st.deck(2).title.empty(), c.changed) << c.what;
  }
}

// The LKDC line prints the tempo word as it came, 12600 rather than 126.
TEST(StatusPacket, LogLines) {
  auto w = with_lkdc(u"Song", u"Band", 12600);
  const auto s = parse(w);
  EXPECT_EQ(player_connected_line(2, "CDJ-3000", "10.0.0.2"), "Player 2: CDJ-3000 at 10.0.0.2");
  EXPECT_EQ(track_change_line(2, s), "Player 2: track→1234 src=4 slot=3 type=5");
  EXPECT_EQ(lkdc_track_line(s), "LKDC Track: \"Song\" — \"Band\" bpm=12600");
}

// Two players set to one number: the deck stays the one's heard first while
// it is on the link, whatever the other sends; once it is lost (nothing of it
// heard for a device's loss), the other takes the number.
TEST(StatusPacket, ANumberHeldByAnotherDeviceOnTheLinkIsNotTaken) {
  ObserverState st;
  st.pause.note_end(kT0);
  auto w = status();  // player 2
  ASSERT_TRUE(apply_cdj_status(st, "10.0.0.2", parse(w), kT0).accepted);
  const auto gen = st.deck(2).device_gen;
  // Both devices send at the same instants for one second. The holder's own packets are accepted
  // each time, which keeps its hold fresh up to kT0 + 1s.
  for (int i = 1; i <= 10; ++i) {
    const auto at = kT0 + std::chrono::milliseconds(100 * i);
    const auto other = apply_cdj_status(st, "10.0.0.12", parse(w), at);
    EXPECT_FALSE(other.accepted);
    EXPECT_TRUE(other.held_by_another);
    EXPECT_TRUE(apply_cdj_status(st, "10.0.0.2", parse(w), at).accepted);
  }
  EXPECT_EQ(st.deck(2).ip, "10.0.0.2");
  EXPECT_EQ(st.deck(2).device_gen, gen) << "the deck never went to the other";
  // A refused device gets no address entry either, so its other packets cannot be attributed to
  // player 2.
  EXPECT_EQ(st.pid_for_ip("10.0.0.12"), 0);
  // The loss time runs from the holder's last accepted status at kT0 + 1s; the extra 10 ms put
  // this packet past the limit.
  const auto later = kT0 + 1s + kDeckLimits.status.loss + 10ms;
  const auto taken = apply_cdj_status(st, "10.0.0.12", parse(w), later);
  EXPECT_TRUE(taken.accepted) << "the first one is gone";
  EXPECT_EQ(st.deck(2).ip, "10.0.0.12");
}

}  // namespace
}  // namespace prolink
