/*
 * Turns a player's answers to metadata and loop queries into changes on its deck. A datagram is
 * first matched to a player by its sender's address, then decoded without touching the deck, and
 * only then applied under the state's write lock. Decoding records which texts are fit to store,
 * so applying needs no second look at the bytes. An answer that names a track counts only while
 * the deck still holds that track. Log lines and callbacks wait until the lock is released.
 */
#include "prolink/track_metadata.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "prolink/data_packet.h"
#include "prolink/field_decoders.h"
#include "prolink/metadata.h"
#include "rt/bytes.h"
#include "rt/escape.h"

namespace prolink {

namespace {

constexpr std::size_t kNameOffset = 11;
constexpr std::size_t kNameBytes = 20;
constexpr std::size_t kKeyOffset = 36;
constexpr std::size_t kSubKindOffset = 38;
constexpr std::size_t kPayloadOffset = 52;
constexpr std::uint8_t kCdj3000Kind = 1;
constexpr std::size_t kCdj3000MinSize = 588;
constexpr std::uint8_t kSubKindTitles = 0;
constexpr std::uint8_t kSubKindLength = 1;
constexpr std::size_t kTitlesMinPayload = 516;
constexpr std::size_t kLengthMinPayload = 16;
constexpr std::size_t kTitleOffset = 0;
constexpr std::size_t kArtistOffset = 256;
constexpr std::size_t kTextBytes = 256;
constexpr std::size_t kTextUnits = 128;
constexpr std::size_t kTempoOffset = 512;
constexpr std::size_t kSecondsOffset = 514;
constexpr std::size_t kLengthMsOffset = 4;

constexpr std::size_t kLoopMinSize = 64;
constexpr std::uint8_t kTypeData = 0x56;
constexpr std::uint8_t kKindLoopData = 8;
constexpr std::size_t kLoopStartOffset = 56;
constexpr std::size_t kLoopEndOffset = 60;
constexpr std::uint32_t kMaxLoopEndMs = 36'000'000;

// At least one alphabetic character (Unicode's Alphabetic property).
bool usable_text(std::string_view s) {
  // U8_NEXT advances i itself and gives a negative c for an ill-formed sequence, which is skipped
  // rather than ending the search. An empty text, or one of digits and punctuation such as "123",
  // is not usable.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUAlphabetic(c)) return true;
  }
  return false;
}

// The payload must hold at least 516 bytes, since subspan does not check its range. Both callers
// ensure this before the call.
void decode_titles(std::span<const std::uint8_t> payload, MetadataPacket& p) {
  p.title = utf16be_to_string(payload.subspan(kTitleOffset, kTextBytes), kTextUnits);
  p.artist = utf16be_to_string(payload.subspan(kArtistOffset, kTextBytes), kTextUnits);
  rt::FieldReader r(payload);
  p.tempo_raw = r.be16(kTempoOffset);
  p.seconds = r.be16(kSecondsOffset);
}

// Zero or an implausible length leaves the deck's known length alone. The product is formed in 64
// bits; 245 seconds become 245000 ms.
void store_length_seconds(DeckState& deck, std::uint16_t seconds) {
  const std::uint64_t ms = std::uint64_t{seconds} * 1000;
  if (seconds != 0 && plausible_track_length(ms)) deck.track_length_ms = static_cast<std::uint32_t>(ms);
}

}  // namespace

// Nothing is returned only for a datagram that is too short. One whose content is not recognised
// comes back with layout none, so that apply_metadata still counts it.
std::optional<MetadataPacket> decode_metadata_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMetadataMinSize) return std::nullopt;
  MetadataPacket p;
  p.named_track = answer_track_id(datagram);
  const std::uint8_t key = datagram[kKeyOffset];
  const std::uint8_t sub_kind = datagram[kSubKindOffset];
  const std::string name = decode_device_name(datagram.subspan(kNameOffset, kNameBytes));
  const bool is_3000 = uses_3000_profile(name);
  // 588 bytes less the 52 before the payload leave 536, enough for the 516 that decode_titles
  // reads.
  if (is_3000 && (datagram.size() < kCdj3000MinSize || datagram[kDataKindOffset] != kCdj3000Kind)) return p;

  // Decoding works in place and the datagram is read-only, hence the copy. With key 0 the payload
  // is read as it came.
  std::vector<std::uint8_t> payload(datagram.begin() + kPayloadOffset, datagram.end());
  if (key != 0) pdj_deobfuscate(key, payload);

  if (is_3000) {
    decode_titles(payload, p);
    p.store_title = usable_text(p.title);
    p.store_artist = usable_text(p.artist);
    if (p.store_title || p.store_artist) p.layout = MetadataPacket::Layout::cdj3000;
  } else if (sub_kind == kSubKindTitles && payload.size() >= kTitlesMinPayload) {
    decode_titles(payload, p);
    // A garbage title discards the whole answer, its artist, tempo and length included: the layout
    // stays none.
    if (!looks_like_garbage_title(p.title)) {
      p.layout = MetadataPacket::Layout::titles;
      p.store_title = !p.title.empty();
      p.store_artist = !p.artist.empty();
    }
  } else if (sub_kind == kSubKindLength && payload.size() >= kLengthMinPayload) {
    p.layout = MetadataPacket::Layout::length;
    p.length_ms = rt::FieldReader(payload).be32(kLengthMsOffset);
  }
  return p;
}

