#pragma once
// The mixer's on-air packet, type 0x03 on UDP 50001, exactly 45 bytes:
//   11..30  device name, NUL-padded (log line)
//   36..41  one flag per channel 1..6; non-zero = on air
// The flags are kept apart from the mixer status packet's fader levels and
// stand for a channel's level only where the mixer sent no fader levels
// (prolink/mixer_levels.h).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prolink/deck_model.h"
#include "prolink/field_decoders.h"

namespace prolink {

inline constexpr std::uint8_t kTypeOnAir = 0x03;
inline constexpr std::size_t kOnAirSize = 45;

struct OnAirPacket {
  std::array<bool, 6> on_air{};
  NameText name;
};

// Nothing without the header, for another type or any length but 45.
std::optional<OnAirPacket> parse_on_air(std::span<const std::uint8_t> datagram);

// Sets mixer_present and stores the six flags in the record of the mixer at
// `source_ip` beside its fader levels, which stay, like its EQ values and
// crossfader; not when newer flags of it are stored already. Write lock. True when this
// packet set mixer_present first: the loop then passes on_air_first_line to
// on_log after releasing the lock. on_mixer_changed follows for every packet.
bool apply_on_air(ObserverState& state, const OnAirPacket& packet, std::string_view source_ip,
                  rt::Instant now);

// "Mixer (on-air): {} at {}"
std::string on_air_first_line(std::string_view name, std::string_view ip);

}  // namespace prolink
