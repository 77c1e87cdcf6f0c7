/*
 * Checks that raw cue blocks decode into cue lists and that cue lists turn into named messages.
 * The decoding tests describe records as Rec values, cue_block writes them as wire bytes, and
 * decode_cue_block must give back the expected CdjCue values or refuse the block. The message test
 * starts from ready-made cues and needs no wire bytes.
 */
#include "prolink/cue_list.h"

#include <gtest/gtest.h>

#include "prolink/field_decoders.h"

namespace prolink {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rec {
  std::uint16_t hot = 0;
  std::uint8_t loop = 0;
  std::uint32_t position = 0, loop_end = 0;
  std::u16string name{};
};

// The 16 header bytes (key, kind 5, then zeros) and one 532-byte record per entry.
Bytes cue_block(const std::vector<Rec>& recs, std::uint8_t key = 0, std::uint8_t kind = 5) {
  Bytes b(16, 0);
  b[0] = key;
  b[1] = kind;
  for (const auto& r : recs) {
    Bytes rec(532, 0);
    // Writes the low n bytes of v at off, highest first: 1500 in four bytes becomes 00 00 05 DC.
    const auto be = [&](std::size_t off, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) rec[off + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    };
    be(0, r.hot, 2);
    rec[2] = r.loop;
    be(4, r.position, 4);
    be(8, r.loop_end, 4);
    // Two bytes per UTF-16 unit from offset 20, so a name may have at most 256 units: 20 + 2 x 256
    // = 532 is the end of the record.
    for (std::size_t i = 0; i < r.name.size(); ++i) be(20 + 2 * i, r.name[i], 2);
    b.insert(b.end(), rec.begin(), rec.end());
  }
  // The header stays plain, since the key itself is in its byte 0.
  if (key != 0) pdj_obfuscate(key, std::span(b).subspan(16));
  return b;
}

TEST(DecodeCueBlock, RefusesMalformedBlocks) {
  Bytes header = cue_block({});
  EXPECT_EQ(decode_cue_block(header), std::vector<CdjCue>{}) << "16 bytes: an empty list";
  EXPECT_FALSE(decode_cue_block(Bytes(header.begin(), header.end() - 1)));
  Bytes short_rec = header;
  short_rec.resize(16 + 531);
  EXPECT_FALSE(decode_cue_block(short_rec));
  EXPECT_FALSE(decode_cue_block(cue_block({{.hot = 1, .position = 5}}, 0, 4))) << "kind 4";
  EXPECT_EQ(decode_cue_block(cue_block({{.hot = 1}, {.position = 3}}))->size(), 2u);
}

TEST(DecodeCueBlock, RecordsBecomeCues) {
  struct Case {
    const char* name;
    Rec rec;
    std::optional<CdjCue> expected;
  };
  // A loop whose end is not after its start, or is past 36000000 ms, loses its loop flag but keeps
  // its loop_end.
  const Case cases[] = {
      {"empty slot", {}, std::nullopt},
      {"memory cue", {.position = 1500, .loop_end = 7}, CdjCue{"", 1500, 7, 0, false, false}},
      {"pad C with a name",
       {.hot = 3, .position = 10, .name = u"Drop"},
       CdjCue{"Drop", 10, 0, 3, true, false}},
      {"hot cue without a pad", {.hot = 9, .position = 10}, CdjCue{"", 10, 0, 0, true, false}},
      {"loop", {.loop = 1, .position = 1000, .loop_end = 5000}, CdjCue{"", 1000, 5000, 0, false, true}},
      {"loop ending at its start",
       {.loop = 1, .position = 5000, .loop_end = 5000},
       CdjCue{"", 5000, 5000, 0, false, false}},
      {"loop ending past ten hours",
       {.loop = 1, .position = 0, .loop_end = 36000001},
       CdjCue{"", 0, 36000001, 0, false, false}},
      {"at ten hours", {.position = 36000000}, CdjCue{"", 36000000, 0, 0, false, false}},
      {"past ten hours", {.position = 36000001}, std::nullopt},
  };
  for (std::uint8_t key : {std::uint8_t{0}, std::uint8_t{0x47}}) {
    for (const auto& c : cases) {
      const auto got = decode_cue_block(cue_block({c.rec}, key));
      ASSERT_TRUE(got) << c.name;
      if (c.expected) {
        EXPECT_EQ(*got, std::vector<CdjCue>{*c.expected}) << c.name << " key " << int(key);
      } else {
        EXPECT_TRUE(got->empty()) << c.name;
      }
    }
  }
}

TEST(CueMsgs, NamesHotCuesByPadAndMemoryCuesByRank) {
  // Memory cues are ranked by position, not list order: 10000, 20000, 20000, 30000 take ranks 1 to
  // 4. Intro uses up rank 1 although it shows its own name, and of the two at 20000 the earlier in
  // the list comes first.
  const std::vector<CdjCue> cues = {
      {"", 30000, 0, 0, false, false},    {"Intro", 10000, 0, 0, false, false},
      {"", 20000, 0, 0, false, false},    {"", 500, 0, 3, true, false},
      {"Vocal", 600, 0, 2, true, false},  {"", 700, 0, 0, true, false},
      {"", 20000, 30000, 0, false, true},
  };
  const std::vector<qtn::CueMsg> expected = {
      {30.0f, "4", false},   {10.0f, "Intro", false}, {20.0f, "2", false}, {0.5f, "C", true},
      {0.6f, "Vocal", true}, {0.7f, "Hot cue", true}, {20.0f, "3", false},
  };
  EXPECT_EQ(cue_msgs(cues), expected);
  EXPECT_TRUE(cue_msgs({}).empty());
}

}  // namespace
}  // namespace prolink
