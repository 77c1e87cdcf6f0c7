#pragma once
// The one door from the deck model to the QTN and the window: tell() says
// what may be told of a deck now. Every path that sends a deck or shows it
// asks it, and adds no freshness rule of its own (both push loops, the QTN's
// full re-push, the per-deck update, the MetaPacket path, the window).
//
//   Current  the copy is true now: send it as it is.
//   NotYet   the bridge does not yet hold what it may tell now (a report
//            from before its own pause, a load being gathered, a playing
//            deck without a playhead measured of its track since): hold it
//            back; the QTN keeps its last word.
//   Unheard  the deck's status source went quiet: the bridge no longer knows
//            what it does. It reads not playing; one State 0 says so, then
//            nothing false.
//   Gone     its device is lost or left.
//
// Time the bridge itself did not listen (rt::PauseMark) is nobody's silence.

#include <chrono>
#include <cstdint>

#include "prolink/deck_model.h"
#include "rt/pause_mark.h"

namespace prolink {

// How long each kind of source may be quiet, in time the bridge listened.
struct SourceLimits {
  // Quiet this long, the source tells nothing any more; zero: its silence is
  // no sign (it sends only what changes).
  rt::Duration silence{};
  // Status rows: a device of this kind heard by nothing at all this long (no
  // stream, no announcement) is lost. Position rows: a device that gave
  // positions is held back this long after its last one before it counts as
  // one that gives none (a stream held up by the link comes back meanwhile).
  rt::Duration loss{};
};

// Every limit on time and presence that decides what the bridge tells, and
// whether a device is there, in one table: a row per kind of source, then
// the rules of the playhead. Every caller passes it (kDeckLimits, or a copy
// with the run's own periods).
struct DeckLimits {
  // How far a playhead runs ahead of its last measurement; a measurement
  // older than this when it is applied changes nothing.
  rt::Duration run_on = std::chrono::milliseconds(4000);

  // Status reports come several a second: as long as a playhead runs on
  // without one is a player gone quiet (and far beyond any gap under loss).
  // A player that nothing was heard of for 15 s is lost.
  SourceLimits status{run_on, std::chrono::seconds(15)};
  // A device whose newest position is older than a playhead runs on gives
  // none now; after the loss it goes out as the deck without a position source.
  SourceLimits positions{run_on, run_on};
  // StateMap sends a value only when it changes: its silence is no sign. A
  // StageLinQ device announces itself every second: neither announced nor
  // streaming for 5 s, it is gone.
  SourceLimits statemap{{}, std::chrono::seconds(5)};
  // BeatInfo sends many frames a second: a second without one is a stream
  // held up (a link cut, a stall), and nothing tells where the playhead is.
  // It may come back for as long as its connection may stay unacknowledged.
  SourceLimits beatinfo{std::chrono::seconds(1), std::chrono::seconds(10)};
  // Longer than any gap of a mixer's keepalives under loss, so a short cable
  // pull changes nothing.
  SourceLimits mixer{run_on, {}};
  // Other devices that only announce themselves (other bridges, keepalive
  // peers, players that cannot take our number): gone once they have not
  // announced themselves for this long.
  SourceLimits peers{{}, std::chrono::seconds(5)};
  // A player on the link that has sent no status for this long is visible
  // but silent.
  rt::Duration unsent_status = std::chrono::seconds(10);

  // A device heard this long without giving a position is one that gives
  // none; so a longer gap between two positions is a gap in its stream, not
  // its interval.
  rt::Duration first_position = std::chrono::seconds(1);
  // A playing deck whose playhead stands still (the motion flag) is held back
  // once its newest position is this many of its device's intervals old, and
  // at least `still_floor`: nothing tells whether it still stands there.
  int still_intervals = 3;
  rt::Duration still_floor = std::chrono::milliseconds(100);
  // A BeatInfo position of a track StateMap has not named yet is held back
  // until it does, or for this long at most (a track whose beat count the
  // device revised is the same track): longer than a slow device's load.
  rt::Duration unnamed_track = std::chrono::seconds(2);

  // The row of a deck's status stream, and of the position stream that goes with it.
  // How often the StageLinQ admission looks for devices past their loss.
  rt::Duration expiry_every = std::chrono::seconds(1);
  // An admitted StageLinQ token heard from another address ends its
  // connection only once its own address has been silent this long: a device
  // that announces from two addresses keeps its connection, and one that
  // rebooted onto a new address has been silent far longer than this.
  rt::Duration moved_after = std::chrono::seconds(2);

  const SourceLimits& row(SourceKind kind) const { return kind == SourceKind::StateMap ? statemap : status; }
  const SourceLimits& positions_row(SourceKind kind) const {
    return kind == SourceKind::StateMap ? beatinfo : positions;
  }
};
inline constexpr DeckLimits kDeckLimits{};

enum class DeckVerdict : std::uint8_t { Current, NotYet, Unheard, Gone };

// Whether a device is on the link:
//   There   some stream of it flows, or it announces itself and (Pro DJ
//           Link) reports its status;
//   Silent  a Pro DJ Link device that announces itself, or streams positions,
//           but has sent no status report for `unsent_status`;
//   Gone    nothing of it heard for its status row's loss, or no device.
enum class Presence : std::uint8_t { There, Silent, Gone };

// The one judgement of whether a device is there: the loss scans, the
// admission's expiry, the link health and the verdict all ask it. Time the
// bridge itself did not listen is nobody's silence.
Presence present(const DeviceRecord& device, const rt::PauseMark& pause, rt::Instant now,
                 const DeckLimits& limits);

// What may be told of a deck at `now`.
struct Told {
  DeckVerdict verdict = DeckVerdict::Current;
  // The playhead: the record run on while the device gives positions now,
  // or while the deck is unheard (the one word on it); the record as it
  // stands for a stopped deck or a deck whose device is lost; 0 otherwise
  // (the deck without a position source).
  double position_ms = 0;
  // An unheard deck reads not playing, in kPlayStateUnknown.
  bool playing = false;
  std::uint8_t play_state = 0;
  // The deck plays a loop (its bounds are the copy's loop_range); an unheard
  // or lost deck plays none.
  bool looping = false;
  // The deck's track (title, artist, length) may be told: it is not a load
  // being gathered, nor values that waited out the bridge's pause.
  bool track = true;
};

// The one judgement of a deck (the stored record or an exact copy of it),
// with the record of its device (the table's, or a copy of it read with the
// deck's copy; none for a deck without one). Whether that device is there
// is present()'s.
Told tell(const DeckState& deck, const DeviceRecord* device, const rt::PauseMark& pause, rt::Instant now,
          const DeckLimits& limits);
Told tell(const DeckState& deck, const DeviceTable& devices, const rt::PauseMark& pause, rt::Instant now,
          const DeckLimits& limits);

// The device gives positions now: present() has it on the link, it sends
// them, and its newest one is within its row's limit of listened time.
bool gives_positions_now(const DeviceRecord* device, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits);

// The stream's source has gone quiet beyond its row's limit, the bridge's
// own pause not counted, or the stream ended.
bool quiet(const Heard& heard, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits);

// A deck as the window shows it: the copy and what may be told of it, from one read.
struct DeckView {
  DeckState deck;
  Told told;
};

// Every deck's copy with what may be told of it at `now`. Read lock.
std::map<std::uint8_t, DeckView> get_deck_views(const ObserverState& state, rt::Instant now,
                                                const DeckLimits& limits);

}  // namespace prolink
