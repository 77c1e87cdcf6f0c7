/*
 * Checks the mixer status and timing packet code in memory, with no sockets. Bytes are written
 * into a buffer by position, parsed, and the parsed value is applied to an ObserverState, whose
 * records are then compared with the bytes put in. Both packet kinds carry type 0x39 and differ by
 * length: 24 bytes for timing, at least 181 for mixer status. Timing records are scrambled with a
 * key sent in byte 11, so the tests cover the builder and the parser separately as well as
 * together.
 */
#include "prolink/mixer_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "prolink/field_decoders.h"
#include "wire_fixture.h"

namespace prolink {
namespace {

using test::Wire;

TEST(MixerPacket, LengthBoundary) {
  // The crossfader sits in byte 180, so 181 bytes is the shortest packet that holds every field
  // read. Longer packets pass, while another type byte fails even at a valid length.
  EXPECT_FALSE(parse_djm_status(Wire(180, 0x39)));
  EXPECT_TRUE(parse_djm_status(Wire(181, 0x39)));
  EXPECT_TRUE(parse_djm_status(Wire(400, 0x39)));
  EXPECT_FALSE(parse_djm_status(Wire(181, 0x0a)));
}

TEST(MixerPacket, EveryChannelValueAndCrossfader) {
  Wire w(181, 0x39);
  w.text(11, "DJM900NXS2");
  // Distinct bytes per field, from the channel table (positions 39/40/42/47 + 24k).
  for (std::size_t k = 0; k < 6; ++k) {
    // Channel k starts 24 bytes after channel k - 1, so the last fader is at 47 + 24 * 5 = 167.
    // Distinct values expose a swapped field or a wrong stride.
    w.u8(39 + 24 * k, static_cast<std::uint8_t>(10 + k));
    w.u8(40 + 24 * k, static_cast<std::uint8_t>(20 + k));
    w.u8(42 + 24 * k, static_cast<std::uint8_t>(30 + k));
    w.u8(47 + 24 * k, static_cast<std::uint8_t>(40 + k));
  }
  w.u8(41, 0xff).u8(43, 0xff);  // neighbouring bytes are not read
  w.u8(180, 51);
  const auto s = parse_djm_status(w);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name.view(), "DJM900NXS2");
  ObserverState st;
  EXPECT_TRUE(apply_djm_status(st, *s, "10.0.0.50", rt::Instant{}));
  const MixerRecord& r = st.mixers[st.followed_mixer];
  EXPECT_EQ(r.source, "10.0.0.50");
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(r.mixer_channels[k].eq_high, (10 + k) / 255.0);
    EXPECT_DOUBLE_EQ(r.mixer_channels[k].eq_mid, (20 + k) / 255.0);
    EXPECT_DOUBLE_EQ(r.mixer_channels[k].eq_low, (30 + k) / 255.0);
    EXPECT_DOUBLE_EQ(r.mixer_channels[k].fader, (40 + k) / 255.0);
  }
  // The byte 51 is scaled by 255: 51 / 255 = 0.2.
  EXPECT_DOUBLE_EQ(r.crossfader, 0.2);
  EXPECT_TRUE(st.mixer_present);
  EXPECT_FALSE(apply_djm_status(st, *s, "10.0.0.50", rt::Instant{}))
      << "only the first packet reports first presence";
}

TEST(MixerPacket, ExtremesAndEmptyName) {
  Wire w(181, 0x39);
  w.u8(47, 255).u8(180, 0).u8(42, 128);
  const auto s = parse_djm_status(w);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->channels[0].fader, 1.0);
  EXPECT_DOUBLE_EQ(s->crossfader, 0.0);
  EXPECT_DOUBLE_EQ(s->channels[0].eq_low, 128 / 255.0);
  EXPECT_EQ(s->name.view(), "");
  EXPECT_EQ(mixer_first_line("DJM-900NXS2", "10.0.0.50"), "Mixer: DJM-900NXS2 at 10.0.0.50");
}

