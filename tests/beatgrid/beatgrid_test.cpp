/*
 * Tests the beat record parser and the conversion of its entries into tempo markers, both fed with
 * 8-byte big-endian records built in memory.
 */
#include "beatgrid/beatgrid.h"

#include <gtest/gtest.h>

namespace {

using beatgrid::BeatGridMarker;

// Tempo is in hundredths of a BPM, so 12850 means 128.5; the beat number is 1 in every record.
std::vector<std::uint8_t> records(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> beats) {
  std::vector<std::uint8_t> out;
  for (auto [bpm, ms] : beats)
    out.insert(out.end(), {0x00, 0x01, static_cast<std::uint8_t>(bpm >> 8), static_cast<std::uint8_t>(bpm),
                           static_cast<std::uint8_t>(ms >> 24), static_cast<std::uint8_t>(ms >> 16),
                           static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)});
  return out;
}

struct MarkerCase {
  std::vector<std::uint8_t> bytes;
  std::vector<BeatGridMarker> markers;
  std::uint32_t total;
};

TEST(BeatGrid, MarkersPerRunOfEqualTempo) {
  // The fourth grid has runs of 2, 3 and 1 beats: 12000 returns as a third marker because only
  // neighbouring beats merge. The terminal marker's beats_to_next is 0, so its run counts only in
  // the total, 2 + 3 + 1 = 6.
  const std::vector<MarkerCase> cases = {
      {{}, {}, 0},
      {records({{12000, 0}}), {{120.0f, 0.0f, 0, true}}, 1},
      {records({{12800, 0}, {12800, 469}, {12800, 938}}), {{128.0f, 0.0f, 0, true}}, 3},
      {records({{12000, 0}, {12000, 500}, {12800, 1500}, {12800, 1969}, {12800, 2438}, {12000, 2907}}),
       {{120.0f, 0.0f, 2, false}, {128.0f, 1.5f, 3, false}, {120.0f, 2.907f, 0, true}},
       6},
      {records({{12850, 1500}}), {{128.5f, 1.5f, 0, true}}, 1},
  };
  for (const auto& c : cases) {
    const auto entries = beatgrid::parse_entries(c.bytes, static_cast<std::uint32_t>(c.bytes.size() / 8));
    const auto [markers, total] = beatgrid::to_markers(entries);
    EXPECT_EQ(markers, c.markers);
    EXPECT_EQ(total, c.total);
  }
}

TEST(BeatGrid, ParseReadsWholeRecordsUpToTheLimit) {
  auto bytes = records({{12000, 0}, {12100, 7}});
  bytes.insert(bytes.end(), {1, 2, 3, 4});  // 20 bytes: two records, the rest ignored
  // The limit of 100 exceeds what 20 bytes hold, so here the data ends the parse; below, the limit
  // of 1 does.
  auto entries = beatgrid::parse_entries(bytes, 100);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].bpm_x100, 12100);
  EXPECT_EQ(entries[1].time_ms, 7u);
  EXPECT_EQ(entries[0].beat_in_bar, 1);
  EXPECT_EQ(beatgrid::parse_entries(bytes, 1).size(), 1u);
}

}  // namespace
