// Arbitrary bytes as a player's beat grid, through the record parser and the
// conversion into tempo markers. The first byte picks the record limit: the
// whole grid as the waveform manager passes it, or a small one. Broken
// invariants trap.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "beatgrid/beatgrid.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> grid(data + 1, size - 1);
  const std::uint32_t whole = static_cast<std::uint32_t>(grid.size() / beatgrid::kEntrySize);
  const std::uint32_t most = data[0] & 0x80 ? data[0] & 0x7f : whole;
  const auto entries = beatgrid::parse_entries(grid, most);
  check(entries.size() == std::min(whole, most));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::uint8_t* rec = grid.data() + k * beatgrid::kEntrySize;
    check(entries[k].bpm_x100 == (rec[2] << 8 | rec[3]));
    check(entries[k].time_ms == (std::uint32_t{rec[4]} << 24 | rec[5] << 16 | rec[6] << 8 | rec[7]));
  }

  const auto [markers, total] = beatgrid::to_markers(entries);
  check(total == entries.size());
  check(markers.empty() == entries.empty());
  // One marker per run of equal tempos: the runs' beats add up to the grid,
  // only the last marker is terminal and it alone has no beats to the next.
  std::uint64_t beats = 0;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    const bool last = m + 1 == markers.size();
    check(markers[m].terminal == last);
    check((markers[m].beats_to_next == 0) == last);
    if (!last) check(markers[m].bpm != markers[m + 1].bpm);
    check(markers[m].bpm >= 0 && markers[m].bpm <= 655.35f + 0.01f);
    check(markers[m].position >= 0);
    check(static_cast<float>(entries[beats].bpm_x100) / 100.0f == markers[m].bpm);
    beats += last ? total - beats : markers[m].beats_to_next;
    check(beats <= total);
  }
  check(beats == total);
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // Four beats at 128.00 BPM, then two at 130.50; and the same cut to two records.
  std::vector<std::uint8_t> grid = {0};
  const struct {
    std::uint16_t beat, bpm;
    std::uint32_t ms;
  } beats[] = {{1, 12800, 100},  {2, 12800, 569},  {3, 12800, 1038},
               {4, 12800, 1506}, {1, 13050, 1975}, {2, 13050, 2435}};
  for (const auto& b : beats) {
    grid.insert(grid.end(), {static_cast<std::uint8_t>(b.beat >> 8), static_cast<std::uint8_t>(b.beat),
                             static_cast<std::uint8_t>(b.bpm >> 8), static_cast<std::uint8_t>(b.bpm),
                             static_cast<std::uint8_t>(b.ms >> 24), static_cast<std::uint8_t>(b.ms >> 16),
                             static_cast<std::uint8_t>(b.ms >> 8), static_cast<std::uint8_t>(b.ms)});
  }
  auto cut = grid;
  cut[0] = 0x82;
  cut.push_back(0x55);  // a part record after the last whole one
  return {grid, cut};
}
