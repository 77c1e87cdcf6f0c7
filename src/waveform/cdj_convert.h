#pragma once
// Conversion of the waveforms and colour previews that players supply into
// the bridge's binary waveform form (44100 Hz, 124 samples per column).
//
// Player waveform, bytes per column 0 or 1: one byte per column, bits 0-4 the
// height (0..31), bits 5-7 an index into kCdjWaveformColours. Two or more:
// only the first two bytes a, b of a column are read; height min(a, b)/255,
// colour (b, b, 255).
// Colour preview: 6 bytes per column; bytes 1, 2, 3 and 5 are read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "waveform/waveform_data.h"

namespace waveform {

inline constexpr std::array<Rgb, 8> kCdjWaveformColours = {{{27, 63, 160},
                                                            {30, 110, 200},
                                                            {32, 160, 208},
                                                            {40, 192, 80},
                                                            {128, 208, 48},
                                                            {224, 208, 32},
                                                            {232, 128, 24},
                                                            {240, 240, 240}}};
// Bridge columns per player column: 44100 / 124 / 150, left to right.
inline constexpr double kCdjColumnRatio = 44100.0 / 124.0 / 150.0;
inline constexpr double kCdjPeakGain = 0.72;
inline constexpr double kCdjColumnsPerSecond = 150.0;
inline constexpr std::size_t kPreviewColumnBytes = 6;

// One RGB triple per whole 6-byte preview column.
std::vector<Rgb> decode_preview_rgb(std::span<const std::uint8_t> preview);

// Number of source columns of a player waveform.
std::size_t cdj_source_columns(std::uint16_t bytes_per_column, std::size_t byte_count);

// The player waveform resampled to bridge columns; colours from the preview
// when one with entries is given, else from the waveform's own form.
WaveformData convert_cdj_waveform(std::uint16_t bytes_per_column, std::span<const std::uint8_t> waveform,
                                  const std::optional<std::vector<Rgb>>& preview);

}  // namespace waveform
