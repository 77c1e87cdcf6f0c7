#pragma once
// Player cue lists: the reassembled kind-5 cue block into CdjCue records, and
// a list of them into the QTN's cue list, where every cue has a visible name.
// Both are pure and called outside any lock.
//
// Cue block (big-endian):
//   0 scrambling key (0 = plain; else bytes 16.. are scrambled)
//   1 kind, must be 5 | 2..15 rest of the packet header, not read
//   16 + 532 * i      one cue record per slot
// Cue record, 532 bytes:
//   0..1 hot-cue number (0 memory cue, 1..8 pads A..H, other: hot cue without pad)
//   2 loop flag | 4..7 position ms | 8..11 loop end ms
//   20..531 name, UTF-16BE, at most 256 units, ends at the first zero unit
// A record of 532 zero bytes is an empty slot.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "prolink/cdj_cue.h"
#include "qtn/messages.h"

namespace prolink {

inline constexpr std::size_t kCueBlockHeader = 16;
inline constexpr std::size_t kCueRecordSize = 532;
// Plausibility bound for times that players report: ten hours.
inline constexpr std::uint32_t kMaxPlayerTimeMs = 36'000'000;

// No list when the block is refused (shorter than 16 bytes, kind not 5, or a
// body that is not whole records); otherwise the plausible records in order.
std::optional<std::vector<CdjCue>> decode_cue_block(std::span<const std::uint8_t> block);

// One CueMsg per cue, in list order: the cue's own name, else the pad letter
// (or "Hot cue") for hot cues, else the memory cue's 1-based rank by position.
std::vector<qtn::CueMsg> cue_msgs(const std::vector<CdjCue>& cues);

}  // namespace prolink
