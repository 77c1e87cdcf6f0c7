#pragma once
// The BeatInfo client: the device's beat, tempo and playhead stream, written
// into its two decks.
//
// Frame payload (big-endian):
//   0   12      not read
//   12  4       u32 N, decks reported
//   16  24 x N  per deck: f64 beat, f64 (not read), f64 BPM
//   ..  8 x N   per deck: f64 playhead in samples
// Entry 0 is the device's first deck, entry 1 its second; later entries name
// decks the bridge does not map and are read past.

#include <cstdint>

#include "stagelinq/context.h"

namespace stagelinq {

inline constexpr std::size_t kBeatHeaderBytes = 16;
inline constexpr std::uint32_t kMaxBeatEntries = 8;

// The BeatInfo start frame's payload.
Bytes build_beatinfo_start();

// Applies one frame to the decks `base` and `base + 1` that `owner` owns,
// under the deck model's write lock. Returns how many of the device's decks
// it reports (0 for a frame too short to read, 1 or 2), for on_deck_changed.
int apply_beat_frame(ByteSpan payload, std::uint8_t base, std::uint64_t owner,
                     const prolink::SharedObserverState& state, rt::Instant now);

asio::awaitable<void> beatinfo_client(DeviceContext ctx, std::uint16_t port);

}  // namespace stagelinq
