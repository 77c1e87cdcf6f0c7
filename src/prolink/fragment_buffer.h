#pragma once
// Reassembly state of one fragmented data payload (waveform detail, colour
// preview, beat grid or cue list) of one player. Lives in one of the four
// buffer maps of ObserverState and is only touched under its write lock.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace prolink {

struct WaveformFragmentBuffer {
  std::map<std::uint16_t, std::vector<std::uint8_t>> fragments;  // payload bytes by fragment index
  std::uint32_t track_id = 0;                                    // the track the buffer collects for
  std::uint32_t total_size = 0;        // announced payload length; 0 when unknown (cue lists)
  std::uint16_t fragment_count = 0;    // fragments expected: indices 0 .. fragment_count - 1
  std::uint16_t bytes_per_column = 0;  // column width of the payload (0 for cue lists)

  WaveformFragmentBuffer() = default;
  WaveformFragmentBuffer(std::uint32_t track, std::uint16_t count, std::uint32_t total,
                         std::uint16_t per_column)
      : track_id(track), total_size(total), fragment_count(count), bytes_per_column(per_column) {}

  // Stores the payload under `index`, replacing earlier bytes of that index.
  // An index at or above fragment_count is refused. True only when the index
  // was new.
  bool insert(std::uint16_t index, std::vector<std::uint8_t> payload) {
    if (index >= fragment_count) return false;
    auto [it, added] = fragments.insert_or_assign(index, std::move(payload));
    return added;
  }

  bool complete() const { return fragment_count != 0 && fragments.size() >= fragment_count; }

  // The payloads in index order (a missing index contributes nothing), cut to
  // total_size when that is set and exceeded. The reservation is bounded by
  // the bytes actually held: total_size comes from the wire and may claim 4 GiB.
  std::vector<std::uint8_t> reassemble() const {
    std::uint64_t held = 0;
    for (const auto& [i, f] : fragments) held += f.size();
    std::uint64_t want = total_size != 0 ? std::min<std::uint64_t>(held, total_size) : held;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(want));
    for (const auto& [i, f] : fragments) {
      if (i >= fragment_count) break;
      out.insert(out.end(), f.begin(), f.end());
    }
    if (total_size != 0 && out.size() > total_size) out.resize(total_size);
    return out;
  }
};

}  // namespace prolink
