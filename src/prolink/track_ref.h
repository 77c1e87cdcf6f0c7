#pragma once
// TrackRef: which track a deck holds, as a value. A rekordbox track id is
// only unique on its own medium (every stick numbers its tracks from 1), so a
// track is told apart by the player whose medium holds it, the slot of that
// medium and the id there. Everything that asks whether two tracks are the
// same (track changes, queries and their answers, in-flight loads, back-offs,
// parked assets) compares TrackRefs, never bare ids.
//
// Ordered by id first, so that "the lowest track ids" of a set stay the
// lowest ids whatever media they come from.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace prolink {

struct TrackRef {
  std::uint32_t id = 0;            // 0 = no track
  std::uint8_t source_player = 0;  // the player whose medium holds the track
  std::uint8_t slot = 0;           // that medium's slot on it

  constexpr bool empty() const { return id == 0; }
  friend constexpr auto operator<=>(const TrackRef&, const TrackRef&) = default;
};

}  // namespace prolink

template <>
struct std::hash<prolink::TrackRef> {
  std::size_t operator()(const prolink::TrackRef& t) const noexcept {
    return std::hash<std::uint64_t>{}(std::uint64_t{t.id} << 16 | std::uint64_t{t.source_player} << 8 |
                                      t.slot);
  }
};
