#include "prolink/deck_verdict.h"

#include <algorithm>

namespace prolink {

namespace {

// Facts that belong to the device now on the deck; a copy of a deck whose
// device went keeps none.
const DeviceFacts* facts_of(const DeckState& d) { return d.facts.same_device(d.ip) ? &d.facts : nullptr; }

// The device gives positions now: it sends them, and its newest one is
// within its row's limit of listened time.
bool gives_positions_now(const DeviceFacts* facts, const DeckState& d, const rt::PauseMark& pause,
                         rt::Instant now, const DeckLimits& limits) {
  return facts && facts->sends_positions && facts->position_at &&
         !pause.silent_beyond(facts->position_at, now, limits.positions_row(d.status.kind).silence);
}

// A device whose positions lapsed is told as one without a position source
// only while something else of it says it is still there: its status
// reports, or, for a StageLinQ device whose StateMap is silent while nothing
// changes, its announcements. That stream must have been heard later after
// the last position than its own silence limit: had the device been switched
// off then, it would have been silent by that time, whichever of its streams
// spoke last.
bool still_there_without_positions(const DeviceFacts& facts, const DeckState& d, const rt::PauseMark& pause,
                                   rt::Instant now, const DeckLimits& limits) {
  if (!facts.sends_positions || !facts.position_at) return true;
  const bool announced = d.status.kind == SourceKind::StateMap;
  const std::optional<rt::Instant> there = announced ? facts.announced_at : d.status.at;
  const rt::Duration limit = announced ? limits.announcements.silence : limits.row(d.status.kind).silence;
  return there && *there >= pause.heard_from(*facts.position_at) + limit &&
         !pause.silent_beyond(there, now, limit);
}

// The deck's record holds positions of a track its status stream has not
// named (yet).
bool unnamed(const DeckState& d) {
  const Playhead& p = d.playhead;
  return p.at && p.unnamed_since && p.track == d.track_gen + 1 && p.device == d.device_gen;
}

// Filed under a track nobody has named within the limit: the same track,
// its beat count revised. Judged from the record's own date, so that a
// stream that stops on such a frame is not held back for ever.
bool unnamed_past_limit(const DeckState& d, rt::Instant now, const DeckLimits& limits) {
  return unnamed(d) && now - *d.playhead.unnamed_since >= limits.unnamed_track;
}

// The record of the deck's track and device, if any.
const Playhead* record_of(const DeckState& d, rt::Instant now, const DeckLimits& limits) {
  if (const Playhead* own = own_playhead(d)) return own;
  return unnamed_past_limit(d, now, limits) ? &d.playhead : nullptr;
}

DeckVerdict judge(const DeckState& d, const Playhead* record, bool gives, const rt::PauseMark& pause,
                  rt::Instant now, const DeckLimits& limits) {
  // A report that waited out the bridge's pause was true then, not now; so
  // are a stream's values until it is read empty since the pause.
  if (d.status.drained_at && !pause.since_pause(d.status.drained_at)) return DeckVerdict::NotYet;
  // A load being gathered: the deck's values are one track's, its playhead another's.
  if (d.loading) return DeckVerdict::NotYet;
  // Positions of a track the status stream has not named yet.
  if (unnamed(d) && !unnamed_past_limit(d, now, limits)) return DeckVerdict::NotYet;
  if (!d.playing) return DeckVerdict::Current;
  const DeviceFacts* facts = facts_of(d);
  if (gives) {
    // A device that measures its playhead is sent with one it measured of
    // this track, since the bridge listens again: a false position is worse
    // than silence.
    if (!record || !pause.since_pause(record->at)) return DeckVerdict::NotYet;
    // Nor one run on past what it covers (a stream held up by a break).
    if (pause.silent_beyond(record->at, now, limits.run_on)) return DeckVerdict::NotYet;
    // A playhead held still is true only while positions say so.
    const auto still = std::max(limits.still_floor, facts->position_interval * limits.still_intervals);
    if (!record->runs && pause.silent_beyond(record->at, now, still)) return DeckVerdict::NotYet;
    return DeckVerdict::Current;
  }
  // A device without positions now, once it has had time to show one (a
  // fact of the device, kept through pauses and restarts), goes out as the
  // deck without a position source.
  if (!facts || !facts->first_heard || now - *facts->first_heard < limits.first_position)
    return DeckVerdict::NotYet;
  if (!still_there_without_positions(*facts, d, pause, now, limits)) return DeckVerdict::NotYet;
  return DeckVerdict::Current;
}

}  // namespace

bool gives_positions_now(const DeckState& d, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits) {
  return gives_positions_now(facts_of(d), d, pause, now, limits);
}

bool quiet(const Heard& heard, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  if (heard.ended) return true;
  const rt::Duration limit = limits.row(heard.kind).silence;
  return limit > rt::Duration::zero() && pause.silent_beyond(heard.at, now, limit);
}

Told tell(const DeckState& d, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  Told t{DeckVerdict::Current, 0.0, d.playing, d.play_state};
  t.looping = d.looping;
  // A lost device's deck holds no track, which may be told whenever.
  t.track = d.ip.empty() || (!d.loading && (!d.status.drained_at || pause.since_pause(d.status.drained_at)));
  const Playhead* record = record_of(d, now, limits);
  const auto run_on = [&] { return record ? looped_position_ms(*record, now) : 0.0; };
  // A lost device's deck stands where it was last measured, and plays no loop.
  if (d.ip.empty()) {
    t.verdict = DeckVerdict::Gone;
    t.looping = false;
    t.position_ms = run_on();
    return t;
  }
  // The one word on an unheard deck says where its run-on stopped.
  if (quiet(d.status, pause, now, limits)) {
    t.verdict = DeckVerdict::Unheard;
    t.position_ms = run_on();
    t.looping = false;
    if (t.playing) {
      t.playing = false;
      t.play_state = kPlayStateUnknown;
    }
    return t;
  }
  const bool gives = gives_positions_now(facts_of(d), d, pause, now, limits);
  // A stopped deck stands where it was measured.
  const bool stopped = !d.playing && !(record && record->runs);
  t.position_ms = stopped || gives ? run_on() : 0.0;
  t.verdict = judge(d, record, gives, pause, now, limits);
  return t;
}

std::map<std::uint8_t, DeckView> get_deck_views(const ObserverState& state, rt::Instant now,
                                                const DeckLimits& limits) {
  std::map<std::uint8_t, DeckView> out;
  for (const auto& [player, deck] : state.decks) {
    out.emplace_hint(out.end(), player, DeckView{deck, tell(deck, state.pause, now, limits)});
  }
  return out;
}

}  // namespace prolink
