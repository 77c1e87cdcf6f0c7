/*
 * Turns the players' column data into the bridge's peaks and colours with functions that share no
 * state. convert_cdj_waveform has read_source expand the bytes into heights and colours, then
 * walks the output columns and interpolates between neighbouring source columns. A preview decoded
 * beforehand by decode_preview_rgb replaces those colours and is stretched over the whole length.
 */
#include "waveform/cdj_convert.h"

#include <algorithm>
#include <cmath>

namespace waveform {
namespace {

// Parallel vectors: entry i of both describes source column i.
struct Source {
  std::vector<double> heights;
  std::vector<Rgb> colours;
};

Source read_source(std::uint16_t bytes_per_column, std::span<const std::uint8_t> w) {
  Source s;
  const std::size_t c = cdj_source_columns(bytes_per_column, w.size());
  s.heights.reserve(c);
  s.colours.reserve(c);
  for (std::size_t i = 0; i < c; ++i) {
    if (bytes_per_column <= 1) {
      // 0x5f gives height 31/31 = 1.0 and colour index 2; three bits cannot exceed the table's
      // eight entries.
      const std::uint8_t x = w[i];
      s.heights.push_back(static_cast<double>(x & 0x1f) / 31.0);
      s.colours.push_back(kCdjWaveformColours[x >> 5]);
    } else {
      // Only whole columns are counted, so the second byte is in range. Bytes 200 and 51 give
      // height 0.2 and colour (51, 51, 255).
      const std::uint8_t a = w[i * bytes_per_column];
      const std::uint8_t b = w[i * bytes_per_column + 1];
      s.heights.push_back(static_cast<double>(std::min(a, b)) / 255.0);
      s.colours.push_back({b, b, 255});
    }
  }
  return s;
}

// Rounded half away from zero and clamped; NaN gives lo. A plain cast of an
// out-of-range double is undefined, so clamp first.
int round_clamp(double v, int lo, int hi) {
  // Negated because a comparison with NaN is false.
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int>(std::round(v));
}

std::uint8_t lerp_channel(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(round_clamp(a + (static_cast<double>(b) - a) * t, 0, 255));
}

}  // namespace

std::vector<Rgb> decode_preview_rgb(std::span<const std::uint8_t> preview) {
  std::vector<Rgb> out;
  const std::size_t n = preview.size() / kPreviewColumnBytes;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = preview.subspan(i * kPreviewColumnBytes, kPreviewColumnBytes);
    const unsigned m = std::max(c[2], c[3]);
    // Can reach 255 + 3 * 127 = 636, hence unsigned and the scaling by d below. With bytes 1, 2,
    // 3, 5 = 138, 40, 60, 90: m = 60, e = 120, colour (127, 127, 255).
    const unsigned e = c[5] + 3u * (std::max<unsigned>(c[1], 128) - 128);
    unsigned d = std::max(m, e);
    // An all-zero column becomes black instead of dividing by zero.
    if (d == 0) d = 1;
    out.push_back({static_cast<std::uint8_t>(255 * m / d),
                   static_cast<std::uint8_t>(255 * std::min(m, e) / d),
                   static_cast<std::uint8_t>(255 * e / d)});
  }
  return out;
}

std::size_t cdj_source_columns(std::uint16_t bytes_per_column, std::size_t byte_count) {
  return bytes_per_column <= 1 ? byte_count : byte_count / bytes_per_column;
}

WaveformData convert_cdj_waveform(std::uint16_t bytes_per_column, std::span<const std::uint8_t> waveform,
                                  const std::optional<std::vector<Rgb>>& preview) {
  const Source src = read_source(bytes_per_column, waveform);
  const std::size_t c = src.heights.size();
  // c is a byte count, so the product stays far inside the range of size_t.
  const auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(c) * kCdjColumnRatio));
  const bool use_preview = preview && !preview->empty();

  WaveformData out;
  out.sample_rate = 44100;
  out.samples_per_column = kSamplesPerColumn;
  out.column_count = static_cast<std::uint32_t>(n);
  out.peaks.reserve(2 * n);
  out.colors.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Output column 3 lies at source position 1.265: 26.5% of the way from column 1 to column 2.
    const double p = static_cast<double>(i) / kCdjColumnRatio;
    const auto v_index = static_cast<std::size_t>(std::floor(p));
    const double f = p - static_cast<double>(v_index);
    const double h0 = v_index < c ? src.heights[v_index] : 0.0;
    // The last source column has no right neighbour and holds its height.
    const double h1 = v_index + 1 < c ? src.heights[v_index + 1] : h0;
    // Full height gives 91.44, so a peak of 91.
    const double v = ((h1 - h0) * f + h0) * 127.0 * kCdjPeakGain;
    const int a = round_clamp(v, 0, 127);
    out.peaks.push_back(static_cast<std::int8_t>(-a));
    out.peaks.push_back(static_cast<std::int8_t>(a));

    Rgb cur, next;
    double t = 0;
    if (use_preview) {
      const std::size_t l = preview->size();
      // l is at least 1 here, so l - 1 cannot wrap. With n = 356 and l = 3, column 89 gives q =
      // 0.5, midway between the first two colours.
      const double q = static_cast<double>(i) / static_cast<double>(n) * static_cast<double>(l - 1);
      const auto u = std::min(static_cast<std::size_t>(std::floor(q)), l - 1);
      cur = (*preview)[u];
      next = (*preview)[std::min(l - 1, u + 1)];
      t = q - static_cast<double>(u);
    } else {
      cur = v_index < c ? src.colours[v_index] : Rgb{};
      next = v_index + 1 < c ? src.colours[v_index + 1] : cur;
      t = f;
    }
    out.colors.push_back(
        {lerp_channel(cur.r, next.r, t), lerp_channel(cur.g, next.g, t), lerp_channel(cur.b, next.b, t)});
  }
  return out;
}

}  // namespace waveform
