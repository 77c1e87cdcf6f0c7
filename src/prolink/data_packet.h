#pragma once
// Player data packets (type 0x56 on the status port, UDP 50002): the
// players' answers to the bridge's metadata, loop and asset queries.
//
// Data packet, big-endian (the status loop has checked size >= 20, the
// magic and the type byte):
//   11..30 device name | 36 scrambling key | 37 kind | 38 metadata sub-kind
//   40..43 track id the answer is for (0 = not given)
//   48..49 fragment index | 50..51 fragment count | 52.. fragment payload
// Fragment 0 has a longer header:
//   kinds 3, 4: 56..59 total payload bytes | 60..61 bytes per column | 64.. payload
//   kind 6:     56..59 number of beats (8 bytes each)                | 60.. payload
//   kind 5:     the cue block begins at 36 (header bytes 36..51, then the payload)
// Kinds: 3 colour preview, 4 waveform detail, 5 cue list, 6 beat grid,
// 8 loop; every other kind is track metadata (prolink/track_metadata.h).
//
// The classifier and the fragment parser are pure. The apply step runs under
// the write lock of the deck model and returns what the caller logs and calls
// back once the lock is released. Every packet of one observer is handled on
// one strand, in arrival order: handled in parallel, a later fragment that
// overtakes its fragment 0 would find no buffer and the answer would be lost.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prolink/deck_model.h"
#include "prolink/fragment_buffer.h"
#include "prolink/observer.h"
#include "rt/clock.h"
#include "rt/rate_limit.h"

namespace prolink {

inline constexpr std::size_t kDataKindOffset = 37;
inline constexpr std::size_t kFragmentHeaderSize = 52;

enum class DataRoute { metadata, loop, preview, waveform, cues, beatgrid };

// The track id a data packet names (bytes 40..43), 0 when it names none or
// is too short to.
std::uint32_t answer_track_id(std::span<const std::uint8_t> datagram);

// Where a data packet goes, by its size, kind, fragment index and, for a
// colour preview's fragment 0, its bytes per column (which must be 6).
DataRoute route_data_packet(std::span<const std::uint8_t> datagram);

// One fragment of a fragmented kind, after the entry checks that need no state.
struct Fragment {
  std::uint8_t kind = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint32_t track_in_packet = 0;  // the track the answer names; 0 = not given
  std::uint32_t total_size = 0;       // fragment 0 of kinds 3, 4, 6
  std::uint16_t bytes_per_column = 0;
  std::uint32_t beats = 0;                // fragment 0 of kind 6, as announced
  std::span<const std::uint8_t> payload;  // into the datagram
};

// Nothing when the packet is too short for its kind and index, or its count is 0.
std::optional<Fragment> parse_fragment(std::span<const std::uint8_t> datagram, std::uint8_t kind);

// What one fragment did to the deck model.
struct FragmentApplied {
  std::optional<std::string> start_line;  // a new buffer of kind 3, 4 or 6 was opened
  bool stored = false;                    // the payload joined the player's buffer
  bool over_cap = false;                  // refused: the buffer, or all buffers together,
                                          // would pass their byte limit
  std::uint64_t held_bytes = 0;           // of the buffer (or all buffers), when refused
  std::uint64_t byte_limit = 0;
  // Unfinished buffers of other players or kinds dropped to make room.
  struct DroppedBuffer {
    std::uint8_t player = 0;
    std::uint8_t kind = 0;
    TrackRef track;
    std::size_t fragments = 0;
    std::uint16_t fragment_count = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<DroppedBuffer> dropped;
  // The completed buffer, already removed from its map in the same lock hold
  // as the completing insert, so no later fragment 0 can slip in between.
  std::optional<WaveformFragmentBuffer> completed;
};

// The buffer map of a fragmented kind.
std::map<std::uint8_t, WaveformFragmentBuffer>& buffers_for(ObserverState& st, std::uint8_t kind);

// Opens or keeps the buffer (fragment 0), notes the cue track, stamps
// last_fragment_at, stores the payload and takes a completed buffer out. A
// completed waveform detail or beat grid also records its track on the deck.
// A later fragment with no buffer of its track is kept for a while in case
// its fragment 0 was overtaken; a new buffer takes the kept fragments of its
// track and count. When all buffers together would pass their cap, the
// oldest unfinished ones of other players and kinds make room. Write lock.
FragmentApplied apply_fragment(ObserverState& st, std::uint8_t player, TrackRef track, const Fragment& f,
                               rt::Instant now);

// Everything a data-packet task needs; one per status loop.
struct DataPacketContext {
  SharedObserverState state;
  ObserverCallbacks callbacks;
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  // Limits the line of a refused fragment per sender.
  std::shared_ptr<rt::LogRateLimiter> refusals = std::make_shared<rt::LogRateLimiter>();
};

// Handles one data packet completely: dispatch, reassembly, decoding and the
// callbacks. Never throws on bad input; answers nothing.
void handle_data_packet(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                        const DataPacketContext& ctx);

// The three fragment handlers behind handle_data_packet.
void handle_waveform_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                              const DataPacketContext& ctx, std::uint8_t kind);
void handle_beatgrid_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                              const DataPacketContext& ctx);
void handle_cue_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                         const DataPacketContext& ctx);

// The task body the status loop spawns (on its data strand) per datagram.
asio::awaitable<void> handle_data_packet_0x56(std::vector<std::uint8_t> datagram, std::string source_ip,
                                              std::shared_ptr<const DataPacketContext> ctx);

}  // namespace prolink
