#pragma once
// One cue or loop point of a player's cue list, as decoded from the player's
// cue block and handed on through the observer's on_cues slot.

#include <cstdint>
#include <string>

namespace prolink {

struct CdjCue {
  std::string name;               // the DJ's name for the cue; empty when none was given
  std::uint32_t position_ms = 0;  // at most ten hours (36,000,000 ms)
  std::uint32_t loop_end_ms = 0;  // as stored, also for entries that are not loops
  std::uint8_t hot_cue = 0;       // pad 1..8 (A..H); 0 for memory cues and pads outside 1..8
  bool is_hot = false;            // the record's hot-cue number is not 0
  bool is_loop = false;           // loop flag set, end after position, end at most ten hours

  bool operator==(const CdjCue&) const = default;
};

}  // namespace prolink
