// Golden bytes of the QTN records, written by hand from the wire forms.

#include <gtest/gtest.h>

#include "mp_builder.h"
#include "qtn/messages.h"

namespace {

using qtn_test::hex;
using qtn_test::Mp;
using qtn_test::to_hex;

// An empty result is reported by EXPECT and turned into "", so the caller's comparison fails too
// instead of reading a value that isn't there. ASSERT can't be used here because it needs a
// function returning void.
template <typename R>
std::string encoded_hex(const R& r) {
  auto b = qtn::encode(r);
  EXPECT_TRUE(b.has_value());
  return b ? to_hex(*b) : "";
}

// Both sides of a comparison become spaced hex pairs, so a mismatch prints as bytes that can be
// read against the format tables.
std::string hex_of(const Mp& m) { return to_hex(m.bytes()); }

// Key order and number width are both part of the expected bytes. Doubles take marker cb and eight
// bytes, the float EQ fields take ca and four, and neither shrinks for whole values: 128 as a
// double is 40 60 followed by six zero bytes, not the integer 80.
TEST(QtnEncode, DeckPacketWritesEveryFloatInItsOwnWidthAndIntsShortest) {
  qtn::DeckPacket p;
  p.pitch = 1.0;
  p.position = 0;
  p.position2 = 0;
  p.normalized_position = 0;
  p.bpm = 128;
  p.length = 300;
  p.eq_low = 0;
  p.eq_mid = 0.5f;
  p.eq_high = 1.0f;
  p.deck = 5;
  p.beat = 1;
  p.state = 3;
  Mp want;
  // The map header is 0x80 plus the number of keys, so twelve fields give 8c. A field added to the
  // packet changes this byte as well as the entries after it.
  want.raw({0x8c})
      .fixstr("Pitch")
      .raw({0xcb})
      .append(hex("3f f0 00 00 00 00 00 00"))
      .fixstr("Position")
      .raw({0xcb})
      .repeat(0, 8)
      .fixstr("Position2")
      .raw({0xcb})
      .repeat(0, 8)
      .raw({0xb2})
      .chars("NormalizedPosition")
      .raw({0xcb})
      .repeat(0, 8)
      .fixstr("BPM")
      .raw({0xcb})
      .append(hex("40 60 00 00 00 00 00 00"))
      .fixstr("Length")
      .raw({0xcb})
      .append(hex("40 72 c0 00 00 00 00 00"))
      .fixstr("EQLow")
      .raw({0xca, 0, 0, 0, 0})
      .fixstr("EQMid")
      .raw({0xca, 0x3f, 0, 0, 0})
      .fixstr("EQHigh")
      .raw({0xca, 0x3f, 0x80, 0, 0})
      .fixstr("Deck")
      .raw({0x05})
      .fixstr("Beat")
      .raw({0x01})
      .fixstr("State")
      .raw({0x03});
  EXPECT_EQ(encoded_hex(p), hex_of(want));
}

TEST(QtnEncode, SmallFieldsTakeTheShortestUnsignedFormAndNegativeZeroStaysAFloat) {
  qtn::DeckPacket p;
  // -0.0 compares equal to 0, so an encoder that tested for zero could lose the sign. Only the bit
  // pattern, with 80 as its first byte, shows that it was kept.
  p.pitch = -0.0;
  p.deck = 200;
  p.beat = 127;
  p.state = 128;
  auto b = qtn::encode(p).value();
  // Begins 8c a5 "Pitch" cb and the bits of -0.0.
  EXPECT_EQ(to_hex(std::span(b).first(16)),
            hex_of(Mp().raw({0x8c}).fixstr("Pitch").raw({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})));
  // The last 21 bytes are the three small fields: Deck takes 5 + 2, Beat 5 + 1 and State 6 + 2.
  // The values sit around the one-byte limit: 127 is still the single byte 7f, while 128 needs the
  // marker cc before it.
  const std::string tail = to_hex(std::span(b).last(21));
  EXPECT_EQ(tail, hex_of(Mp().fixstr("Deck")
                             .raw({0xcc, 0xc8})
                             .fixstr("Beat")
                             .raw({0x7f})
                             .fixstr("State")
                             .raw({0xcc, 0x80})));
}

// The cases stand on both sides of each width limit. 255 is cc ff, but 256 needs two bytes and
// becomes cd 01 00; 65536 likewise moves from cd to ce. The field is 32 bits wide throughout, so
// only the value can choose the form.
TEST(QtnEncode, UnsignedWidthsFollowTheValueNotTheField) {
  struct Case {
    std::uint32_t beats;
    const char* form;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "cc 80"},
               {255, "cc ff"},
               {256, "cd 01 00"},
               {65535, "cd ff ff"},
               {65536, "ce 00 01 00 00"},
               {0xffffffffu, "ce ff ff ff ff"}};
  for (const auto& c : cases) {
    qtn::BeatgridMarkerMsg m{128.0f, 0.25f, false, c.beats};
    Mp want;
    want.raw({0x84})
        .fixstr("Bpm")
        .raw({0xca, 0x43, 0, 0, 0})
        .fixstr("Position")
        .raw({0xca, 0x3e, 0x80, 0, 0})
        .fixstr("Terminal")
        .raw({0xc2})
        .fixstr("BeatsToNext")
        .append(hex(c.form));
    EXPECT_EQ(encoded_hex(m), hex_of(want)) << c.beats;
  }
  qtn::BinaryMessage big;
  // This is 2^32, the first value that four bytes can't hold, so it needs marker cf and eight
  // bytes.
  big.total = 0x100000000ull;
  auto b = qtn::encode(big).value();
  // The key is part of the searched text, which ties the number to Total and not to equal bytes
  // elsewhere in the message.
  EXPECT_NE(to_hex(b).find(hex_of(Mp().fixstr("Total").raw({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}))),
            std::string::npos);
}

