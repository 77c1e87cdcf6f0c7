#pragma once
// Bounds a map of assets parked per (deck, track) until the deck's title
// is known: cue lists, beat grids and waveform details alike. Called with the
// map's lock held, after every parking.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace waveform {

// Keeps at most `limit` entries of `deck`: those of its highest tracks (in
// the order of their ids). The entries of the lowest go, not the oldest
// parked ones. `Map` is any map whose key has `first` (deck) and `second`
// (track, ordered).
template <typename Map>
void prune_pending(Map& map, std::uint8_t deck, std::size_t limit) {
  std::vector<typename Map::key_type::second_type> tracks;
  for (const auto& [key, value] : map)
    if (key.first == deck) tracks.push_back(key.second);
  if (tracks.size() <= limit) return;
  std::sort(tracks.begin(), tracks.end());
  const std::size_t drop = tracks.size() - limit;
  for (std::size_t i = 0; i < drop; ++i) map.erase(typename Map::key_type{deck, tracks[i]});
}

}  // namespace waveform
