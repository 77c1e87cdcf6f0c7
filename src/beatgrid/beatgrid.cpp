/*
 * Reads a player's beat grid from its raw records, then folds the beats into tempo segments: the
 * entries that parse_entries returns are what to_markers takes.
 */
#include "beatgrid/beatgrid.h"

#include <algorithm>

#include "rt/bytes.h"

namespace beatgrid {
namespace {
constexpr std::size_t kBeatInBarOffset = 0;
constexpr std::size_t kBpmOffset = 2;
constexpr std::size_t kTimeOffset = 4;

}  // namespace

std::vector<BeatGridEntry> parse_entries(std::span<const std::uint8_t> bytes, std::uint32_t most) {
  // Capping the count keeps the reads inside the buffer: 20 bytes with most = 5 give 20 / 8 = 2
  // records.
  const std::size_t count = std::min<std::size_t>(bytes.size() / kEntrySize, most);
  std::vector<BeatGridEntry> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    rt::FieldReader rec(bytes.subspan(k * kEntrySize, kEntrySize));
    out.push_back({rec.be16(kBeatInBarOffset), rec.be16(kBpmOffset), rec.be32(kTimeOffset)});
  }
  return out;
}

// Beats at 12000, 12000 and 12800 give 120 BPM with 2 beats to the next marker, then 128 BPM as
// the terminal one with 0; no entries give no markers.
std::pair<std::vector<BeatGridMarker>, std::uint32_t> to_markers(const std::vector<BeatGridEntry>& entries) {
  std::vector<BeatGridMarker> markers;
  const std::size_t n = entries.size();
  std::size_t start = 0;
  while (start < n) {
    std::size_t next = start + 1;
    while (next < n && entries[next].bpm_x100 == entries[next - 1].bpm_x100) ++next;
    const bool last = next == n;
    markers.push_back({static_cast<float>(entries[start].bpm_x100) / 100.0f,
                       static_cast<float>(entries[start].time_ms) / 1000.0f,
                       last ? 0u : static_cast<std::uint32_t>(next - start), last});
    start = next;
  }
  return {std::move(markers), static_cast<std::uint32_t>(n)};
}

}  // namespace beatgrid
