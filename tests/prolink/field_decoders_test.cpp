/*
 * Checks the decoders that turn fixed-size wire fields into UTF-8 text: UTF-16BE strings, 20-byte
 * device names and LKDC track blocks, along with the reversible byte scrambling a block may carry.
 * Text decoders that come in a string-returning form and a fixed-buffer form are run on the same
 * table rows, so the two forms cannot drift apart. The garbage-title rule is tested alone and
 * again through the LKDC parser, which refuses a block whose title fails it. Each test builds its
 * own input, so their order does not matter.
 */
#include "prolink/field_decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prolink {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Utf16Case {
  Bytes in;
  // Counts 16-bit units, not bytes or characters. A surrogate pair uses two, so a limit of 1 cuts
  // U+1F600 in half and yields one U+FFFD.
  std::size_t max_units;
  std::string want;
};

// An unpaired surrogate costs one U+FFFD and decoding resumes at the very next unit, which is why
// the 'A' after a lone surrogate survives.
TEST(FieldDecoders, Utf16Table) {
  const std::vector<Utf16Case> cases = {
      {{0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x43}, 128, "AB"},  // stops at the NUL unit
      {{0x00, 0x41, 0x00, 0x42}, 1, "A"},                             // max_units
      {{0x00, 0x41, 0x00, 0x42, 0x00}, 128, "AB"},                    // odd byte never read
      {{0x00}, 128, ""},
      {{}, 128, ""},
      {{0xD8, 0x00}, 128, "\xEF\xBF\xBD"},  // lone high surrogate
      {{0xDC, 0x00, 0x00, 0x41},
       128,
       "\xEF\xBF\xBD"
       "A"},  // lone low surrogate
      {{0xD8, 0x00, 0x00, 0x41},
       128,
       "\xEF\xBF\xBD"
       "A"},                                                    // high not followed by low
      {{0xD8, 0x3D, 0xDE, 0x00}, 128, "\xF0\x9F\x98\x80"},      // pair U+1F600
      {{0xD8, 0x3D, 0xDE, 0x00}, 1, "\xEF\xBF\xBD"},            // pair cut by max_units
      {{0x00, 0xE9, 0x30, 0x42}, 128, "\xC3\xA9\xE3\x81\x82"},  // é, hiragana a
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16be_to_string(c.in, c.max_units), c.want);
    TrackText t;
    utf16be_to_text(c.in, c.max_units, t);
    EXPECT_EQ(t.view(), c.want);
  }
}

// Three bytes per unit is the most UTF-8 can need here: U+FFFD takes 3 for one unit, while a pair
// takes 4 for two. TrackText must therefore hold 128 * 3 = 384 bytes.
TEST(FieldDecoders, Utf16FixedFormHoldsWorstCase) {
  Bytes in;
  for (int i = 0; i < 128; ++i) in.insert(in.end(), {0xD8, 0x00});  // 128 x U+FFFD = 384 bytes
  TrackText t;
  utf16be_to_text(in, 128, t);
  EXPECT_EQ(t.size(), 384u);
  EXPECT_EQ(std::string(t.view()), utf16be_to_string(in, 128));
}

struct NameCase {
  Bytes in;
  std::string want;
};

TEST(FieldDecoders, DeviceNameTable) {
  auto field = [](std::string_view s) {
    Bytes b(s.begin(), s.end());
    // Pads with NULs to the width of the wire field. A name that starts with NUL needs an explicit
    // string_view length, since a plain literal would end at that NUL.
    b.resize(20, 0);
    return b;
  };
  const std::vector<NameCase> cases = {
      {field("CDJ-3000"), "CDJ-3000"},
      {field(std::string_view("\0CDJ", 4)), ""},
      {field("  XDJ-1000  "), "XDJ-1000"},
      {field("CD\x01J-3000"), "CDJ-3000"},
      {field("A\xFF"
             "B"),
       "A\xEF\xBF\xBD"
       "B"},
      {field("\tDJM\n"), "DJM"},
      {field("DJ\x7FM"), "DJM"},
      {field("DJ\xC2\x85M"), "DJM"},  // U+0085 removed
      {field("\xC2\xA0"
             "DJM\xE3\x80\x80"),
       "DJM"},                              // NBSP and ideographic space trimmed
      {field("CDJ 3000"), "CDJ 3000"},      // inner space kept
      {field("\xE2\x82"), "\xEF\xBF\xBD"},  // truncated sequence
      {field("   "), ""},
      {text_bytes("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNOPQRST"},  // no NUL at all
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_device_name(c.in), c.want);
    NameText t;
    decode_device_name_to(c.in, t);
    EXPECT_EQ(t.view(), c.want);
  }
}

