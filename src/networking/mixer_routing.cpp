/*
 * Bounds-checked reads and writes of the routing rows, and the lookup from a player to its mixer
 * channel. Each access locks the table's one mutex for a single copy, write or scan, so a reader
 * sees a row replaced by set_row whole, while successive set_entry calls can be seen half done.
 */
#include "networking/mixer_routing.h"

#include <algorithm>

namespace networking {

MixerRoutingRow MixerRoutingTable::row(std::size_t index) const {
  if (index >= kMixerRoutingRows) return MixerRoutingRow{};
  std::lock_guard lock(mutex_);
  return rows_[index];
}

void MixerRoutingTable::set_row(std::size_t index, const MixerRoutingRow& values) {
  if (index >= kMixerRoutingRows) return;
  std::lock_guard lock(mutex_);
  rows_[index] = values;
}

void MixerRoutingTable::set_entry(std::size_t row, std::size_t column, std::int32_t value) {
  if (row >= kMixerRoutingRows || column >= std::tuple_size_v<MixerRoutingRow>) return;
  std::lock_guard lock(mutex_);
  rows_[row][column] = value;
}

std::optional<std::size_t> find_mixer_channel_for_player(const MixerRoutingTable& table,
                                                         std::uint8_t player) {
  // Locked here and not through row(), which would lock the same non-recursive mutex again.
  std::lock_guard lock(table.mutex_);
  const MixerRoutingRow& row = table.rows_[0];
  // The clamp keeps ch within the seven entries. In the default row, player 3 matches at ch 3 and
  // gives 2.
  const std::int32_t count = std::min<std::int32_t>(row[0], static_cast<std::int32_t>(kMaxMixerChannels));
  for (std::int32_t ch = 1; ch <= count; ++ch) {
    if (row[static_cast<std::size_t>(ch)] == static_cast<std::int32_t>(player)) {
      return static_cast<std::size_t>(ch - 1);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_mixer_channel_for_player(const SharedMixerRouting& table,
                                                         std::uint8_t player) {
  if (!table) return std::nullopt;
  return find_mixer_channel_for_player(*table, player);
}

}  // namespace networking
