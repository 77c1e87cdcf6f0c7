#pragma once
// The two unfragmented data packets (type 0x56): track metadata and loops.
//
// Metadata packet, big-endian; the payload from byte 52 is unscrambled as a
// whole when the key (36) is not 0:
//   11..30 device name (CDJ-3000 layout when it names a CDJ-3000 or CDJ-1500X)
//   37 kind (1 for the CDJ-3000 layout) | 38 sub-kind (0 titles, 1 length)
//   payload 0..255 title, 256..511 artist (UTF-16BE, 128 units each)
//           512..513 tempo BPM x 100 | 514..515 length in seconds
//   sub-kind 1: payload 4..7 length in ms
// Sizes: titles need 568 bytes, the CDJ-3000 layout 588, the length 68.
//
// Loop packet (kind 8), at least 64 bytes: 56..59 start ms | 60..63 end ms.
//
// Both may name the track they answer for at 40..43 (0 = not given); an
// answer naming another track than the deck's is not applied.
//
// Decoding is pure; the apply functions run under the write lock and return
// the log line and whether on_deck_changed is due, for after the release.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "prolink/deck_model.h"
#include "rt/clock.h"

namespace prolink {

struct DataPacketContext;

inline constexpr std::size_t kMetadataMinSize = 53;

// Track lengths are plausible from 1 ms up to, not including, ten hours.
constexpr bool plausible_track_length(std::uint64_t ms) { return ms >= 1 && ms < 36'000'000; }

struct MetadataPacket {
  enum class Layout {
    none,     // carries nothing to store (wrong kind or size, garbage or unusable texts)
    cdj3000,  // titles in the CDJ-3000 layout
    titles,   // sub-kind 0 of the other models
    length,   // sub-kind 1
  };
  Layout layout = Layout::none;
  std::string title, artist;  // as decoded
  bool store_title = false, store_artist = false;
  std::uint16_t tempo_raw = 0;  // BPM x 100
  std::uint16_t seconds = 0;
  std::uint32_t length_ms = 0;    // sub-kind 1
  std::uint32_t named_track = 0;  // the track the answer names (40..43); 0 = not given
};

// Nothing for a packet shorter than 53 bytes; otherwise what it carries.
std::optional<MetadataPacket> decode_metadata_packet(std::span<const std::uint8_t> datagram);

struct MetadataApplied {
  std::optional<std::string> line;  // with the texts escaped
  bool deck_changed = false;
};
// Counts the packet and stores what it carries. Write lock.
MetadataApplied apply_metadata(DeckState& deck, const MetadataPacket& p, rt::Instant now);

// (start, end) in ms of a well-formed loop packet with start < end <= ten hours.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_loop_packet(
    std::span<const std::uint8_t> datagram);
// Sets the range of a looping deck; the loop line when the range changed. Write lock.
std::optional<std::string> apply_loop(DeckState& deck, std::uint8_t player,
                                      std::pair<std::uint32_t, std::uint32_t> loop);

// The handlers of the data-packet task.
void parse_metadata_0x56(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                         const DataPacketContext& ctx);
void handle_loop_data(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                      const DataPacketContext& ctx);

}  // namespace prolink