TEST(FieldDecoders, DeviceNameFixedFormHoldsWorstCase) {
  const Bytes in(20, 0xFF);  // 20 x U+FFFD = 60 bytes
  NameText t;
  decode_device_name_to(in, t);
  EXPECT_EQ(t.size(), 60u);
}

// Plain characters are weighed against characters, not bytes: "ab" plus two kana is 2 of 4 and
// passes, though it is only 2 of 8 bytes. One 'a' with three kana is 1 of 4 and fails.
TEST(FieldDecoders, GarbageTitleTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"abc", false},
      {"aaaa", true},
      {"aaaaaaaaaaxy", true},                                                  // ten identical, then others
      {"aaaaaaaaab", false},                                                   // nine identical, then another
      {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88\xE3\x81\x8A", true},  // five kana
      {"Caf\xC3\xA9 del Mar", false},
      {"ab\xE3\x81\x82\xE3\x81\x84", false},  // exactly half plain
      {"a\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looks_like_garbage_title(text), want) << text;
}

// LKDC block written from its layout: key, marker, title at 16, artist at 272,
// tempo word at 528.
Bytes lkdc_block(std::uint8_t key, std::uint8_t marker, std::u16string_view title, std::u16string_view artist,
                 std::uint16_t tempo, std::size_t size = kLkdcMinSize) {
  // The tempo word ends at byte 529, so size must be at least 530. A title over 128 units would
  // run into the artist, as 16 + 2 * 128 = 272.
  Bytes b(size, 0);
  b[0] = key;
  b[1] = marker;
  for (std::size_t i = 0; i < title.size(); ++i) {
    b[16 + 2 * i] = static_cast<std::uint8_t>(title[i] >> 8);
    b[17 + 2 * i] = static_cast<std::uint8_t>(title[i]);
  }
  for (std::size_t i = 0; i < artist.size(); ++i) {
    b[272 + 2 * i] = static_cast<std::uint8_t>(artist[i] >> 8);
    b[273 + 2 * i] = static_cast<std::uint8_t>(artist[i]);
  }
  b[528] = static_cast<std::uint8_t>(tempo >> 8);
  b[529] = static_cast<std::uint8_t>(tempo);
  return b;
}

TEST(FieldDecoders, LkdcBlock) {
  auto r = lkdc_parse_track_info_with_device(lkdc_block(3, 1, u"Hello", u"Artist", 12800));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Hello");
  EXPECT_EQ(r->artist, "Artist");
  EXPECT_EQ(r->tempo, 12800);

  // Refused in turn: a block that is too short, a marker of 0, a title of ten identical
  // characters, and empty input. An empty title is not garbage, so the block after these still
  // parses.
  EXPECT_FALSE(lkdc_parse_track_info_with_device(lkdc_block(3, 1, u"Hello", u"A", 1, 547)));
  EXPECT_FALSE(lkdc_parse_track_info_with_device(lkdc_block(3, 0, u"Hello", u"A", 1)));
  EXPECT_FALSE(lkdc_parse_track_info_with_device(lkdc_block(3, 1, u"zzzzzzzzzz", u"A", 1)));
  EXPECT_FALSE(lkdc_parse_track_info_with_device({}));

  auto empty_title = lkdc_parse_track_info_with_device(lkdc_block(2, 1, u"", u"Someone", 9000));
  ASSERT_TRUE(empty_title);
  EXPECT_EQ(empty_title->title, "");
  EXPECT_EQ(empty_title->artist, "Someone");
  EXPECT_EQ(empty_title->tempo, 9000);

  // A 128-unit title without terminator stops at the field's end, not in the artist.
  std::u16string long_title(128, u'x');
  // Ends the leading run after one character; otherwise the title would be refused as garbage. The
  // 126 x that follow do no harm, so only a run at the start counts.
  long_title[1] = u'y';
  auto full = lkdc_parse_track_info_with_device(lkdc_block(1, 1, long_title, u"B", 1, 700));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title.size(), 128u);
  EXPECT_EQ(full->artist, "B");
}

