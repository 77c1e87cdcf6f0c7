/*
 * Turns repeated samples of a deck's loop state into enter and exit events. update() compares each
 * sample with the state last recorded for that deck and returns at most one event. A new loop
 * whose range is unknown is held back for a while, so that it can be announced with its bounds;
 * pending_since_ keeps the start of that wait and states_ what was last recorded. Time advances
 * through the calls alone, so a held-back loop needs a later sample to be announced.
 */
#include "networking/loop_events.h"

#include <cmath>
#include <limits>

namespace loop_events {

namespace {

LoopEvent enter_with(const LoopBounds& b) { return LoopEvent{kLoopEnter, event_values(b)}; }
LoopEvent enter_without() { return LoopEvent{kLoopEnter, {}}; }
LoopEvent exit_event() { return LoopEvent{kLoopExit, {}}; }

}  // namespace

std::uint32_t whole_ms(double ms) {
  // NaN fails both comparisons below and would reach the cast, so it is sorted out first.
  if (std::isnan(ms)) return 0;
  // std::round takes halves away from zero; saturate before converting so
  // that out-of-range values never reach an undefined conversion.
  const double r = std::round(ms);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

LoopBounds bounds_of(const std::pair<double, double>& range_ms) {
  return LoopBounds{whole_ms(range_ms.first), whole_ms(range_ms.second)};
}

std::vector<float> event_values(const LoopBounds& b) {
  // Start comes first, then end, in seconds: 1500 ms becomes 1.5. A float holds whole numbers
  // exactly up to 16777216, so later millisecond positions are rounded.
  return {static_cast<float>(b.start_ms) / 1000.0f, static_cast<float>(b.end_ms) / 1000.0f};
}

qtn::EventPacket to_event_packet(const LoopEvent& e, std::uint8_t deck) {
  return qtn::EventPacket{e.event, deck, e.values};
}

LoopEventTracker::LoopEventTracker(std::shared_ptr<const rt::Clock> clock)
    : clock_(clock ? std::move(clock) : rt::steady_clock()) {}

std::optional<LoopEvent> LoopEventTracker::update(
    std::uint8_t deck, bool looping, const std::optional<std::pair<double, double>>& loop_range) {
  return update(deck, looping, loop_range, clock_->now());
}

std::optional<LoopEvent> LoopEventTracker::update(std::uint8_t deck, bool looping,
                                                  const std::optional<std::pair<double, double>>& loop_range,
                                                  rt::Instant now) {
  LoopState current;
  // Three states result: empty for no loop, an ActiveLoop without bounds, and one with bounds.
  if (looping) current = ActiveLoop{loop_range ? std::optional(bounds_of(*loop_range)) : std::nullopt};

  const auto it = states_.find(deck);
  // Read before any record() below, which may write the deck's entry.
  static const LoopState kNotLooping;
  const LoopState& previous = it == states_.end() ? kNotLooping : it->second;

  if (!current) {
    if (!previous) {
      // A loop that ended while still waiting for its bounds was not announced, so no exit is due.
      forget_wait(deck);
      return std::nullopt;
    }
    record(deck, current);
    return exit_event();
  }

  if (current->bounds) {
    // Bounds are compared in whole milliseconds, so a start moving from 1000.2 to 1000.4 is no
    // change. A real change, or bounds that arrive after an enter without them, gives another
    // enter with no exit between.
    if (previous && previous->bounds == current->bounds) {
      forget_wait(deck);
      return std::nullopt;
    }
    record(deck, current);
    return enter_with(*current->bounds);
  }

  // Looping without bounds.
  if (previous) {
    if (previous->bounds) {
      // The bounds were known and are gone: no reason to wait for them again.
      record(deck, current);
      return enter_without();
    }
    forget_wait(deck);
    return std::nullopt;
  }

  const auto pending = pending_since_.find(deck);
  if (pending == pending_since_.end()) {
    // states_ is left untouched, so the next sample still finds no loop recorded and comes back
    // here to check the wait.
    pending_since_.emplace(deck, now);
    return std::nullopt;
  }
  // A sample time earlier than the start of the wait counts as no time elapsed.
  const auto elapsed = now > pending->second ? now - pending->second : rt::Duration::zero();
  if (elapsed < kBoundsWait) return std::nullopt;
  record(deck, current);
  return enter_without();
}

std::optional<LoopEvent> LoopEventTracker::remove_deck(std::uint8_t deck) {
  pending_since_.erase(deck);
  const auto it = states_.find(deck);
  if (it == states_.end()) return std::nullopt;
  // Must be read before the erase, which invalidates the iterator.
  const bool was_looping = it->second.has_value();
  states_.erase(it);
  if (!was_looping) return std::nullopt;
  return exit_event();
}

// An empty outer optional means nothing is recorded for the deck, which includes a first loop
// still waiting for bounds; an empty inner one means it was recorded as not looping.
std::optional<LoopState> LoopEventTracker::state_of(std::uint8_t deck) const {
  const auto it = states_.find(deck);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void LoopEventTracker::record(std::uint8_t deck, const LoopState& current) {
  states_.insert_or_assign(deck, current);
  // Whatever was recorded settles the wait; a leftover start time would cut the next loop's wait
  // short.
  pending_since_.erase(deck);
}

}  // namespace loop_events
