#pragma once
// Type 0x39 on UDP 50002, in two forms told apart by length.
//
// Mixer form, 181 bytes or more; each level one byte, stored as byte / 255:
//   11..30      mixer name, NUL-padded (first-mixer log line only)
//   39 + 24k    EQ high of channel k + 1 (k = 0..5)
//   40 + 24k    EQ mid
//   42 + 24k    EQ low
//   47 + 24k    fader
//   180         crossfader
//
// Timing form, exactly 24 bytes: a scrambled record with a player's track
// length and sample rate.
//   11          scrambling key; a key that selects no scrambling voids the packet
//   12..23      the record, scrambled with pdj_obfuscate (index 0 = byte 12):
//     12..13    track length, whole seconds
//     14..17    sample rate, Hz
//     18..23    zero
// build_timing() is the one writer of this layout (simulated players, tests).
//
// Other lengths of the type are ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prolink/deck_model.h"
#include "prolink/field_decoders.h"

namespace prolink {

inline constexpr std::uint8_t kTypeMixer = 0x39;
inline constexpr std::size_t kDjmStatusMinSize = 181;
inline constexpr std::size_t kTimingSize = 24;

struct DjmStatus {
  std::array<MixerChannel, 6> channels{};
  double crossfader = 0;
  NameText name;
};

// Nothing without the header, for another type or below 181 bytes.
std::optional<DjmStatus> parse_djm_status(std::span<const std::uint8_t> datagram);

// Sets mixer_present and stores every channel value and the crossfader in
// the record of the mixer at `source_ip`, unless newer levels of it are
// stored already (prolink/mixer_levels.h). Write lock. True when this packet set mixer_present first: the
// loop then logs mixer_first_line after releasing the lock. on_mixer_changed follows for every packet.
bool apply_djm_status(ObserverState& state, const DjmStatus& status, std::string_view source_ip,
                      rt::Instant now);

// "Mixer: {} at {}"
std::string mixer_first_line(std::string_view name, std::string_view ip);

struct TimingRecord {
  std::uint16_t track_seconds = 0;
  std::uint32_t sample_rate = 0;
};

// Nothing unless exactly 24 bytes of type 0x39 whose key selects scrambling.
std::optional<TimingRecord> parse_timing(std::span<const std::uint8_t> datagram);

// Writes track_length_ms and sample_rate of the player mapped to `source_ip`.
// Write lock. Returns that player, or 0 (nothing changed) for an unmapped
// sender; on a non-zero result the loop calls on_deck_changed(player).
std::uint8_t apply_timing(ObserverState& state, std::string_view source_ip, const TimingRecord& record);

// The 24-byte timing packet as a player sends it. `key` should select
// scrambling (pdj_key_selects_transformation), else receivers ignore it.
std::array<std::uint8_t, kTimingSize> build_timing(std::uint8_t key, std::uint16_t track_seconds,
                                                   std::uint32_t sample_rate);

}  // namespace prolink
