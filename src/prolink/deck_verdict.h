#pragma once
// The one verdict on a deck: whether what the model holds of it may be told
// to the QTN or shown as live now. Every path that sends a deck or shows it
// asks this, and adds no freshness rule of its own (both push loops, the
// QTN's full re-push, the per-deck update, the window).
//
//   Current  the copy is true now: send it as it is.
//   NotYet   the deck plays, but the bridge does not yet hold a playhead it
//            was told since it listens again (or its stream is held up by a
//            break): hold it back; the QTN keeps its last word.
//   Unheard  the deck's source went quiet: the bridge no longer knows what
//            it does. It reads not playing; one State 0 says so, then
//            nothing false.
//   Gone     its device is lost or left.
//
// Time the bridge itself did not listen (rt::PauseMark) is nobody's silence.

#include <chrono>
#include <cstdint>

#include "prolink/deck_model.h"
#include "rt/pause_mark.h"

namespace prolink {

// Every limit the verdict and the silence judgements use, in one table.
struct DeckLimits {
  // A deck whose status reports (several a second) stop for this long is unheard.
  rt::Duration unheard = std::chrono::seconds(4);
  // How far a playhead runs ahead of its last measurement.
  rt::Duration run_on = kExtrapolationCap;
  // A measurement older than this when it is applied changes nothing.
  rt::Duration frame_age = kExtrapolationCap;
  // A device heard this long without giving a position is one that gives none.
  rt::Duration first_position = std::chrono::seconds(1);
  // A device whose newest position is older than this, in time the bridge
  // listened, gives none now, until its next one: its deck goes out as one
  // without a position source. (A playhead runs on no further anyway.)
  rt::Duration positions_lapse = kExtrapolationCap;
  // A StageLinQ device announces itself every second, and its StateMap is
  // silent while nothing changes. One whose positions lapsed and that has
  // not announced itself for this long may be switched off, which discovery
  // tells within its 5 s expiry: its decks are held back till then, not
  // told playing at position 0.
  rt::Duration announced = std::chrono::milliseconds(2500);
  // A playing deck whose playhead stands still (the motion flag) is held back
  // once its newest position is this many of its device's intervals old, and
  // at least `still_floor`: nothing tells whether it still stands there.
  int still_intervals = 3;
  rt::Duration still_floor = std::chrono::milliseconds(100);
};
inline constexpr DeckLimits kDeckLimits{};

enum class DeckVerdict : std::uint8_t { Current, NotYet, Unheard, Gone };

// The verdict on a copy of a deck (from get_deck and friends, or the stored
// record) at `now`, with the bridge's pause watermark.
DeckVerdict deck_verdict(const DeckState& deck, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits = kDeckLimits);

// The deck's status source has gone: Pro DJ Link status reports quiet beyond
// their limit (the bridge's own pause not counted), or the StageLinQ StateMap
// stream ended. StateMap sends values only when they change: its silence is
// no sign.
bool deck_unheard(const DeckState& deck, const rt::PauseMark& pause, rt::Instant now,
                  const DeckLimits& limits = kDeckLimits);

// The deck's device gives positions now: it sends them, and its newest one
// is within `positions_lapse` of listened time.
bool gives_positions_now(const DeckState& deck, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits = kDeckLimits);

// The playhead a copy of the stored deck tells at `now`: its own record run
// on while the device gives positions now, or while the deck is unheard (the
// one word on it); the record as it stands for a stopped deck or a deck whose
// device is lost; 0 otherwise (the deck without a position source).
double told_position_ms(const DeckState& stored, const rt::PauseMark& pause, rt::Instant now,
                        const DeckLimits& limits = kDeckLimits);

// A deck as the window shows it: the copy and its verdict, from one read.
struct DeckView {
  DeckState deck;
  DeckVerdict verdict = DeckVerdict::Current;
};

// Every deck's copy (as get_all_decks) with its verdict at `now`. Read lock.
std::map<std::uint8_t, DeckView> get_deck_views(const ObserverState& state, rt::Instant now);

// A copy as it is reported at `now`: a playing deck that is unheard reads not
// playing, in kPlayStateUnknown, its playhead where it stands in the copy.
void settle_unheard(DeckState& copy, const rt::PauseMark& pause, rt::Instant now);

}  // namespace prolink
