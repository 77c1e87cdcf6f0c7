/*
 * Checks how CDJ waveform bytes become peaks and colours, using small hand-made byte strings, so
 * no audio files are needed. The byte width of a column decides how its height and colour are
 * read, and an optional preview takes the place of the colours. The preview decoder is tested by
 * itself on six-byte entries.
 */
#include "waveform/cdj_convert.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using waveform::Rgb;

struct CountCase {
  std::uint16_t bytes_per_column;
  std::size_t byte_count;
  std::size_t source_columns;
  std::uint32_t output_columns;
};

// A width of 0 is read as 1, and bytes that do not fill a column are dropped: 7 bytes at width 3
// give 2 columns. The expected outputs fit 294 / 124 per source column, rounded up: 150 columns
// give 355.6, so 356.
TEST(CdjConvert, ColumnCounts) {
  const std::vector<CountCase> cases = {
      {1, 150, 150, 356}, {0, 150, 150, 356}, {1, 1, 1, 3}, {3, 7, 2, 5}, {2, 1, 0, 0}, {1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes w(c.byte_count, 0x1f);
    EXPECT_EQ(waveform::cdj_source_columns(c.bytes_per_column, w.size()), c.source_columns);
    const auto d = waveform::convert_cdj_waveform(c.bytes_per_column, w, std::nullopt);
    EXPECT_EQ(d.column_count, c.output_columns) << c.bytes_per_column << "/" << c.byte_count;
    EXPECT_EQ(d.peaks.size(), 2u * d.column_count);
    EXPECT_EQ(d.colors.size(), d.column_count);
    EXPECT_EQ(d.sample_rate, 44100u);
  }
}

TEST(CdjConvert, HeightsAndColoursOfBothForms) {
  // One-byte columns: full height 31 with colour index 3.
  const Bytes one(150, static_cast<std::uint8_t>((3 << 5) | 31));
  auto d = waveform::convert_cdj_waveform(1, one, std::nullopt);
  EXPECT_EQ(d.peaks[0], -91);
  EXPECT_EQ(d.peaks[1], 91);
  EXPECT_EQ(d.colors[0], (Rgb{40, 192, 80}));
  // Wide columns: min(a, b) / 255 and (b, b, 255); the third byte is skipped.
  const Bytes wide = {255, 255, 9, 255, 0, 9, 7};
  d = waveform::convert_cdj_waveform(3, wide, std::nullopt);
  EXPECT_EQ(d.peaks[1], 91);
  EXPECT_EQ(d.colors[0], (Rgb{255, 255, 255}));
  // Column 1 has b = 0: blue, height 0.
  const auto last = d.column_count - 1;
  EXPECT_EQ(d.colors[last], (Rgb{0, 0, 255}));
  EXPECT_EQ(d.peaks[2 * last + 1], 0);
}

TEST(CdjConvert, PreviewColoursStretchOverTheWholeOutput) {
  const Bytes w(10, 31);
  const std::optional<std::vector<Rgb>> single = std::vector<Rgb>{{10, 20, 30}};
  auto d = waveform::convert_cdj_waveform(1, w, single);
  for (const auto& c : d.colors) EXPECT_EQ(c, (Rgb{10, 20, 30}));
  const std::optional<std::vector<Rgb>> two = std::vector<Rgb>{{0, 0, 0}, {200, 100, 50}};
  d = waveform::convert_cdj_waveform(1, w, two);
  EXPECT_EQ(d.colors.front(), (Rgb{0, 0, 0}));
  // The last column sits just short of the second entry.
  EXPECT_GT(d.colors.back().r, 180);
  // An empty preview is no preview.
  const std::optional<std::vector<Rgb>> empty = std::vector<Rgb>{};
  // Byte 31 holds colour index 0 in its top three bits and height 31 below them, so the first
  // palette entry shows when no preview replaces it.
  EXPECT_EQ(waveform::convert_cdj_waveform(1, w, empty).colors.front(), waveform::kCdjWaveformColours[0]);
}

// Each whole six-byte entry gives one colour, scaled so that its largest component becomes 255:
// 100 beside 300 gives 85. An all-zero entry stays black, and five bytes give no entry.
TEST(CdjConvert, DecodePreviewRgb) {
  struct Case {
    Bytes in;
    std::vector<Rgb> out;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, {{0, 0, 0}}},
      {{0, 128, 100, 50, 0, 0}, {{255, 0, 0}}},            // m 100, e 0
      {{0, 0, 0, 0, 0, 200}, {{0, 0, 255}}},               // e from byte 5 alone
      {{0, 228, 100, 0, 0, 0}, {{85, 85, 255}}},           // e = 3 * 100 = 300
      {{0, 0, 50, 100, 9, 100, 1, 2}, {{255, 255, 255}}},  // trailing bytes ignored
      {{1, 2, 3, 4, 5}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(waveform::decode_preview_rgb(c.in), c.out);
}

}  // namespace
