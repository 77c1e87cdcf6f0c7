#include "prolink/deck_verdict.h"

#include <algorithm>

namespace prolink {

namespace {

// Facts that belong to the device now on the deck; a copy of a deck whose
// device went keeps none.
const DeviceFacts* facts_of(const DeckState& d) { return d.facts.same_device(d.ip) ? &d.facts : nullptr; }

}  // namespace

bool deck_unheard(const DeckState& d, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  if (d.status_ended) return true;
  return pause.silent_beyond(d.last_status_at, now, limits.unheard);
}

bool gives_positions_now(const DeckState& d, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits) {
  const DeviceFacts* facts = facts_of(d);
  return facts && facts->sends_positions && facts->position_at &&
         !pause.silent_beyond(facts->position_at, now, limits.positions_lapse);
}

double told_position_ms(const DeckState& d, const rt::PauseMark& pause, rt::Instant now,
                        const DeckLimits& limits) {
  const Playhead* record = own_playhead(d);
  if (!record) return 0;
  // A lost device's deck and a stopped deck stand where they were last
  // measured; the one word on an unheard deck says where its run-on stopped.
  if (d.ip.empty() || (!d.playing && !record->runs) || deck_unheard(d, pause, now, limits))
    return extrapolated_position_ms(*record, now);
  if (!gives_positions_now(d, pause, now, limits)) return 0;
  return extrapolated_position_ms(*record, now);
}

DeckVerdict deck_verdict(const DeckState& d, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits) {
  if (d.ip.empty()) return DeckVerdict::Gone;
  if (deck_unheard(d, pause, now, limits)) return DeckVerdict::Unheard;
  // A report that waited out the bridge's pause was true then, not now; so
  // are StateMap values until its stream is read empty since the pause.
  if (d.last_status_at && !pause.since_pause(d.last_status_at)) return DeckVerdict::NotYet;
  if (d.status_read_at && !pause.since_pause(d.status_read_at)) return DeckVerdict::NotYet;
  // A load being gathered: the deck's values are one track's, its playhead another's.
  if (d.loading) return DeckVerdict::NotYet;
  if (!d.playing) return DeckVerdict::Current;
  const DeviceFacts* facts = facts_of(d);
  if (gives_positions_now(d, pause, now, limits)) {
    // A device that measures its playhead is sent with one it measured of
    // this track, since the bridge listens again: a false position is worse
    // than silence.
    const Playhead* record = own_playhead(d);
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
  // A StageLinQ device whose positions stopped is told so while it is on the
  // link; one that no longer announces itself either is left to discovery.
  if (!d.last_status_at && facts->sends_positions &&
      (!facts->announced_at || pause.silent_beyond(facts->announced_at, now, limits.announced)))
    return DeckVerdict::NotYet;
  return DeckVerdict::Current;
}

std::map<std::uint8_t, DeckView> get_deck_views(const ObserverState& state, rt::Instant now) {
  std::map<std::uint8_t, DeckView> out;
  for (auto& [player, copy] : get_all_decks(state, now)) {
    const auto verdict = deck_verdict(copy, state.pause, now);
    out.emplace(player, DeckView{std::move(copy), verdict});
  }
  return out;
}

void settle_unheard(DeckState& copy, const rt::PauseMark& pause, rt::Instant now) {
  if (!copy.playing || !deck_unheard(copy, pause, now)) return;
  copy.playing = false;
  copy.play_state = kPlayStateUnknown;
}

}  // namespace prolink
