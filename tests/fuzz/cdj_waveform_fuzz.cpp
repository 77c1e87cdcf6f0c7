// Arbitrary bytes as a player's waveform and colour preview, through their
// conversion into the bridge's waveform form. Input: u16 bytes per column
// (big-endian), one byte that splits the rest into waveform and preview (0:
// no preview; else the preview is the last (byte * 6) bytes), then the
// bytes. Broken invariants trap.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "waveform/cdj_convert.h"

namespace {

using namespace waveform;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto bytes_per_column = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  const std::size_t preview_bytes = std::min<std::size_t>(rest.size(), std::size_t{data[2]} * 6);
  const auto wave = rest.first(rest.size() - preview_bytes);

  std::optional<std::vector<Rgb>> preview;
  if (data[2] != 0) {
    preview = decode_preview_rgb(rest.last(preview_bytes));
    check(preview->size() == preview_bytes / kPreviewColumnBytes);
    // The larger of red and blue is full unless the column is black; green is the smaller.
    for (const Rgb& c : *preview) {
      check(c.g == std::min(c.r, c.b));
      check(std::max(c.r, c.b) == 255 || (c.r == 0 && c.g == 0 && c.b == 0));
    }
  }

  const std::size_t columns = cdj_source_columns(bytes_per_column, wave.size());
  check(columns <= wave.size());
  const WaveformData out = convert_cdj_waveform(bytes_per_column, wave, preview);
  const auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(columns) * kCdjColumnRatio));
  check(out.column_count == n && out.peaks.size() == 2 * n && out.colors.size() == n);
  check(out.sample_rate == 44100 && out.samples_per_column == kSamplesPerColumn);
  // Symmetric peaks no higher than the gain allows.
  const int top = static_cast<int>(std::ceil(127.0 * kCdjPeakGain));
  for (std::size_t i = 0; i < n; ++i) {
    check(out.peaks[2 * i] == -out.peaks[2 * i + 1]);
    check(out.peaks[2 * i + 1] >= 0 && out.peaks[2 * i + 1] <= top);
  }
  // Without a preview, the colours of the one-byte form are blends of its palette's neighbours.
  if (columns > 0 && bytes_per_column <= 1 && (!preview || preview->empty())) {
    for (const Rgb& c : out.colors) check(c.r >= 27 && c.g >= 63 && c.b >= 24);
  }
  const auto binary = write_binary(out);
  check(binary.size() == 24 + 2 * n + (n > 0 ? 8 + 3 * n : 0));
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // One byte per column: heights rising, every palette index.
  std::vector<std::uint8_t> one = {0, 1, 0};
  for (int i = 0; i < 64; ++i) one.push_back(static_cast<std::uint8_t>((i % 8) << 5 | (i % 32)));
  seeds.push_back(one);
  // Three bytes per column, with a preview of four columns.
  std::vector<std::uint8_t> three = {0, 3, 4};
  for (int i = 0; i < 40; ++i) three.insert(three.end(), {static_cast<std::uint8_t>(i * 6), 200, 7});
  for (int i = 0; i < 4; ++i)
    three.insert(three.end(),
                 {0, static_cast<std::uint8_t>(120 + i * 30), 80, static_cast<std::uint8_t>(i * 60), 0,
                  static_cast<std::uint8_t>(255 - i * 50)});
  seeds.push_back(three);
  // A preview of one column beside the one-byte form.
  auto single = one;
  single[2] = 1;
  single.insert(single.end(), {0, 250, 10, 20, 0, 30});
  seeds.push_back(single);
  return seeds;
}
