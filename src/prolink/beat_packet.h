#pragma once
// Beat and position packets of the beat port (UDP 50001). The sender is
// identified by its source address alone, never by a field of the packet.
//
// Beat packet, type 0x28, exactly 96 bytes:
//   36..39  time until the next beat, ms   (plausibility only)
//   90..91  tempo, BPM x 100               (plausibility only)
//   92      beat in bar 1..4               (stored)
//
// Position packet, type 0x0b, 60 bytes or more, in one of two encodings
// chosen by the sender deck's model name:
//   scrambled ("CDJ-3000", "CDJ-1500X"):
//     36      key; (key >> 5) must be 1, 2, 4 or 5
//     37..59  scrambled span (index 0 = byte 37)
//     40..43  playhead ms, read after unscrambling
//   inverted (every other model, and decks without a name):
//     40..43  playhead ms, every bit inverted
//     58..59  tempo, BPM x 10, every bit inverted; used when 1..29999
//
// The beat loop handles these one at a time in arrival order; the parse runs
// without a lock and the apply under the write lock. Nothing here allocates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prolink/deck_model.h"
#include "rt/clock.h"

namespace prolink {

inline constexpr std::uint8_t kTypeBeat = 0x28;
inline constexpr std::uint8_t kTypePosition = 0x0b;
inline constexpr std::size_t kBeatPacketSize = 96;
inline constexpr std::size_t kPositionMinSize = 60;

// The beat in bar of a plausible beat packet: beat 1..4, tempo 40..300 BPM,
// next-beat time within 20 % of the beat interval. Nothing otherwise.
std::optional<std::uint8_t> parse_beat_packet(std::span<const std::uint8_t> datagram);

// Sets beat_in_bar and last_beat_at of the player mapped to `source_ip` when
// that player is 1..6. Write lock. Returns the player (then on_deck_changed
// follows) or 0 when nothing changed.
std::uint8_t apply_beat(ObserverState& state, std::string_view source_ip, std::uint8_t beat_in_bar,
                        rt::Instant now);

struct PositionSource {
  std::uint8_t player = 0;  // 0 when the address is not mapped
  bool scrambled = false;   // the deck's model sends the scrambled encoding
};

// Who sent a position packet and in which encoding. Read lock.
PositionSource position_source(const ObserverState& state, std::string_view source_ip);

struct PositionPacket {
  double position_ms = 0;
  double tempo = 0;  // BPM; 0 when the packet carries none (always so when scrambled)
};

// Inverted encoding; nothing below 60 bytes or without the header.
std::optional<PositionPacket> parse_beat_nxs2(std::span<const std::uint8_t> datagram);
// Scrambled encoding; nothing below 60 bytes, without the header, or when the
// key selects no scrambling.
std::optional<PositionPacket> parse_beat_cdj3000(std::span<const std::uint8_t> datagram);
// The one the source's model uses.
std::optional<PositionPacket> parse_position(std::span<const std::uint8_t> datagram, bool scrambled);

// The smoothed playhead for a new measurement against the deck's last one:
// jumps of more than 30 ms from the predicted position are taken as they
// are, small deviations are halved, and a stopped deck ignores jitter.
double smooth_position(const DeckState& deck, double new_position_ms, rt::Instant now);

// Applies a position packet to `player` (any non-zero number): the tempo
// first when the packet has one, then the smoothed playhead as the deck's
// record measured now. Write lock. The loop then calls on_deck_changed.
void apply_position(ObserverState& state, std::uint8_t player, const PositionPacket& packet, rt::Instant now);

// "First 0x0b from {}"
std::string first_position_line(std::string_view ip);

}  // namespace prolink
