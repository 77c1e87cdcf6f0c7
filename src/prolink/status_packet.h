#pragma once
// The CDJ status packet (type 0x0a, UDP 50002): a pure parse into CdjStatus
// and the deck update the status loop applies under the state's write lock.
//
//   offset width field
//   11     20    device name, NUL-padded
//   36     1     device number (1..6), else the sender is found by address;
//                also the scrambling key of the LKDC block
//   37     1     LKDC marker (1 = block present)
//   40     1     track source player
//   41     1     track slot
//   42     1     track type
//   44     4     track id
//   123    1     play state: 3, 4, 7 playing; 4 looping
//   124    8     firmware, NUL-padded ASCII
//   140    4     pitch, 0x100000 = 0 %
//   146    2     BPM x 100; 0xfffe / 0xffff = none
//   157    1     motion byte: 1 or 11 in play state 3 sets motion_flag
//   160    4     beat number; 0x7fffffff and above = none
//   166    1     beat in bar 1..4 (packets of 167 bytes or more)
//   440    4     loop start ms (packets of 452 bytes or more)
//   448    4     loop end ms
//   36..   rest  LKDC block (packets of 584 bytes or more with marker 1)
//
// Neither function allocates once a deck's strings have grown to size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "prolink/deck_model.h"
#include "prolink/field_decoders.h"
#include "rt/clock.h"

namespace prolink {

inline constexpr std::uint8_t kTypeCdjStatus = 0x0a;
inline constexpr std::size_t kCdjStatusMinSize = 164;

struct CdjStatus {
  std::uint8_t device_number = 0;  // byte 36 as sent
  NameText name;
  FixedString<8> firmware;  // empty unless 1..8 printable ASCII characters
  std::uint8_t play_state = 0;
  bool playing = false;
  bool looping = false;
  std::optional<std::pair<double, double>> loop;  // (start, end) ms, only when start < end
  double bpm = 0;
  double effective_bpm = 0;
  double pitch_percent = 0;
  bool motion = false;
  std::uint32_t beat_number = 0;
  std::uint8_t beat_in_bar = 0;  // 0 when absent or outside 1..4
  std::uint32_t track_id = 0;
  std::uint8_t track_source_player = 0;
  std::uint8_t track_slot = 0;
  std::uint8_t track_type = 0;
  bool has_lkdc = false;
  LkdcFields lkdc;  // valid when has_lkdc
};

// Nothing for a datagram without the header, of another type or shorter than
// 164 bytes. Takes no lock; call it before taking the write lock.
std::optional<CdjStatus> parse_cdj_status(std::span<const std::uint8_t> datagram);

// What the status loop needs after releasing the lock.
struct CdjStatusApplied {
  bool accepted = false;  // false: the player could not be identified; nothing changed
  std::uint8_t player = 0;
  bool first = false;          // first status of this player, or first since it was lost
  bool track_changed = false;  // another track (id, source player or slot): title and artist were emptied
  bool loop_entered = false;   // this packet set loop_query_pending
  bool log_lkdc = false;       // the LKDC track line is due
  // Not accepted: another device on the link holds the number.
  bool held_by_another = false;
  TrackRef previous_track;
};

// Applies one parsed status packet from `source_ip` at `now` (the instant the
// packet was decoded). Call with the write lock held. A device number outside
// 1..6 is resolved through player_by_ip; an unmapped sender is not accepted.
// Packets of one player must be applied in arrival order.
//
// After releasing the lock the loop, when the result is accepted, in order:
//   first          -> on_log(player_connected_line), on_device_connected(ip, player, name)
//   track_changed && status.track_id != 0 -> on_log(track_change_line)
//   log_lkdc       -> on_log(lkdc_track_line)
//   always         -> on_deck_changed(player)
CdjStatusApplied apply_cdj_status(ObserverState& state, std::string_view source_ip, const CdjStatus& status,
                                  rt::Instant now);

// "Player {}: {} at {}"
std::string player_connected_line(std::uint8_t player, std::string_view name, std::string_view ip);
// "Player {}: track→{} src={} slot={} type={}"
std::string track_change_line(std::uint8_t player, const CdjStatus& status);
// "LKDC Track: "{}" — "{}" bpm={}"
std::string lkdc_track_line(const CdjStatus& status);

}  // namespace prolink