// A fixstr marker holds the length in its low five bits, so 31 is the longest it can carry: a0 +
// 31 = bf. Empty texts are still written, as a0 after their key, and the map keeps its five
// entries.
TEST(QtnEncode, MetaPacketTitlesSwitchFromFixstrToStr8At32Bytes) {
  qtn::MetaPacket p{4, std::string(31, 't'), "Artist A", "", ""};
  Mp want;
  want.raw({0x85})
      .fixstr("Deck")
      .raw({0x04})
      .fixstr("Title")
      .raw({0xbf})
      .chars(std::string(31, 't'))
      .fixstr("Artist")
      .fixstr("Artist A")
      .fixstr("Album")
      .raw({0xa0})
      .fixstr("FilePath")
      .raw({0xa0});
  EXPECT_EQ(encoded_hex(p), hex_of(want));

  // One character more no longer fits in the marker, so the length moves to a byte of its own: d9
  // 20.
  p.title = std::string(32, 't');
  auto b = qtn::encode(p).value();
  EXPECT_NE(to_hex(b).find(hex_of(Mp().fixstr("Title").raw({0xd9, 0x20}))), std::string::npos);
  // 256 is past the 255 that one length byte can hold, so the marker becomes da with the length in
  // two bytes, high byte first.
  p.title = std::string(256, 't');
  b = qtn::encode(p).value();
  EXPECT_NE(to_hex(b).find(hex_of(Mp().fixstr("Title").raw({0xda, 0x01, 0x00}))), std::string::npos);
}

