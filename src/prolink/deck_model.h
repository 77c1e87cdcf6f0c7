#pragma once
// The shared deck model: one DeckState per player, the IP-to-player map, the
// mixer block and the fragment buffers. Both observers write it under the
// write lock of its RwLocked wrapper; readers copy out under the read lock and
// release it before sending or logging. Nothing here locks or does I/O: every
// function expects the caller to hold the lock in the mode stated.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prolink/cdj_cue.h"
#include "prolink/device_record.h"
#include "prolink/fragment_buffer.h"
#include "prolink/track_ref.h"
#include "rt/clock.h"
#include "rt/pause_mark.h"
#include "rt/rwlock.h"

namespace prolink {

// Pro DJ Link players are numbered 1 to 6; 0 and 7..255 are mixers and other devices.
constexpr bool is_player_number(std::uint8_t n) { return n >= 1 && n <= 6; }

// One mixer channel; every value 0.0..1.0, as the mixer last sent it;
// readers take the level from prolink::told_mixer_levels().
struct MixerChannel {
  double fader = 0, eq_high = 0, eq_mid = 0, eq_low = 0;
  bool operator==(const MixerChannel&) const = default;
};

// The dated record of one mixer's stream: when it was last heard (any packet
// of it, keepalives on the discovery port included), and when its last
// fader levels and on-air flags came. Each is the latest arrival applied;
// absent: none in this run (prolink/mixer_levels.h).
struct MixerHeard {
  std::optional<rt::Instant> at;
  std::optional<rt::Instant> levels_at;
  std::optional<rt::Instant> on_air_at;
  bool operator==(const MixerHeard&) const = default;
};

// What one mixer last told of itself: its levels, faders, EQ and crossfader
// alike, its on-air flags apart from them (neither packet kind overwrites the
// other), and when it was heard.
struct MixerRecord {
  std::string source;  // IPv4 text; empty: the slot holds no mixer
  std::array<MixerChannel, 6> mixer_channels{};
  double crossfader = 0;
  std::array<bool, 6> on_air{};
  MixerHeard heard;
  bool operator==(const MixerRecord&) const = default;
};

// Mixers kept at once: a booth has one or two.
inline constexpr std::size_t kMaxMixers = 4;

// One input stream's dated record, written only by that stream's reader.
struct Heard {
  SourceKind kind = SourceKind::Status;
  std::optional<rt::Instant> at;  // its newest report was applied (or measured)
  // All the stream held was read: what it said is the device's as of then.
  // A datagram dated by its arrival is read empty at its own instant.
  std::optional<rt::Instant> drained_at;
  bool ended = false;  // the stream ended: nothing more comes from it
  bool operator==(const Heard&) const = default;