TEST(TimingPacket, BuilderWritesTheDocumentedLayout) {
  auto p = build_timing(0x41, 245, 44100);
  // Header and key in the clear.
  Wire header(24, 0x39);
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + 11, header.bytes().begin()));
  EXPECT_EQ(p[11], 0x41);
  // The record, once descrambled: seconds 245 = 00 f5, 44100 = 00 00 ac 44.
  std::span<std::uint8_t> rec(p.data() + 12, 12);
  pdj_deobfuscate(0x41, rec);
  const std::vector<std::uint8_t> want = {0x00, 0xf5, 0x00, 0x00, 0xac, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(rec.begin(), rec.end()), want);
}

TEST(TimingPacket, ParsesAPacketWrittenByHand) {
  // Key 0x41 in the clear at 11; the record 00 f5 | 00 00 ac 44 | zeros
  // (245 s, 44100 Hz) scrambled byte by byte as rotl(b ^ (key*0x4d + i*0x9b +
  // 0x3c), key >> 5), worked out independently of the code.
  Wire w(24, 0x39);
  // Thirteen bytes fill positions 11 to 23. For i = 0 the mask is 0x41 * 0x4d + 0x3c = 0xc9 in the
  // low byte; 0x00 ^ 0xc9 rotated left by 0x41 >> 5 = 2 gives 0x27.
  const std::uint8_t tail[] = {0x41, 0x27, 0x46, 0xff, 0x6a, 0x66, 0x52, 0xad, 0x18, 0x86, 0xf0, 0x5f, 0xc9};
  for (std::size_t i = 0; i < sizeof tail; ++i) w.u8(11 + i, tail[i]);
  const auto t = parse_timing(w);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->track_seconds, 245);
  EXPECT_EQ(t->sample_rate, 44100u);
  EXPECT_EQ(std::vector<std::uint8_t>(w.bytes()), [] {
    auto p = build_timing(0x41, 245, 44100);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  }());
}

TEST(TimingPacket, ParseAndApply) {
  const auto p = build_timing(0xa3, 301, 48000);
  const auto t = parse_timing(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->track_seconds, 301);
  EXPECT_EQ(t->sample_rate, 48000u);

  ObserverState st;
  // Timing packets name no player, so the deck comes from the sender's address; 0 means that no
  // deck matched.
  EXPECT_EQ(apply_timing(st, "10.0.0.3", *t), 0);
  EXPECT_TRUE(st.decks.empty()) << "unmapped sender changes nothing";
  st.map_ip("10.0.0.3", 3);
  EXPECT_EQ(apply_timing(st, "10.0.0.3", *t), 3);
  EXPECT_EQ(st.deck(3).track_length_ms, 301000u);
  EXPECT_EQ(st.deck(3).sample_rate, 48000u);

  // The largest length, 65535 s, becomes 65535000 ms, which needs the 32-bit field.
  const auto max = parse_timing(build_timing(0x20, 0xffff, 0xffffffff));
  ASSERT_TRUE(max);
  apply_timing(st, "10.0.0.3", *max);
  EXPECT_EQ(st.deck(3).track_length_ms, 65535000u);
}

TEST(TimingPacket, RejectsLengthsTypesAndPlainKeys) {
  auto p = build_timing(0x41, 10, 44100);
  std::vector<std::uint8_t> v(p.begin(), p.end());
  EXPECT_FALSE(parse_timing(std::span(v).first(23)));
  v.push_back(0);
  EXPECT_FALSE(parse_timing(v));
  // Shifted right by 5, these keys give 0, 3, 6 or 7. The keys accepted in the other tests, 0x20,
  // 0x41 and 0xa3, give 1, 2 and 5.
  for (std::uint8_t key : {0x00, 0x03, 0x1f, 0x60, 0x7f, 0xc0, 0xff}) {
    EXPECT_FALSE(parse_timing(build_timing(key, 10, 44100))) << int(key);
  }
  p[10] = 0x0a;
  EXPECT_FALSE(parse_timing(p));
  EXPECT_FALSE(parse_djm_status(build_timing(0x41, 10, 44100))) << "24 bytes is never the mixer form";
}

}  // namespace
}  // namespace prolink