// Call with the write lock held. The count rises even for an answer that is then refused or
// carries nothing to store.
MetadataApplied apply_metadata(DeckState& deck, const MetadataPacket& p, rt::Instant now) {
  ++deck.metadata_count;
  MetadataApplied out;
  // An answer is the queried track's only while the deck still holds it, and
  // never when it names another track: a late answer for the track before
  // would put that track's title on this one.
  if (!answers_current_track(deck, p.named_track)) return out;
  using Layout = MetadataPacket::Layout;
  switch (p.layout) {
    case Layout::none:
      break;
    case Layout::cdj3000:
      if (p.store_title) deck.title = p.title;
      if (p.store_artist) deck.artist = p.artist;
      // The tempo of this layout goes into the log line only; the deck's bpm is left as it is.
      store_length_seconds(deck, p.seconds);
      deck.metadata_at = now;
      out.line = fmt::format("CDJ-3000 Track: \"{}\" — \"{}\" ({:.1f} BPM)", rt::escape_text(p.title),
                             rt::escape_text(p.artist), p.tempo_raw / 100.0);
      out.deck_changed = true;
      break;
    case Layout::titles:
      if (p.store_title) deck.title = p.title;
      if (p.store_artist) deck.artist = p.artist;
      // 12800 gives 128.00 BPM; 0, 65534 and 65535 leave the deck's tempo unchanged.
      if (p.tempo_raw >= 1 && p.tempo_raw <= 65533) deck.bpm = p.tempo_raw / 100.0;
      store_length_seconds(deck, p.seconds);
      if (p.store_title || p.store_artist) {
        deck.metadata_at = now;
        out.line = fmt::format("Track: \"{}\" — \"{}\"", rt::escape_text(p.title), rt::escape_text(p.artist));
        out.deck_changed = true;
      }
      break;
    case Layout::length:
      if (plausible_track_length(p.length_ms)) deck.track_length_ms = p.length_ms;
      out.deck_changed = true;
      break;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_loop_packet(
    std::span<const std::uint8_t> datagram) {
  // The size is tested first, so that the two type bytes are read only when they exist. 64 bytes
  // just cover the four-byte loop end at offset 60.
  if (datagram.size() < kLoopMinSize || datagram[kTypeOffset] != kTypeData ||
      datagram[kDataKindOffset] != kKindLoopData) {
    return std::nullopt;
  }
  rt::FieldReader r(datagram);
  const std::uint32_t start = r.be32(kLoopStartOffset);
  const std::uint32_t end = r.be32(kLoopEndOffset);
  // An empty or reversed range is refused, as is an end beyond 36,000,000 ms, which is ten hours.
  if (!r.ok() || start >= end || end > kMaxLoopEndMs) return std::nullopt;
  return std::pair{start, end};
}

std::optional<std::string> apply_loop(DeckState& deck, std::uint8_t player,
                                      std::pair<std::uint32_t, std::uint32_t> loop) {
  // A status packet clears loop_range when the player leaves its loop; a late answer must not
  // bring it back.
  if (!deck.looping) return std::nullopt;
  const std::pair<double, double> range{loop.first, loop.second};
  // An unset loop_range differs from every range, so the first answer gives a line, while a repeat
  // of the same range gives none.
  const bool changed = deck.loop_range != range;
  deck.loop_range = range;
  if (!changed) return std::nullopt;
  return fmt::format("Loop: player {} {:.3f}s → {:.3f}s", player, loop.first / 1000.0, loop.second / 1000.0);
}

void parse_metadata_0x56(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                         const DataPacketContext& ctx) {
  if (datagram.size() < kMetadataMinSize) return;
  // The read lock lasts for this statement only, so decoding holds up no other user of the state.
  const std::uint8_t player = ctx.state->read()->pid_for_ip(source_ip);
  if (player == 0) return;
  const auto packet = decode_metadata_packet(datagram);
  if (!packet) return;
  const rt::Instant now = ctx.clock->now();
  MetadataApplied applied;
  {
    auto st = ctx.state->write();
    applied = apply_metadata(st->deck(player), *packet, now);
  }
  if (applied.line) ctx.callbacks.log(*applied.line);
  if (applied.deck_changed && ctx.callbacks.on_deck_changed) ctx.callbacks.on_deck_changed(player);
}

void handle_loop_data(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                      const DataPacketContext& ctx) {
  const auto loop = parse_loop_packet(datagram);
  if (!loop) return;
  const std::uint8_t player = ctx.state->read()->pid_for_ip(source_ip);
  if (player == 0) return;
  const std::uint32_t named = answer_track_id(datagram);
  std::optional<std::string> line;
  {
    auto st = ctx.state->write();
    auto& deck = st->deck(player);
    // An answer naming no track (0) is accepted for whatever the deck holds. The comparison is
    // made under the write lock, so the track cannot change between it and the update.
    if (named == 0 || named == deck.track_id) line = apply_loop(deck, player, *loop);
  }
  if (line) ctx.callbacks.log(*line);
}

}  // namespace prolink