TEST(FieldDecoders, LkdcScrambledBlock) {
  Bytes b = lkdc_block(0x25, 1, u"Scrambled", u"Player", 12345, 600);
  // Key and marker stay readable because scrambling starts at byte 16, with positions counted from
  // there. Key 0x25 selects the transformation; keys 1 to 3 in the test above do not, so those
  // blocks are read as they are.
  pdj_obfuscate(0x25, std::span(b).subspan(16));
  auto r = lkdc_parse_track_info_with_device(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Scrambled");
  EXPECT_EQ(r->artist, "Player");
  EXPECT_EQ(r->tempo, 12345);
}

TEST(FieldDecoders, ScrambleKeySelection) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int k = 0; k < 256; ++k) {
    const auto key = static_cast<std::uint8_t>(k);
    const bool want = (k >= 0x20 && k <= 0x5F) || (k >= 0x80 && k <= 0xBF);
    EXPECT_EQ(pdj_key_selects_transformation(key), want) << k;
  }
}

TEST(FieldDecoders, ScrambleRoundTripAndNonSelectingKeysLeaveBytes) {
  Bytes plain(300);
  // Since 7 is odd, the first 256 bytes take each byte value once, so the round trip covers every
  // value under every key.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (int k = 0; k < 256; ++k) {
    const auto key = static_cast<std::uint8_t>(k);
    Bytes b = plain;
    pdj_obfuscate(key, b);
    if (pdj_key_selects_transformation(key)) {
      EXPECT_NE(b, plain) << k;
    } else {
      EXPECT_EQ(b, plain) << k;
    }
    pdj_deobfuscate(key, b);
    EXPECT_EQ(b, plain) << k;
    Bytes d = plain;
    pdj_deobfuscate(key, d);
    if (!pdj_key_selects_transformation(key)) {
      EXPECT_EQ(d, plain) << k;
    }
  }
  Bytes empty;
  pdj_deobfuscate(0x30, empty);
  EXPECT_TRUE(empty.empty());
}

TEST(FieldDecoders, ScrambleMatchesHandComputedBytes) {
  // Key 0x9f (rotation 4) over 00 11 22 33: rotl(b ^ (key*0x4d + i*0x9b + 0x3c), 4).
  Bytes b = {0x00, 0x11, 0x22, 0x33};
  // For i = 1 the mask is 0x0f + 0x9b = 0xaa, kept to 8 bits; 0x11 ^ 0xaa = 0xbb, and rotating by
  // 4 leaves 0xbb. For i = 2 the mask wraps to 0x45, giving 0x67 and then 0x76.
  pdj_obfuscate(0x9f, b);
  EXPECT_EQ(b, (Bytes{0xf0, 0xbb, 0x76, 0x3d}));
  pdj_deobfuscate(0x9f, b);
  EXPECT_EQ(b, (Bytes{0x00, 0x11, 0x22, 0x33}));
}

TEST(FieldDecoders, ScramblePositionTakesPartAndPrefixesAgree) {
  Bytes same(64, 0x42);
  Bytes whole = same;
  pdj_deobfuscate(0x90, whole);
  EXPECT_NE(whole[0], whole[1]);
  // Unscrambling only the first 20 bytes must match the start of the whole, so a byte's result may
  // not depend on the buffer's length or on later bytes.
  Bytes prefix(same.begin(), same.begin() + 20);
  pdj_deobfuscate(0x90, prefix);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), whole.begin()));
}

}  // namespace
}  // namespace prolink