  // A report at `when` that says all the stream held (a datagram dated by
  // its arrival). An older one never dates the record back.
  rt::Instant heard(rt::Instant when) {
    if (!at || *at < when) at = when;
    if (!drained_at || *drained_at < when) drained_at = when;
    return when;
  }
};

// One measurement of a deck's playhead: the position, when the device
// measured it (mapped to our clock), and what the same report said of how it
// moves, of the track and the device it belongs to (the deck's generations
// when it was measured). Extrapolation, the verdict and the packet builder
// read the record alone; a record of another track or device is not the
// deck's.
//
// How the two halves of a report are joined: Pro DJ Link sends the position
// (position packets) and the play state, motion and tempo (status packets) on
// two sockets, StageLinQ the position and tempo played (BeatInfo) and the
// play state and track tempo (StateMap) on two streams. A record takes the
// position of its measurement and the status values in force when that
// measurement is applied; a status report that changes them reaches the
// record with the next measurement, one interval of the device later.
struct Playhead {
  double position_ms = 0;
  std::optional<rt::Instant> at;  // absent: nothing measured
  double ratio = 1.0;             // tempo played over the track's tempo; below 0 played backwards
  bool runs = false;              // playing and not held still (the motion flag)
  std::uint32_t track = 0;        // DeckState::track_gen when measured
  std::uint32_t device = 0;       // DeckState::device_gen when measured
  // StageLinQ: the beat count of the track the device measured on (0 = not
  // told). A count that changes is another track, which StateMap may not
  // have named yet: such a record is filed under the next generation, from
  // `unnamed_since`, and becomes the deck's when that track is named.
  double track_beats = 0;
  std::optional<rt::Instant> unnamed_since;
  // The count of the track before, while the device still counts it after
  // StateMap named this one: its next count is this track's (0 = none).
  double previous_beats = 0;
  // The loop the deck played when this was measured (start, end ms).
  std::optional<std::pair<double, double>> loop;
  bool operator==(const Playhead&) const = default;
};

// One deck. Positions, lengths and loop bounds in ms; tempos in BPM; pitch in
// percent; sample rate in Hz. Texts are UTF-8.
struct DeckState {
  std::uint8_t player = 0;  // the deck's key in ObserverState::decks
  std::string name;         // model name as the device announces it
  std::string firmware;
  std::string ip;           // dotted IPv4; empty means the device is gone
  std::string play_status;  // StageLinQ only: network path of the loaded track
  // StageLinQ only: play_status came from a TrackName value.
  bool path_from_track_name = false;
  // StageLinQ only: the pitch fader's position (0..1, 0.5 at zero pitch) and
  // its range in percent (8 until the device says), which pitch_percent reads.
  std::optional<double> speed_fader;
  double speed_range_percent = 8;
  std::string title;
  std::string artist;
  std::uint32_t track_id = 0;  // 0 = none
  std::uint32_t track_length_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t track_source_player = 0;
  std::uint8_t track_slot = 0;
  std::uint8_t track_type = 0;
  std::uint8_t play_state = 0;  // raw play-state code
  bool playing = false;
  bool master = false;  // tempo master (StageLinQ DeckIsMaster)
  bool looping = false;
  bool loop_query_pending = false;                      // a loop query is owed; the sender loop takes it
  bool motion_flag = false;                             // while set, snapshots are not extrapolated
  std::optional<std::pair<double, double>> loop_range;  // (start, end) ms while looping
  double bpm = 0;                                       // track tempo before pitch
  double effective_bpm = 0;                             // tempo after pitch
  double pitch_percent = 0;
  Playhead playhead;  // the last measurement; what may be told of it is tell()'s
  // Bumped where the loaded track changes, and where a device takes the deck.
  std::uint32_t track_gen = 0;
  std::uint32_t device_gen = 0;
  std::uint32_t beat_number = 0;
  std::uint8_t beat_in_bar = 0;  // 1..4; 0 until known
  std::optional<rt::Instant> last_beat_at;
  // The deck's status stream (Pro DJ Link status reports, StageLinQ StateMap).
  // Its position stream is dated by the device's record (position_at), which
  // outlives a restart of the bridge.
  Heard status{SourceKind::Status, {}, {}, false};
  // When this track generation began (the report that brought the loaded
  // track arrived): a measurement from before it is the old track's, however
  // late it is handled.
  std::optional<rt::Instant> track_since;
  // StageLinQ: a load's values are being gathered; what the deck holds is the
  // old track's (or nothing) until they are written together.
  bool loading = false;
  std::optional<rt::Instant> first_seen_at;  // set when discovery registers an unmapped address
  std::uint64_t status_count = 0;
  TrackRef queried_track;             // the track last asked for
  std::uint8_t metadata_retries = 0;  // saturates at 255
  std::optional<rt::Instant> first_query_at;
  std::optional<rt::Instant> last_query_at;
  std::optional<rt::Instant> last_fragment_at;
  std::optional<rt::Instant> metadata_at;  // last accepted title or artist
  std::uint64_t metadata_count = 0;        // metadata packets seen
  // The tracks whose waveform detail, beat grid and cue list last arrived,
  // and of the last cue fragment seen.
  TrackRef waveform_track;
  TrackRef beatgrid_track;
  TrackRef cues_track;
  TrackRef cues_expected_track;
  // The device that holds the deck: its record in ObserverState::devices
  // (note_device(), claim_device()). Whether it is there is present()'s, from
  // that record alone.
  DeviceId device;

  // The loaded track as a whole: its id on the medium of its source player and slot.
  TrackRef track() const { return {track_id, track_source_player, track_slot}; }

  bool operator==(const DeckState&) const = default;
};

struct ObserverState {
  std::map<std::uint8_t, DeckState> decks;
  std::map<std::string, std::uint8_t, std::less<>> player_by_ip;
  std::map<std::uint8_t, WaveformFragmentBuffer> waveform_buffers;
  std::map<std::uint8_t, WaveformFragmentBuffer> beatgrid_buffers;
  std::map<std::uint8_t, WaveformFragmentBuffer> preview_buffers;
  std::map<std::uint8_t, WaveformFragmentBuffer> cue_buffers;
  // Later fragments waiting for their fragment 0, by (player, kind).
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<EarlyFragment>> early_fragments;
  std::uint64_t fragments_opened = 0;  // orders buffers and early fragments by age
  // The mixer block: a record per mixer, and the slot of the one whose levels
  // are told (prolink/mixer_levels.h). mixer_present: a mixer or on-air packet
  // was applied; once set, it stays set for the life of the state.
  std::array<MixerRecord, kMaxMixers> mixers{};
  std::size_t followed_mixer = 0;
  bool mixer_present = false;
  // StageLinQ only: the device connection that owns each deck. Only the owner
  // writes the deck or removes it.
  std::map<std::uint8_t, std::uint64_t> deck_owner;
  // Where the bridge's own last pause ended (stopped, or the machine asleep),
  // or this run began listening: silence from before it is nobody's.
  rt::PauseMark pause;
  // One record per device on the link, which its decks point at.
  DeviceTable devices;
  // The records of the devices that held each deck in the bridge's previous
  // run: a device found on its number again takes its own back (note_device()).
  std::map<std::uint8_t, DeviceRecord> carried_devices;

