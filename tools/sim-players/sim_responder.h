#pragma once
// A simulated player's answers to the bridge's queries.
//
// The bridge asks a player for a track's metadata and assets with 44-byte
// query packets (type 0x55) on the player's port 50002:
//   36..39 track id (big-endian; some selectors of the CDJ-3000 profile
//   little-endian) | 40 data kind asked for | 41 player number
// The player answers from its own port 50002 to the bridge's 50002 with data
// packets (type 0x56), written here from the protocol's layout:
//   11..30 device name | 36 scrambling key | 37 kind | 38 metadata sub-kind
//   40..43 track id (cue fragments) | 48..49 fragment index | 50..51 count
//   kinds 3, 4 fragment 0: 56 total bytes, 60 bytes per column, payload at 64
//   kind 6 fragment 0: 56 beat count, payload at 60
//   kind 5 fragment 0: the cue block's 16 header bytes are 36..51, payload at 52
//   every later fragment: payload at 52
// Titles (kind 1, sub-kind 0): payload at 52 of title, artist (UTF-16BE,
// 256 bytes each), tempo x 100, length in seconds; 568 bytes, or 588 from a
// CDJ-3000 or CDJ-1500X. Length (kind 2, sub-kind
// 1): the length in ms at payload offset 4.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim-players/sim_device.h"

namespace sim {

// What the player's media holds for one track.
struct TrackAssets {
  std::uint32_t track_id = 0;
  std::u16string title, artist;
  std::uint16_t tempo_x100 = 12800;
  std::uint16_t seconds = 240;
  std::vector<std::uint8_t> waveform;  // waveform detail
  std::uint16_t waveform_bytes_per_column = 3;
  std::vector<std::uint8_t> preview;    // colour preview, 6 bytes per column
  std::vector<std::uint8_t> beatgrid;   // 8 bytes per beat
  std::vector<std::uint8_t> cue_block;  // the whole block: 16 header bytes, then 532-byte records
};

// How the first answer of each kind is sent; later answers go in order, so
// the bridge's repeated queries can complete what the first answer left out.
enum class Script {
  in_order,
  reordered,        // fragment 0 first, the others last to first
  drop_first,       // fragment 0 never sent
  duplicate_first,  // fragment 0 twice
  drop_cues,        // the cue list's answer lost as a whole, no fragment of it sent
  stale_track,      // the cue list of the track before (id - 1), when the player holds it:
                    // the only answer that names its track
};

struct Query {
  std::uint32_t track_be = 0, track_le = 0;
  std::uint8_t kind = 0;
  std::uint8_t player = 0;
};
// A 44-byte type-0x55 query; nothing for anything else.
std::optional<Query> parse_query(std::span<const std::uint8_t> datagram);

// The datagrams answering `kind` for `track`, in sending order; empty for a
// kind the player has nothing for. `fragment_payload` is the most payload
// bytes per fragment.
std::vector<std::vector<std::uint8_t>> answer(const std::string& device_name, const TrackAssets& track,
                                              std::uint8_t kind, Script script,
                                              std::size_t fragment_payload = 1000);

// Answers every query that reaches the device's port 50002, from a thread
// of its own, until destroyed.
class Responder {
 public:
  Responder(SimDevice& device, std::vector<TrackAssets> tracks, Script first_answer = Script::in_order,
            std::size_t fragment_payload = 1000);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::size_t queries_answered() const { return answered_; }

 private:
  void run();
  const TrackAssets* find(const Query& q) const;

  SimDevice& device_;
  std::map<std::uint32_t, TrackAssets> tracks_;
  Script first_;
  std::size_t fragment_payload_;
  std::map<std::uint8_t, bool> answered_kind_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
