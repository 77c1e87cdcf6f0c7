/*
 * Parsing and applying are kept apart: the parsers read a datagram without touching shared state,
 * and the apply functions write the parsed result under the caller's write lock. Levels go to the
 * sending mixer's record, while a timing record goes to the deck mapped to the sender's address.
 * The two length checks exclude each other, so a datagram parses as one form at most.
 */
#include "prolink/mixer_packet.h"

#include <fmt/format.h>

#include <algorithm>

#include "prolink/mixer_levels.h"
#include "prolink/packets.h"
#include "rt/bytes.h"
#include "rt/escape.h"

namespace prolink {

namespace {

constexpr std::size_t kNameOffset = 11;
constexpr std::size_t kNameSize = 20;
// The last channel (k = 5) has its fader at 47 + 120 = 167, still below the crossfader at 180.
constexpr std::size_t kChannelStride = 24;
constexpr std::size_t kEqHighOffset = 39;
constexpr std::size_t kEqMidOffset = 40;
constexpr std::size_t kEqLowOffset = 42;
constexpr std::size_t kFaderOffset = 47;
constexpr std::size_t kCrossfaderOffset = 180;

constexpr std::size_t kTimingKeyOffset = 11;
constexpr std::size_t kTimingRecordOffset = 12;
constexpr std::size_t kTimingRecordSize = kTimingSize - kTimingRecordOffset;
constexpr std::size_t kRecordSecondsOffset = 0;
constexpr std::size_t kRecordSampleRateOffset = 2;

double level(std::uint8_t b) { return b / 255.0; }

}  // namespace

std::optional<DjmStatus> parse_djm_status(std::span<const std::uint8_t> p) {
  // The type byte is indexed only after has_magic has accepted the datagram. The minimum of 181
  // bytes makes offset 180, the highest one read here, valid.
  if (!has_magic(p) || p[kTypeOffset] != kTypeMixer || p.size() < kDjmStatusMinSize) return std::nullopt;
  rt::FieldReader r(p);
  DjmStatus s;
  for (std::size_t k = 0; k < s.channels.size(); ++k) {
    const std::size_t base = k * kChannelStride;
    s.channels[k].eq_high = level(r.u8(kEqHighOffset + base));
    s.channels[k].eq_mid = level(r.u8(kEqMidOffset + base));
    s.channels[k].eq_low = level(r.u8(kEqLowOffset + base));
    s.channels[k].fader = level(r.u8(kFaderOffset + base));
  }
  s.crossfader = level(r.u8(kCrossfaderOffset));
  decode_device_name_to(r.bytes(kNameOffset, kNameSize), s.name);
  if (!r.ok()) return std::nullopt;
  return s;
}

bool apply_djm_status(ObserverState& state, const DjmStatus& s, std::string_view source_ip, rt::Instant now) {
  const bool was_present = state.mixer_present;
  state.mixer_present = true;
  // With no slot to give, the record is null and the levels are dropped, though mixer_present
  // stays set. Levels older than the stored ones are dropped too, but the mixer still counts as
  // heard.
  if (MixerRecord* r = mixer_record_for(state, source_ip, now); r && take_newer(r->heard.levels_at, now)) {
    r->mixer_channels = s.channels;
    r->crossfader = s.crossfader;
  }
  // Runs after levels_at is dated, because a record without levels or flags cannot become the
  // followed one.
  follow_told_mixer(state, now);
  return !was_present;
}

std::string mixer_first_line(std::string_view name, std::string_view ip) {
  return fmt::format("Mixer: {} at {}", rt::escape_text(name), ip);
}

std::optional<TimingRecord> parse_timing(std::span<const std::uint8_t> p) {
  if (!has_magic(p) || p[kTypeOffset] != kTypeMixer || p.size() != kTimingSize) return std::nullopt;
  const std::uint8_t key = p[kTimingKeyOffset];
  if (!pdj_key_selects_transformation(key)) return std::nullopt;
  // Unscrambling works in place, so it needs a copy of the read-only datagram.
  std::array<std::uint8_t, kTimingRecordSize> rec;
  std::copy_n(p.begin() + kTimingRecordOffset, rec.size(), rec.begin());
  pdj_deobfuscate(key, rec);
  rt::FieldReader r(rec);
  TimingRecord t;
  t.track_seconds = r.be16(kRecordSecondsOffset);
  t.sample_rate = r.be32(kRecordSampleRateOffset);
  return t;
}

std::uint8_t apply_timing(ObserverState& state, std::string_view source_ip, const TimingRecord& t) {
  const std::uint8_t player = state.pid_for_ip(source_ip);
  if (player == 0) return 0;
  DeckState& d = state.deck(player);
  // Widened before multiplying: the largest value, 65535 s, gives 65,535,000 ms, which fits 32
  // bits.
  d.track_length_ms = static_cast<std::uint32_t>(t.track_seconds) * 1000u;
  d.sample_rate = t.sample_rate;
  return player;
}

std::array<std::uint8_t, kTimingSize> build_timing(std::uint8_t key, std::uint16_t track_seconds,
                                                   std::uint32_t sample_rate) {
  std::array<std::uint8_t, kTimingSize> p{};
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  p[kTypeOffset] = kTypeMixer;
  p[kTimingKeyOffset] = key;
  // A view into the packet itself, so the stores and the scrambling change p directly. Scrambling
  // comes last, over the finished record with its zero tail.
  const std::span<std::uint8_t> rec(p.data() + kTimingRecordOffset, kTimingRecordSize);
  rt::store_be16(rec, kRecordSecondsOffset, track_seconds);
  rt::store_be32(rec, kRecordSampleRateOffset, sample_rate);
  pdj_obfuscate(key, rec);
  return p;
}

}  // namespace prolink
