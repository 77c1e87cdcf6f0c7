#pragma once
// The BeatInfo client: the device's beat, tempo and playhead stream, written
// into its two decks.
//
// Frame payload (big-endian):
//   0   4       not read
//   4   8       u64 the device's clock, in a unit learnt from the frames
//   12  4       u32 N, decks reported
//   16  24 x N  per deck: f64 beat, f64 (not read), f64 BPM
//   ..  8 x N   per deck: f64 playhead in samples
// Entry 0 is the device's first deck, entry 1 its second; later entries name
// decks the bridge does not map and are read past.

#include <array>
#include <cstdint>
#include <optional>

#include "stagelinq/context.h"
#include "stagelinq/stream.h"

namespace stagelinq {

inline constexpr std::size_t kBeatHeaderBytes = 16;
inline constexpr std::uint32_t kMaxBeatEntries = 8;

// The BeatInfo start frame's payload.
Bytes build_beatinfo_start();

// The device's clock in a frame; nothing for a frame too short to hold it.
std::optional<std::uint64_t> beat_frame_clock(ByteSpan payload);

// What a device's positions have shown of a loop on one of its decks:
// BeatInfo carries no loop bounds and StateMap names none, so a loop is known
// by its returns. A deck that goes back to the same place after the same
// length played, twice, plays a loop; its end is the furthest position the
// device measured in it, never beyond, and the run-on stops there. A
// position further than the loop's length from its start left it.
struct LoopSeen {
  bool seen = false;      // one return, at least, not left since
  bool returned = false;  // returned again to the same place after the same length
  double start_ms = 0;    // the lowest return
  double end_ms = 0;      // the furthest position measured in the loop
  double length_ms = 0;   // played between two returns, as the last one measured it
  double spread_ms = 0;   // how far past its start a return may land (a frame's travel)
};
using LoopsSeen = std::array<LoopSeen, 2>;

// Applies one frame, measured by the device at `measured_at` and read at
// `now`, to the decks `base` and `base + 1` that `owner` owns, under the deck
// model's write lock. A frame older than the extrapolation cap tells nothing
// of the present and changes nothing; a deck whose position was measured
// after the frame keeps it, so a late frame never moves a deck backwards, and
// one measured before StateMap said another track was loaded (track_since)
// is the old track's and changes nothing either.
// Returns how many of the device's decks it reports (0 for a frame too short
// to read or too old, 1 or 2), for on_deck_changed.
// With `loops` (the connection's, entry by entry), a playhead in a loop its
// returns showed is recorded as measured in that loop.
int apply_beat_frame(ByteSpan payload, std::uint8_t base, std::uint64_t owner,
                     const prolink::SharedObserverState& state, rt::Instant measured_at, rt::Instant now,
                     LoopsSeen* loops = nullptr);

// The unit (ticks a second) of the BeatInfo clock of the device that holds
// the decks `base` and `base + 1` for `owner`, from its device record; 0 when not
// known. Read lock.
double known_clock_unit(const prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner);
// Keeps `unit` (0: no longer known) as a fact of that device. Write lock.
void note_clock_unit(prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner, double unit);

// Whether a whole frame is buffered in `reader` or more bytes wait in its socket.
bool frame_waiting(const StreamReader& reader);

// Streams the device's frames into its decks until the connection ends.
// What waits in the socket (after a stop of the bridge, a burst after a
// break) is read and dated before a deck is told: a deck reads the newest
// frame there, never an older one the bridge had yet to reach. Whether the
// device gives positions now is judged from its newest one, however the
// stream stopped (closed, refused, or silent while open).
asio::awaitable<void> beatinfo_client(DeviceContext ctx, std::uint16_t port);

}  // namespace stagelinq
