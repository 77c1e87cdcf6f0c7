#pragma once
// The mixer-routing table: which player feeds which mixer channel.
//
// Two rows, one per mixer-routing window, each [channel count, player on
// channel 1, ..., player on channel 6] with 0 meaning "no player". The bridge
// reads only row 0. The mutex is held only to copy or replace values, never
// across an await and never while another lock is taken, so the UI thread and
// the bridge's tasks can share one table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace networking {

using MixerRoutingRow = std::array<std::int32_t, 7>;

inline constexpr std::size_t kMixerRoutingRows = 2;
inline constexpr std::size_t kMaxMixerChannels = 6;
inline constexpr MixerRoutingRow kDefaultMixerRoutingRow = {6, 1, 2, 3, 4, 5, 6};

class MixerRoutingTable {
 public:
  MixerRoutingTable() = default;
  MixerRoutingTable(const MixerRoutingTable&) = delete;
  MixerRoutingTable& operator=(const MixerRoutingTable&) = delete;

  // A copy of one row; rows outside 0..1 read as all zero.
  MixerRoutingRow row(std::size_t index) const;
  // Replaces one row; rows outside 0..1 are ignored.
  void set_row(std::size_t index, const MixerRoutingRow& values);
  // Writes one entry (0 = channel count, 1..6 = player on that channel); out of range is ignored.
  void set_entry(std::size_t row, std::size_t column, std::int32_t value);

 private:
  friend std::optional<std::size_t> find_mixer_channel_for_player(const MixerRoutingTable&, std::uint8_t);
  mutable std::mutex mutex_;
  std::array<MixerRoutingRow, kMixerRoutingRows> rows_{kDefaultMixerRoutingRow, kDefaultMixerRoutingRow};
};

using SharedMixerRouting = std::shared_ptr<MixerRoutingTable>;

// The 0-based mixer channel (0 = channel 1) of the first of row 0's channels
// 1..count that carries `player`; count above 6 acts as 6, count 0 or below
// and no match give none. Row 1 is never read.
std::optional<std::size_t> find_mixer_channel_for_player(const MixerRoutingTable& table, std::uint8_t player);
// The same through a shared handle; an empty handle gives none.
std::optional<std::size_t> find_mixer_channel_for_player(const SharedMixerRouting& table,
                                                         std::uint8_t player);

}  // namespace networking
