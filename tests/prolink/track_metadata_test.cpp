/*
 * Checks what answers to metadata and loop queries change on a deck. Helpers build the packets, a
 * DataFixture takes them in as if they came from a player, and the tests compare the deck
 * afterwards with the log lines and deck-change notices that were recorded. An answer counts only
 * if it fits the deck's present state: the track it holds, the track last asked for and, for
 * loops, whether it is looping.
 */
#include "prolink/track_metadata.h"

#include <gtest/gtest.h>

#include "data_fixture.h"
#include "prolink/field_decoders.h"

namespace prolink {
namespace {

using namespace test;

// The defaults describe the smallest title packet, 568 bytes. CDJ-3000 packets use kind 1 and need
// 588 bytes, and sub-kind 1 carries only a length.
struct Meta {
  std::string name = "CDJ-2000NXS2";
  std::size_t size = 568;
  std::uint8_t key = 0, kind = 0, sub_kind = 0;
  std::u16string title{}, artist{};
  std::uint16_t tempo = 0, seconds = 0;
  std::uint32_t length_ms = 0;  // sub-kind 1, payload offset 4
  std::uint32_t track = 0;      // the track the answer names, at 40; 0 = none
};

// Sub-kind 1 and the title layout use the same payload area, so just one of them is written. Below
// 568 bytes the texts are left out, since the seconds at 566 would not fit and the store would
// throw.
std::vector<std::uint8_t> metadata_packet(const Meta& m) {
  Wire w(m.size, 0x56);
  w.text(11, m.name).u8(36, m.key).u8(37, m.kind).u8(38, m.sub_kind).be32(40, m.track);
  if (m.sub_kind == 1) {
    w.be32(56, m.length_ms);
  } else if (m.size >= 568) {
    w.utf16(52, m.title).utf16(308, m.artist).be16(564, m.tempo).be16(566, m.seconds);
  }
  auto bytes = w.bytes();
  // Scrambling comes last and covers only the payload from byte 52. The key at 36, the kinds and
  // the track id at 40 stay readable, as the receiver needs the key to undo it.
  if (m.key != 0) pdj_obfuscate(m.key, std::span(bytes).subspan(52));
  return bytes;
}

TEST(TrackMetadata, LayoutsAndTheirEdgeCases) {
  struct Case {
    const char* name;
    Meta packet;
    std::string title, artist;
    double bpm;
    std::uint32_t length_ms;
    bool metadata_at;
    std::vector<std::string> lines;
    bool deck_changed;
  };
  const auto cdj3000 = [](Meta m) {
    m.name = "CDJ-3000";
    m.kind = 1;
    // Only the default size is raised to 588, so a case can still ask for 587 to test the limit.
    if (m.size == Meta{}.size) m.size = 588;
    return m;
  };
  // A garbage title drops the whole answer, its tempo of 12800 included. Missing texts still let
  // tempo and length through, but without a deck-change notice or a metadata time. Lengths must
  // stay below ten hours: 35999 seconds give 35999000 ms, 36000 give 0. A sub-kind 1 answer with a
  // length of 0 or ten hours still sends the notice. A CDJ-3000 title of digits and dashes is kept
  // off the deck but appears in the log line if the artist is usable.
  const Case cases[] = {
      {"titles",
       {.title = u"Night Drive", .artist = u"The Band", .tempo = 12000, .seconds = 300},
       "Night Drive",
       "The Band",
       120.0,
       300000,
       true,
       {"Track: \"Night Drive\" — \"The Band\""},
       true},
      {"scrambled titles",
       {.key = 0x25, .title = u"Song", .artist = u"Artist", .tempo = 65534},
       "Song",
       "Artist",
       0,
       0,
       true,
       {"Track: \"Song\" — \"Artist\""},
       true},
      {"a garbage title stores nothing",
       {.title = u"AAAAAAAAAAAA", .artist = u"X", .tempo = 12800},
       "",
       "",
       0,
       0,
       false,
       {},
       false},
      {"no texts, tempo and length",
       {.tempo = 12800, .seconds = 240},
       "",
       "",
       128.0,
       240000,
       false,
       {},
       false},
      {"ten hours is no track length",
       {.title = u"Long", .seconds = 36000},
       "Long",
       "",
       0,
       0,
       true,
       {"Track: \"Long\" — \"\""},
       true},
      {"just under ten hours",
       {.title = u"Long", .seconds = 35999},
       "Long",
       "",
       0,
       35999000,
       true,
       {"Track: \"Long\" — \"\""},
       true},
      {"titles too short", {.size = 567}, "", "", 0, 0, false, {}, false},
      {"length", {.size = 68, .sub_kind = 1, .length_ms = 35999999}, "", "", 0, 35999999, false, {}, true},
      {"length of ten hours",
       {.size = 68, .sub_kind = 1, .length_ms = 36000000},
       "",
       "",
       0,
       0,
       false,
       {},
       true},
      {"length 0", {.size = 68, .sub_kind = 1, .length_ms = 0}, "", "", 0, 0, false, {}, true},
      {"length too short", {.size = 67, .sub_kind = 1, .length_ms = 1000}, "", "", 0, 0, false, {}, false},
      {"other sub-kind", {.sub_kind = 2, .title = u"Song"}, "", "", 0, 0, false, {}, false},
      {"CDJ-3000 one byte short", cdj3000({.size = 587, .title = u"Song"}), "", "", 0, 0, false, {}, false},
      {"CDJ-3000 wrong kind",
       [&] {
         auto m = cdj3000({.title = u"Song"});
         // The kind is reset after the helper has run, because the helper sets it to 1.
         m.kind = 0;
         return m;
       }(),
       "",
       "",
       0,
       0,
       false,
       {},
       false},
      {"CDJ-3000 digits title",
       cdj3000({.title = u"1234 - 56", .artist = u"Artist", .tempo = 12850, .seconds = 200}),
       "",
       "Artist",
       0,
       200000,
       true,
       {"CDJ-3000 Track: \"1234 - 56\" — \"Artist\" (128.5 BPM)"},
       true},
      {"CDJ-3000 nothing usable",
       cdj3000({.title = u"123", .artist = u"--"}),
       "",
       "",
       0,
       0,
       false,
       {},
       false},
      {"CDJ-1500X scrambled",
       [&] {
         auto m = cdj3000({.key = 0x91, .title = u"Ärger", .artist = u"Band"});
         // The name is replaced after the helper has run. This model shares the CDJ-3000 layout,
         // and its log line keeps the CDJ-3000 prefix.
         m.name = "CDJ-1500X";
         return m;
       }(),
       "Ärger",
       "Band",
       0,
       0,
       true,
       {"CDJ-3000 Track: \"Ärger\" — \"Band\" (0.0 BPM)"},
       true},
  };
  // Each case gets a new fixture, as the counts, lines and notices would otherwise add up. The
  // packet count is 1 even where nothing is stored: a packet from a known player is counted before
  // its content is judged.
  for (const auto& c : cases) {
    DataFixture f;
    f.feed(metadata_packet(c.packet));
    const auto d = f.deck();
    EXPECT_EQ(d.metadata_count, 1u) << c.name;
    EXPECT_EQ(d.title, c.title) << c.name;
    EXPECT_EQ(d.artist, c.artist) << c.name;
    EXPECT_DOUBLE_EQ(d.bpm, c.bpm) << c.name;
    EXPECT_EQ(d.track_length_ms, c.length_ms) << c.name;
    EXPECT_EQ(d.metadata_at.has_value(), c.metadata_at) << c.name;
    EXPECT_EQ(f.rec->lines, c.lines) << c.name;
    EXPECT_EQ(f.rec->deck_changed,
              c.deck_changed ? std::vector<std::uint8_t>{kPlayer} : std::vector<std::uint8_t>{})
        << c.name;
  }
}

// The deck keeps the exact text, while the log line must contain neither a line break nor an
// escape character. Otherwise a track title could forge a log line or control the terminal.
TEST(TrackMetadata, TextsStayRawInTheModelAndAreEscapedInTheLine) {
  DataFixture f;
  f.feed(metadata_packet({.title = u"Evil\nINFO fake line", .artist = u"\x1b[2JArtist"}));
  EXPECT_EQ(f.deck().title, "Evil\nINFO fake line");
  EXPECT_EQ(f.deck().artist, "\x1b[2JArtist");
  ASSERT_EQ(f.rec->lines.size(), 1u);
  EXPECT_EQ(f.rec->lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(f.rec->lines[0].find('\x1b'), std::string::npos);
}

// A packet of 52 bytes ends where the payload would begin and is not counted, nor is one from an
// address that belongs to no player.
TEST(TrackMetadata, ShortPacketsAndUnknownSendersAreNotCounted) {
  DataFixture f;
  f.feed(Wire(52, 0x56).bytes());
  f.feed(metadata_packet({.title = u"Song"}), "169.254.0.9");
  EXPECT_EQ(f.deck().metadata_count, 0u);
  EXPECT_TRUE(f.deck().title.empty());
}

// A metadata answer carries no track id: it belongs to the track that was
// asked for, and only while the deck still holds that track.
TEST(TrackMetadata, AnAnswerAppliesOnlyWhileTheDeckHoldsTheTrackAskedFor) {
  struct Case {
    const char* name;
    std::uint32_t track, queried;
    bool applied;
    std::uint32_t named = 0;  // the track the answer names
  };
  const Case cases[] = {
      {"the deck holds the track asked for", 500, 500, true},
      {"the deck moved on before it was asked again", 600, 500, false},
      {"never asked", 500, 0, false},
      {"no track", 0, 0, false},
      // An answer that lands after the next track's query names the track before.
      {"the answer names the track asked for before", 600, 600, false, 500},
      {"the answer names the deck's track", 600, 600, true, 600},
  };
  // Both layouts are run because each must apply the same rule. An id named in the answer has to
  // match the deck's track; a 0 there names none, and then the track asked for decides.
  for (const auto& c : cases) {
    for (bool cdj3000 : {false, true}) {
      DataFixture f;
      {
        // The block ends the life of the write handle before the packets are fed.
        auto st = f.state->write();
        st->deck(kPlayer).track_id = c.track;
        st->deck(kPlayer).queried_track.id = c.queried;
      }
      Meta m{.title = u"Alpha", .artist = u"Band", .seconds = 200, .track = c.named};
      if (cdj3000) {
        m.name = "CDJ-3000";
        m.kind = 1;
        m.size = 588;
      }
      f.feed(metadata_packet(m));
      // The length answer comes second and replaces the 200 seconds from the titles, so 123000
      // shows that it was applied as well.
      f.feed(metadata_packet({.sub_kind = 1, .length_ms = 123000, .track = c.named}));
      const auto d = f.deck();
      EXPECT_EQ(d.metadata_count, 2u) << c.name;
      EXPECT_EQ(d.title, c.applied ? "Alpha" : "") << c.name << " " << cdj3000;
      EXPECT_EQ(d.track_length_ms, c.applied ? 123000u : 0u) << c.name;
      EXPECT_EQ(f.rec->deck_changed.empty(), !c.applied) << c.name;
      EXPECT_EQ(f.rec->lines.empty(), !c.applied) << c.name;
    }
  }
}

// The packet is built at its full 64 bytes and then cut, because storing the end at 60 to 63 in a
// shorter Wire would throw. At 63 bytes the last byte of the end is missing.
std::vector<std::uint8_t> loop_packet(std::uint32_t start, std::uint32_t end, std::size_t size = 64,
                                      std::uint32_t track = 0) {
  auto b = Wire(64, 0x56).u8(37, 8).be32(40, track).be32(56, start).be32(60, end).bytes();
  b.resize(size);
  return b;
}

TEST(LoopData, OnlyALoopingDeckTakesThePlausibleRange) {
  struct Case {
    std::uint32_t start, end;
    bool accepted;
  };
  // The end may be exactly ten hours, 36000000 ms, unlike a track length, which must stay below
  // that. The start has to lie before the end, so 5000 to 5000 is refused.
  const Case cases[] = {{1000, 9000, true},
                        {0, 36000000, true},
                        {0, 36000001, false},
                        {5000, 5000, false},
                        {6000, 5000, false}};
  for (const auto& c : cases) {
    DataFixture f;
    f.state->write()->deck(kPlayer).looping = true;
    f.feed(loop_packet(c.start, c.end));
    EXPECT_EQ(f.deck().loop_range.has_value(), c.accepted) << c.start << ".." << c.end;
  }

  // One fixture runs through all the steps below: not looping, cut short, accepted, repeated, then
  // answered for other tracks.
  DataFixture f;
  f.feed(loop_packet(1000, 9000));
  EXPECT_FALSE(f.deck().loop_range) << "a loop packet never starts a loop";
  f.state->write()->deck(kPlayer).looping = true;
  f.feed(loop_packet(1000, 9000, 63));
  EXPECT_FALSE(f.deck().loop_range) << "too short";
  f.feed(loop_packet(1000, 9000));
  // The repeated range must not log a second line; the check below expects exactly one.
  f.feed(loop_packet(1000, 9000));
  EXPECT_EQ(f.deck().loop_range, (std::pair<double, double>{1000, 9000}));
  EXPECT_EQ(f.rec->lines, (std::vector<std::string>{"Loop: player 2 1.000s → 9.000s"}));
  EXPECT_TRUE(f.rec->deck_changed.empty());
  // A loop answered for another track is not this one's; one for the deck's track is.
  f.feed(loop_packet(2000, 8000, 64, 499));
  EXPECT_EQ(f.deck().loop_range, (std::pair<double, double>{1000, 9000}));
  f.feed(loop_packet(2000, 8000, 64, 500));
  EXPECT_EQ(f.deck().loop_range, (std::pair<double, double>{2000, 8000}));
}

}  // namespace
}  // namespace prolink