TEST(QtnEncode, EventPacketValuesAreFloat32Arrays) {
  // Both values are whole or half numbers that a float holds exactly: 12.5 is 41 48 00 00 and 14
  // is 41 60 00 00. The 92 before them is an array of two.
  qtn::EventPacket enter{"loop_enter", 9, {12.5f, 14.0f}};
  Mp want;
  want.raw({0x83})
      .fixstr("Event")
      .fixstr("loop_enter")
      .fixstr("Deck")
      .raw({0x09})
      .fixstr("Values")
      .raw({0x92, 0xca, 0x41, 0x48, 0, 0, 0xca, 0x41, 0x60, 0, 0});
  EXPECT_EQ(encoded_hex(enter), hex_of(want));

  // An event without values keeps its Values key and writes the empty array 90; the last eight
  // bytes are the seven of the key and that one.
  qtn::EventPacket exit{"loop_exit", 1, {}};
  auto b = qtn::encode(exit).value();
  EXPECT_EQ(to_hex(std::span(b).last(8)), hex_of(Mp().fixstr("Values").raw({0x90})));
}

TEST(QtnEncode, ControlPacket) {
  // The five fader values all differ, so two fields swapped in the packet or the encoder would
  // change the bytes. Active is an integer and takes the single byte 00, unlike the zero of
  // UpfaderB, which stays a full double.
  qtn::ControlPacket p{0.5, 0, 1.0, 0.25, 0.75, 0, ""};
  Mp want;
  want.raw({0x87})
      .fixstr("UpfaderA")
      .raw({0xcb})
      .append(hex("3f e0 00 00 00 00 00 00"))
      .fixstr("UpfaderB")
      .raw({0xcb})
      .repeat(0, 8)
      .fixstr("UpfaderC")
      .raw({0xcb})
      .append(hex("3f f0 00 00 00 00 00 00"))
      .fixstr("UpfaderD")
      .raw({0xcb})
      .append(hex("3f d0 00 00 00 00 00 00"))
      .fixstr("Crossfader")
      .raw({0xcb})
      .append(hex("3f e8 00 00 00 00 00 00"))
      .fixstr("Active")
      .raw({0x00})
      .fixstr("AppState")
      .raw({0xa0});
  EXPECT_EQ(encoded_hex(p), hex_of(want));
}

TEST(QtnEncode, PayloadsCarryA32ByteBinHash) {
  // The key is 32 characters long and goes into the hash as those characters, not as the 16 bytes
  // they spell, so it fills the field exactly.
  const std::string key = "900150983cd24fb0d6963f7d28e17f72";
  qtn::CuesPayload cues{qtn::payload_hash(key), {{1.5f, "Drop", true}}};
  Mp want;
  want.raw({0x82})
      .fixstr("Hash")
      .bin8(key)
      .fixstr("Cues")
      .raw({0x91, 0x83})
      .fixstr("Time")
      .raw({0xca, 0x3f, 0xc0, 0, 0})
      .fixstr("Name")
      .fixstr("Drop")
      .fixstr("Hotcue")
      .raw({0xc3});
  EXPECT_EQ(encoded_hex(cues), hex_of(want));

  qtn::CuesPayload none{qtn::payload_hash(key), {}};
  auto b = qtn::encode(none).value();
  EXPECT_EQ(to_hex(std::span(b).last(6)), hex_of(Mp().fixstr("Cues").raw({0x90})));

  // 300 bytes are more than a one-byte length can give, so the data takes marker c5 and the length
  // 01 2c (1 * 256 + 44).
  std::vector<std::uint8_t> data(300, 0x5a);
  qtn::WaveformPayload wf{qtn::payload_hash(key), data, true};
  Mp wwant;
  wwant.raw({0x83})
      .fixstr("Hash")
      .bin8(key)
      .fixstr("Data")
      .raw({0xc5, 0x01, 0x2c})
      .append(data)
      .fixstr("Replace")
      .raw({0xc3});
  EXPECT_EQ(encoded_hex(wf), hex_of(wwant));
  // The frame around the data, for sends that share the data instead of copying it.
  for (const std::size_t n : {std::size_t{0}, std::size_t{300}, std::size_t{70000}}) {
    const std::vector<std::uint8_t> d(n, 0x5a);
    // The frame is built from the length alone, so its head must already announce the right number
    // of data bytes. The three sizes need a length of one, two and four bytes, and joined with the
    // data each must equal the full encoding.
    const auto frame = qtn::encode_waveform_frame(qtn::payload_hash(key), n, true).value();
    std::vector<std::uint8_t> joined = frame.head;
    joined.insert(joined.end(), d.begin(), d.end());
    joined.insert(joined.end(), frame.tail.begin(), frame.tail.end());
    EXPECT_EQ(joined, qtn::encode(qtn::WaveformPayload{qtn::payload_hash(key), d, true}).value()) << n;
  }

  // Total is 300 beside a single marker: it is written as given and not counted from the list.
  qtn::BeatgridPayload bg{qtn::payload_hash(key), 300, {{128.0f, 0.25f, true, 0}}};
  Mp bwant;
  bwant.raw({0x83})
      .fixstr("Hash")
      .bin8(key)
      .fixstr("Total")
      .raw({0xcd, 0x01, 0x2c})
      .fixstr("Markers")
      .raw({0x91, 0x84})
      .fixstr("Bpm")
      .raw({0xca, 0x43, 0, 0, 0})
      .fixstr("Position")
      .raw({0xca, 0x3e, 0x80, 0, 0})
      .fixstr("Terminal")
      .raw({0xc3})
      .fixstr("BeatsToNext")
      .raw({0x00});
  EXPECT_EQ(encoded_hex(bg), hex_of(bwant));
}

