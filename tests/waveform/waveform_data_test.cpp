/*
 * Pins the exact bytes write_binary produces, with and without colours, so a layout change fails
 * here.
 */
#include "waveform/waveform_data.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WriteBinary, HeaderPeaksAndColourBlockAsLaidOut) {
  waveform::WaveformData d;
  d.sample_rate = 48000;
  d.column_count = 2;
  d.peaks = {-128, 127, -1, 0};
  d.colors = {{1, 2, 3}, {250, 251, 252}};
  // Header integers are little-endian: 48000 is 0xbb80, stored as 80 bb 00 00.
  const Bytes expected = {0x02, 0,   0,    0,   0x01, 0, 0,    0, 0x80, 0xbb, 0,    0,    0x7c, 0,
                          0,    0,   0x08, 0,   0,    0, 0x02, 0, 0,    0,    0x80, 0x7f, 0xff, 0x00,
                          'C',  'L', 'R',  'S', 0x02, 0, 0,    0, 1,    2,    3,    250,  251,  252};
  EXPECT_EQ(waveform::write_binary(d), expected);
  // 24 header bytes and 8 for the CLRS tag and count, then two peak and three colour bytes per
  // column.
  EXPECT_EQ(expected.size(), 32u + 5 * 2);
}

TEST(WriteBinary, WithoutColoursTheFormEndsAfterThePeaks) {
  waveform::WaveformData d;
  d.column_count = 1;
  d.peaks = {-5, 5};
  const Bytes out = waveform::write_binary(d);
  ASSERT_EQ(out.size(), 24u + 2);
  EXPECT_EQ(out[24], 0xfb);
  EXPECT_EQ(out[25], 0x05);
  // With no columns the header is still written whole.
  waveform::WaveformData empty;
  EXPECT_EQ(waveform::write_binary(empty).size(), 24u);
}

}  // namespace
