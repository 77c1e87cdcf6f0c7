/*
 * Feeds on-air packets through parse_on_air and apply_on_air and reads the result back as channel
 * levels. The flags share the observer state with the mixer's level packets, so the tests also
 * apply both kinds in either order. Both apply functions return true for the first packet that
 * makes the mixer known.
 */
#include "prolink/on_air.h"

#include <gtest/gtest.h>

#include "prolink/mixer_levels.h"
#include "prolink/mixer_packet.h"
#include "wire_fixture.h"

namespace prolink {
namespace {

using test::Wire;

// The length must be exactly 45 and the type 0x03; one byte less or more is refused.
TEST(OnAir, LengthBoundaries) {
  EXPECT_FALSE(parse_on_air(Wire(44, 0x03)));
  EXPECT_TRUE(parse_on_air(Wire(45, 0x03)));
  EXPECT_FALSE(parse_on_air(Wire(46, 0x03)));
  EXPECT_FALSE(parse_on_air(Wire(45, 0x28)));
}

TEST(OnAir, FlagsBecomeLevelsAndLeaveTheRest) {
  Wire w(45, 0x03);
  // Bytes 36 to 41 hold one flag per channel, and any nonzero value means on: 0x01, 0xff and 0x80
  // all become 1.
  w.text(11, "DJM-V10").u8(36, 0x01).u8(37, 0x00).u8(38, 0xff).u8(39, 0x00).u8(40, 0x80).u8(41, 0x00);
  const auto p = parse_on_air(w);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name.view(), "DJM-V10");
  ObserverState st;
  EXPECT_TRUE(apply_on_air(st, *p, "10.0.0.50", rt::Instant{}));
  const double want[] = {1, 0, 1, 0, 1, 0};
  const auto levels = channel_levels(st, rt::Instant{});
  for (std::size_t c = 0; c < 6; ++c) EXPECT_DOUBLE_EQ(levels[c], want[c]) << c;
  EXPECT_TRUE(st.mixer_present);
  // The flags stand beside what the mixer's level packets stored, and give
  // way to them.
  DjmStatus sent;
  sent.channels[1] = {0.5, 0.1, 0.2, 0.3};
  sent.crossfader = 0.4;
  // False, because the on-air packet has already made this mixer known.
  EXPECT_FALSE(apply_djm_status(st, sent, "10.0.0.50", rt::Instant{}));
  EXPECT_FALSE(apply_on_air(st, *p, "10.0.0.50", rt::Instant{}));
  const auto told = told_mixer_levels(st, rt::Instant{});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->channels[1], (MixerChannel{0.5, 0.1, 0.2, 0.3}));
  EXPECT_DOUBLE_EQ(told->crossfader, 0.4);
  EXPECT_EQ(st.mixers[st.followed_mixer].on_air, p->on_air);
}

TEST(OnAir, MixerStatusFirstSuppressesOnAirLine) {
  ObserverState st;
  EXPECT_TRUE(apply_djm_status(st, *parse_djm_status(Wire(181, 0x39)), "10.0.0.50", rt::Instant{}));
  EXPECT_FALSE(apply_on_air(st, *parse_on_air(Wire(45, 0x03)), "10.0.0.50", rt::Instant{}));
  EXPECT_EQ(parse_on_air(Wire(45, 0x03))->name.view(), "");
  EXPECT_EQ(on_air_first_line("DJM-V10", "10.0.0.50"), "Mixer (on-air): DJM-V10 at 10.0.0.50");
}

}  // namespace
}  // namespace prolink
