#pragma once
// One track's waveform in memory and its one binary form, which is both the
// track's cache file and the Data of the waveform payload sent to the QTN.
// The QTN reads this form, so every byte is fixed:
//
//   offset   size  content (little-endian)
//   0        4     u32 2
//   4        4     u32 1
//   8        4     u32 sample_rate
//   12       4     u32 samples_per_column (124)
//   16       4     u32 8
//   20       4     u32 column_count N
//   24       2N    peaks: per column its minimum, then its maximum (two's complement)
//   24+2N    4     "CLRS"            } only when there are colours
//   28+2N    4     u32 C             }
//   32+2N    3C    R, G, B per column }

#include <cstdint>
#include <vector>

namespace waveform {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr std::uint32_t kSamplesPerColumn = 124;

// The longest waveform there can be, and so the ceiling on every cache file
// read back: the analysis' longest duration at the highest sample rate it
// analyses in full (a faster track is analysed for less time), in columns of
// 124 samples, every column coloured.
inline constexpr std::uint64_t kMaxTrackSeconds = 10 * 3600;
inline constexpr std::uint32_t kMaxSampleRate = 192000;
inline constexpr std::uint64_t kMaxWaveformColumns =
    (kMaxTrackSeconds * kMaxSampleRate + kSamplesPerColumn - 1) / kSamplesPerColumn;
inline constexpr std::uint64_t kMaxWaveformBytes = 32 + 5 * kMaxWaveformColumns;

struct WaveformData {
  std::vector<std::int8_t> peaks;  // 2 per column: minimum, maximum
  std::vector<Rgb> colors;         // 1 per column, or none
  std::uint32_t sample_rate = 44100;
  std::uint32_t samples_per_column = kSamplesPerColumn;
  std::uint32_t column_count = 0;
};

// The binary form above. Cannot fail.
std::vector<std::uint8_t> write_binary(const WaveformData& data);

}  // namespace waveform
