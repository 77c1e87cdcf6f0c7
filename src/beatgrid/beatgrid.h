#pragma once
// A player's beat grid and its conversion into the QTN's markers.
//
// Player beat grid: 8-byte big-endian records, one per beat; bytes after the
// last whole record are ignored.
//   offset  width  field
//   0       u16    beat_in_bar (read, not used by the conversion)
//   2       u16    bpm_x100    tempo in hundredths of a BPM
//   4       u32    time_ms     time of the beat from the start of the track

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "beatgrid/beat_grid_marker.h"

namespace beatgrid {

inline constexpr std::size_t kEntrySize = 8;

struct BeatGridEntry {
  std::uint16_t beat_in_bar = 0;
  std::uint16_t bpm_x100 = 0;
  std::uint32_t time_ms = 0;
};

// The first min(whole records, most) records.
std::vector<BeatGridEntry> parse_entries(std::span<const std::uint8_t> bytes, std::uint32_t most);

// One marker per run of consecutive equal tempos, and the total beats (the
// number of entries).
std::pair<std::vector<BeatGridMarker>, std::uint32_t> to_markers(const std::vector<BeatGridEntry>& entries);

}  // namespace beatgrid