// The hash field is always 32 bytes: "abc" is followed by 29 zeros, and a key of 35 characters
// loses its last three.
TEST(QtnEncode, PayloadHashPadsShortKeysAndCutsLongOnes) {
  auto shorter = qtn::payload_hash("abc");
  EXPECT_EQ(to_hex(shorter), to_hex(Mp().chars("abc").repeat(0, 29).bytes()));
  const std::string long_key = std::string(32, 'a').append("bcd");
  auto longer = qtn::payload_hash(long_key);
  EXPECT_EQ(to_hex(longer), to_hex(Mp().chars(std::string(32, 'a')).bytes()));
}

// The digest is written as 32 hex characters, which is the length payload_hash keeps whole, with
// no padding or cut.
TEST(QtnEncode, TrackKeyIsLowercaseHexMd5OfTheTitle) {
  EXPECT_EQ(qtn::track_key("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(qtn::track_key(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A hint may be larger than the encoded message but never smaller. The inputs push the variable
// parts to long forms: 40 markers and 20 cues pass the 15 a one-byte array header can count, the
// 300-character names need two length bytes, and 70000 data bytes need four.
TEST(QtnEncode, SizeHintsCoverTheLargestForms) {
  const auto hash = qtn::payload_hash("k");
  std::vector<qtn::BeatgridMarkerMsg> markers(40, {128.0f, 1.0f, false, 0xffffffffu});
  const qtn::BeatgridPayload grid{hash, 0xffffffffu, markers};
  EXPECT_LE(qtn::encode(grid).value().size(), qtn::encoded_size_hint(grid));
  std::vector<qtn::CueMsg> cues(20, {1.0f, std::string(300, 'n'), true});
  const qtn::CuesPayload cue_list{hash, cues};
  EXPECT_LE(qtn::encode(cue_list).value().size(), qtn::encoded_size_hint(cue_list));
  const qtn::WaveformPayload wave{hash, std::vector<std::uint8_t>(70000, 1), true};
  EXPECT_LE(qtn::encode(wave).value().size(), qtn::encoded_size_hint(wave));
}

// The buffer starts with one byte, as a datagram does with its type, and the message must follow
// it without clearing or overwriting it. 87 is the header of the seven-entry control map.
TEST(QtnEncode, EncodeIntoAppendsAfterExistingBytes) {
  std::vector<std::uint8_t> buf{0x01};
  ASSERT_TRUE(qtn::encode_into(qtn::ControlPacket{}, buf));
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x87);
}

}  // namespace