  // Get-or-insert; a new deck has every default and `player` set. Write lock.
  DeckState& deck(std::uint8_t player);
  // Player mapped to the address, 0 when unmapped. Read lock.
  std::uint8_t pid_for_ip(std::string_view ip) const;
  // Maps the address to the player, allocating only for an address not seen
  // before. Write lock.
  void map_ip(std::string_view ip, std::uint8_t player);
};

using SharedObserverState = std::shared_ptr<rt::RwLocked<ObserverState>>;

inline SharedObserverState make_shared_state() { return std::make_shared<rt::RwLocked<ObserverState>>(); }

// The play state of a deck nothing is known of: a new record's, and what a
// deck whose player has gone unheard, or was lost, reads.
inline constexpr std::uint8_t kPlayStateUnknown = 0;

// The deck's playhead record, when it is of the deck's track and device.
const Playhead* own_playhead(const DeckState& deck);

// The record's playhead at `now`: the measured position advanced by the time
// since (at most the table's run_on, at the record's tempo ratio) when the
// record runs; as measured when it does not.
double extrapolated_position_ms(const Playhead& record, rt::Instant now);

// As extrapolated_position_ms, no further than the end of the loop the
// record was measured in (nor before its start, running backwards): there
// the device returns, and where it went is for its next position to say.
double looped_position_ms(const Playhead& record, rt::Instant now);

// A new track is loaded on the deck, its report having arrived at `at`.
void start_track(DeckState& deck, rt::Instant at);

// A measurement of the deck's playhead, joined with the status values in
// force now (see Playhead). Does not note the device; note_position() does.
void measure_position(DeckState& deck, double position_ms, rt::Instant measured_at);

// The bridge was stopped or asleep and listens again from `at`: no device's
// silence counts from before it. Any lock (the mark is atomic).
void note_pause_end(ObserverState& state, rt::Instant at);

// The record of the device that holds the deck; none when it was lost or
// replaced since the deck took it. Read lock (write lock for the mutable one).
const DeviceRecord* device_of(const ObserverState& state, const DeckState& deck);
DeviceRecord* device_of(ObserverState& state, const DeckState& deck);

// The device at the deck's `ip` has been heard at `now` (Pro DJ Link: its
// identity is that address on the deck's number): its record stays when it
// is that device's, is taken back from the previous run when it held the
// number there, and starts afresh otherwise, the record of the device before
// released. A deck without an address gives its device up. Every writer that
// sets a deck's address calls it. None when the table is full or the deck
// has no address. Write lock.
DeviceRecord* note_device(ObserverState& state, DeckState& deck, rt::Instant now);

// The StageLinQ device of `token` takes the deck: the record its other deck
// points at, or a new one. Write lock.
DeviceRecord* claim_device(ObserverState& state, DeckState& deck, const DeviceToken& token, rt::Instant now);

// The deck no longer points at its device (the deck goes, or the device was
// lost): the record goes once no deck points at it. Write lock.
void release_device(ObserverState& state, DeckState& deck);

// The deck's device has measured a position for us at `measured_at`: the
// record, and the device's fact that it gives positions. Write lock.
void note_position(ObserverState& state, DeckState& deck, double position_ms, rt::Instant measured_at,
                   rt::Instant now);

// As note_position, for a device that tells the beat count of the track it
// measured on (`track_beats`, 0 = not told): a measurement of a track the
// deck does not hold yet is filed as that track's (Playhead::track_beats),
// until the track is named or for `unnamed_for` at most. Write lock.
void note_position_of_track(ObserverState& state, DeckState& deck, double position_ms, double track_beats,
                            rt::Instant measured_at, rt::Instant now, rt::Duration unnamed_for);

// The StageLinQ device of `token` announced itself on the link at `at`, from
// whichever address: noted in the record of the decks it holds. Write lock.
void note_announced(ObserverState& state, const DeviceToken& token, rt::Instant at);

// The record of every deck's device, for the next run (carried_devices). Read lock.
std::map<std::uint8_t, DeviceRecord> device_records(const ObserverState& state);

// Copy of one deck; nothing when the player has no record. What may be told
// of it, its playhead included, is tell()'s (prolink/deck_verdict.h). Read lock.
std::optional<DeckState> get_deck(const ObserverState& state, std::uint8_t player);

// Copies of every deck. Read lock.
std::map<std::uint8_t, DeckState> get_all_decks(const ObserverState& state);

// The record of `number` is a deck the QTN is told of: a Pro DJ Link
// player's (1..6) or a deck a StageLinQ device holds (up to 8). The record
// the discovery keeps for a mixer (number 33, say) only tells that it is on
// the link: it has no deck. Read lock.
bool is_deck(const ObserverState& state, std::uint8_t number);

// The decks (is_deck) as get_all_decks copies them, for the push loops:
// fills `out` in player order, reusing its elements (and their string
// capacity) from the previous call, so a steady deck set copies without
// allocating; and the device table, which the copies point into. Read lock.
void copy_all_decks(const ObserverState& state, std::vector<DeckState>& out, DeviceTable& devices);

}  // namespace prolink
