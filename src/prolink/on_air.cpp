/*
 * Turns a mixer's on-air datagram into flags and a name, then merges the flags into the shared
 * observer state. parse_on_air touches no state, so it can run before the write lock is taken,
 * while apply_on_air needs that lock held.
 */
#include "prolink/on_air.h"

#include <fmt/format.h>

#include "prolink/mixer_levels.h"
#include "prolink/packets.h"
#include "rt/bytes.h"
#include "rt/escape.h"

namespace prolink {

namespace {
constexpr std::size_t kNameOffset = 11;
constexpr std::size_t kNameSize = 20;
constexpr std::size_t kFlagsOffset = 36;
}  // namespace

std::optional<OnAirPacket> parse_on_air(std::span<const std::uint8_t> p) {
  // has_magic comes first because it proves there are at least 11 bytes, which makes reading the
  // type byte valid.
  if (!has_magic(p) || p[kTypeOffset] != kTypeOnAir || p.size() != kOnAirSize) return std::nullopt;
  rt::FieldReader r(p);
  OnAirPacket out;
  for (std::size_t c = 0; c < out.on_air.size(); ++c) out.on_air[c] = r.u8(kFlagsOffset + c) != 0;
  decode_device_name_to(r.bytes(kNameOffset, kNameSize), out.name);
  if (!r.ok()) return std::nullopt;
  return out;
}

bool apply_on_air(ObserverState& state, const OnAirPacket& packet, std::string_view source_ip,
                  rt::Instant now) {
  const bool was_present = state.mixer_present;
  state.mixer_present = true;
  // The flags stay beside the mixer's fader levels: they stand for a level
  // only where it sent none (told_mixer_levels).
  if (MixerRecord* r = mixer_record_for(state, source_ip, now); r && take_newer(r->heard.on_air_at, now)) {
    r->on_air = packet.on_air;
  }
  // Runs even when the flags were too old to store.
  follow_told_mixer(state, now);
  return !was_present;
}

std::string on_air_first_line(std::string_view name, std::string_view ip) {
  return fmt::format("Mixer (on-air): {} at {}", rt::escape_text(name), ip);
}

}  // namespace prolink
