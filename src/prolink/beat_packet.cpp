#include "prolink/beat_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "prolink/field_decoders.h"
#include "prolink/packets.h"
#include "rt/bytes.h"

namespace prolink {

namespace {

constexpr std::size_t kNextBeatOffset = 36;
constexpr std::size_t kBeatTempoOffset = 90;
constexpr std::size_t kBeatInBarOffset = 92;
constexpr double kMinTempo = 40.0;
constexpr double kMaxTempo = 300.0;
constexpr double kNextBeatTolerance = 0.2;

constexpr std::size_t kKeyOffset = 36;
constexpr std::size_t kScrambledStart = 37;
constexpr std::size_t kScrambledEnd = 60;  // exclusive
constexpr std::size_t kPositionOffset = 40;
constexpr std::size_t kInvertedTempoOffset = 58;
constexpr unsigned kMaxInvertedTempo = 29999;

constexpr double kJumpMs = 30.0;

bool header_is(std::span<const std::uint8_t> p, std::uint8_t type) {
  return has_magic(p) && p[kTypeOffset] == type;
}

}  // namespace

std::optional<std::uint8_t> parse_beat_packet(std::span<const std::uint8_t> p) {
  if (!header_is(p, kTypeBeat) || p.size() != kBeatPacketSize) return std::nullopt;
  rt::FieldReader r(p);
  const double tempo = r.be16(kBeatTempoOffset) / 100.0;
  const std::uint8_t beat = r.u8(kBeatInBarOffset);
  const double next = r.be32(kNextBeatOffset);
  const double interval = tempo > 0.0 ? 60000.0 / tempo : 0.0;
  if (!r.ok() || beat < 1 || beat > 4 || tempo < kMinTempo || tempo > kMaxTempo || interval <= 0.0) {
    return std::nullopt;
  }
  if (std::abs(next - interval) > kNextBeatTolerance * interval) return std::nullopt;
  return beat;
}

std::uint8_t apply_beat(ObserverState& state, std::string_view source_ip, std::uint8_t beat_in_bar,
                        rt::Instant now) {
  const std::uint8_t player = state.pid_for_ip(source_ip);
  if (!is_player_number(player)) return 0;
  DeckState& d = state.deck(player);
  d.beat_in_bar = beat_in_bar;
  d.last_beat_at = now;
  return player;
}

PositionSource position_source(const ObserverState& state, std::string_view source_ip) {
  PositionSource s;
  s.player = state.pid_for_ip(source_ip);
  if (auto it = state.decks.find(s.player); s.player != 0 && it != state.decks.end()) {
    const std::string& name = it->second.name;
    s.scrambled = name.find("CDJ-3000") != std::string::npos || name.find("CDJ-1500X") != std::string::npos;
  }
  return s;
}

std::optional<PositionPacket> parse_beat_nxs2(std::span<const std::uint8_t> p) {
  if (!header_is(p, kTypePosition) || p.size() < kPositionMinSize) return std::nullopt;
  rt::FieldReader r(p);
  PositionPacket out;
  out.position_ms = static_cast<std::uint32_t>(~r.be32(kPositionOffset));
  const unsigned n = static_cast<std::uint16_t>(~r.be16(kInvertedTempoOffset));
  if (n >= 1 && n <= kMaxInvertedTempo) out.tempo = n / 10.0;
  if (!r.ok()) return std::nullopt;
  return out;
}

std::optional<PositionPacket> parse_beat_cdj3000(std::span<const std::uint8_t> p) {
  if (!header_is(p, kTypePosition) || p.size() < kPositionMinSize) return std::nullopt;
  const std::uint8_t key = p[kKeyOffset];
  if (!pdj_key_selects_transformation(key)) return std::nullopt;
  std::array<std::uint8_t, kScrambledEnd - kKeyOffset> copy;  // bytes 36..59
  std::copy_n(p.begin() + kKeyOffset, copy.size(), copy.begin());
  pdj_deobfuscate(key, std::span(copy).subspan(kScrambledStart - kKeyOffset));
  PositionPacket out;
  out.position_ms = rt::be32_at(copy, kPositionOffset - kKeyOffset).value_or(0);
  return out;
}

std::optional<PositionPacket> parse_position(std::span<const std::uint8_t> datagram, bool scrambled) {
  return scrambled ? parse_beat_cdj3000(datagram) : parse_beat_nxs2(datagram);
}

namespace {

// Where a record would stand at `now` had it run on since, no further than any copy runs.
double predicted_ms(const Playhead& last, rt::Instant now) {
  Playhead moving = last;
  moving.runs = true;
  return extrapolated_position_ms(moving, now);
}

double smooth_from(const Playhead* last, double fresh, rt::Instant now) {
  if (!last) return fresh;
  const double prev = last->position_ms;
  const double predicted = predicted_ms(*last, now);
  const double delta = fresh - predicted;
  // A loop's return: the device went back to its start, however short the loop.
  if (last->loop) {
    const auto [start, end] = *last->loop;
    if (fresh >= start && fresh <= end && (predicted > end || predicted < start)) return fresh;
  }
  if (last->runs) return std::abs(delta) > kJumpMs ? fresh : predicted + 0.5 * delta;
  if (std::abs(fresh - prev) <= kJumpMs) return prev;
  if (std::abs(delta) > kJumpMs) return fresh;
  return predicted + 0.5 * delta;
}

}  // namespace

double smooth_position(const DeckState& d, double fresh, rt::Instant now) {
  // Only a measurement of this track and device is a basis.
  return smooth_from(own_playhead(d), fresh, now);
}

void apply_position(ObserverState& state, std::uint8_t player, const PositionPacket& packet,
                    rt::Instant now) {
  if (player == 0) return;
  DeckState& d = state.deck(player);
  // Positions and status reports come on two sockets, read by two loops: a
  // position that arrived before the report of another track is the old one's.
  if (d.track_since && now < *d.track_since) return;
  if (packet.tempo > 0.0) d.bpm = packet.tempo;
  // A jump (a hot cue, a needle search, a beat jump, a loop's return) is
  // the deck's at once, as every position is: nothing in a position packet
  // tells of which track it is, and a jump measured is no sign of a load.
  note_position(state, d, smooth_position(d, packet.position_ms, now), now, now);
}

std::string first_position_line(std::string_view ip) { return fmt::format("First 0x0b from {}", ip); }

}  // namespace prolink
