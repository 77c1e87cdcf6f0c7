#pragma once
// Reassembly state of one fragmented data payload (waveform detail, colour
// preview, beat grid or cue list) of one player. Lives in one of the four
// buffer maps of ObserverState and is only touched under its write lock.
//
// Counts and totals come from the wire: a 60-byte beat-grid packet can
// announce 2^29 beats and any fragment can claim 65,535 siblings. Nothing is
// reserved or sized from them; the bytes held are capped instead.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "prolink/track_ref.h"

namespace prolink {

// Most bytes one buffer holds, whatever it announces.
inline constexpr std::uint64_t kMaxFragmentBufferBytes = 16ull * 1024 * 1024;
// Most bytes all buffers of a deck model hold together: the buffer maps are
// keyed by player number, and an address map can name up to 255 of them.
inline constexpr std::uint64_t kMaxFragmentBytesAllBuffers = 64ull * 1024 * 1024;
// Slack over an announced total: at most one more datagram.
inline constexpr std::uint64_t kMaxFragmentDatagram = 65536;
// Later fragments that arrive before their fragment 0 (one datagram
// overtaking another) are kept this many per player and kind, this long.
inline constexpr std::size_t kMaxEarlyFragments = 8;
inline constexpr std::chrono::milliseconds kEarlyFragmentLife{2000};

struct WaveformFragmentBuffer {
  std::map<std::uint16_t, std::vector<std::uint8_t>> fragments;  // payload bytes by fragment index
  TrackRef track;                                                // the track the buffer collects for
  std::uint32_t total_size = 0;        // announced payload length; 0 when unknown (cue lists)
  std::uint16_t fragment_count = 0;    // fragments expected: indices 0 .. fragment_count - 1
  std::uint16_t bytes_per_column = 0;  // column width of the payload (0 for cue lists)
  std::uint64_t held_bytes = 0;        // sum of the stored payload sizes
  std::uint64_t opened = 0;            // when it was opened, in the deck model's opening order

  enum class Insert { added, replaced, out_of_range, over_cap };

  WaveformFragmentBuffer() = default;
  WaveformFragmentBuffer(TrackRef for_track, std::uint16_t count, std::uint32_t total,
                         std::uint16_t per_column)
      : track(for_track), total_size(total), fragment_count(count), bytes_per_column(per_column) {}

  // The most bytes this buffer accepts: 16 MiB, and with an announced total
  // never more than that total plus one datagram.
  std::uint64_t byte_limit() const {
    if (total_size == 0) return kMaxFragmentBufferBytes;
    return std::min<std::uint64_t>(kMaxFragmentBufferBytes, std::uint64_t{total_size} + kMaxFragmentDatagram);
  }

  // Stores the payload under `index`, replacing earlier bytes of that index.
  // An index at or above fragment_count, or bytes that would take the buffer
  // past byte_limit(), are refused and dropped.
  Insert store(std::uint16_t index, std::vector<std::uint8_t> payload) {
    if (index >= fragment_count) return Insert::out_of_range;
    auto it = fragments.find(index);
    const std::uint64_t old = it == fragments.end() ? 0 : it->second.size();
    const std::uint64_t after = held_bytes - old + payload.size();
    if (after > byte_limit()) return Insert::over_cap;
    held_bytes = after;
    if (it != fragments.end()) {
      it->second = std::move(payload);
      return Insert::replaced;
    }
    fragments.emplace(index, std::move(payload));
    return Insert::added;
  }
  // True only when the index was new and stored.
  bool insert(std::uint16_t index, std::vector<std::uint8_t> payload) {
    return store(index, std::move(payload)) == Insert::added;
  }

  bool complete() const { return fragment_count != 0 && fragments.size() >= fragment_count; }

  // The payloads in index order (a missing index contributes nothing), cut to
  // total_size when that is set and exceeded. The reservation is bounded by
  // the bytes actually held.
  std::vector<std::uint8_t> reassemble() const {
    const std::uint64_t want = total_size != 0 ? std::min<std::uint64_t>(held_bytes, total_size) : held_bytes;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(want));
    for (const auto& [i, f] : fragments) {
      const std::size_t room = static_cast<std::size_t>(want - out.size());
      out.insert(out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min(room, f.size())));
      if (out.size() == want) break;
    }
    return out;
  }
};

// A later fragment kept until its fragment 0 opens a buffer of the same
// track and count.
struct EarlyFragment {
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  TrackRef track;
  std::vector<std::uint8_t> payload;
  std::chrono::steady_clock::time_point arrived{};
  std::uint64_t opened = 0;  // arrival in the same order as WaveformFragmentBuffer::opened
};

}  // namespace prolink
