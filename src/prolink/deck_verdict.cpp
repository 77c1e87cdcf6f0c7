#include "prolink/deck_verdict.h"

namespace prolink {

namespace {

// Facts that belong to the device now on the deck; a copy of a deck whose
// device went keeps none.
const DeviceFacts* facts_of(const DeckState& d) { return d.facts.same_device(d.ip) ? &d.facts : nullptr; }

}  // namespace

bool deck_unheard(const DeckState& d, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  if (d.last_status_at) return pause.silent_beyond(d.last_status_at, now, limits.unheard);
  // A stream that is known to have ended (the device gives no positions now)
  // is no silence: the deck is one without positions.
  const DeviceFacts* facts = facts_of(d);
  if (!facts || !facts->sends_positions) return false;
  return pause.silent_beyond(d.last_position_at, now, limits.unheard_stream);
}

DeckVerdict deck_verdict(const DeckState& d, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits) {
  if (d.ip.empty()) return DeckVerdict::Gone;
  if (deck_unheard(d, pause, now, limits)) return DeckVerdict::Unheard;
  // A report that waited out the bridge's pause was true then, not now.
  if (d.last_status_at && !pause.since_pause(d.last_status_at)) return DeckVerdict::NotYet;
  if (!d.playing) return DeckVerdict::Current;
  const DeviceFacts* facts = facts_of(d);
  // A device known to measure its playhead is sent with a playhead it
  // measured: a false position is worse than silence.
  const bool carried_unconfirmed =
      facts && facts->carried_at && pause.silent_beyond(facts->carried_at, now, limits.carried_positions);
  if (facts && facts->sends_positions && !carried_unconfirmed) {
    // Only a playhead measured since the bridge listens again, and not run
    // on past what it covers (a stream held up by a break).
    if (!pause.since_pause(d.last_position_at)) return DeckVerdict::NotYet;
    return pause.silent_beyond(d.last_position_at, now, limits.run_on) ? DeckVerdict::NotYet
                                                                       : DeckVerdict::Current;
  }
  // A device that gives no positions, once it has had time to show one (a
  // fact of the device, kept through pauses and restarts), goes out with the
  // playhead the model holds.
  if (!facts || !facts->first_heard || now - *facts->first_heard < limits.first_position)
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
