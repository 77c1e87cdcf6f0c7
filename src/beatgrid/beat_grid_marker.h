#pragma once
// One tempo segment of a track's beat grid, as the waveform manager hands it
// to the peer sender (copied field for field into the peer's marker message).

#include <cstdint>

namespace beatgrid {

struct BeatGridMarker {
  float bpm = 0;                    // tempo of the segment in beats per minute
  float position = 0;               // start of the segment in seconds
  std::uint32_t beats_to_next = 0;  // beats to the next marker; 0 on the last
  bool terminal = false;            // true on the grid's last marker only

  bool operator==(const BeatGridMarker&) const = default;
};

}  // namespace beatgrid
