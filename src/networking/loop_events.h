#pragma once
// Loop events for the QTN: turns the decks' loop state, observed every push
// cycle, into discrete "loop_enter" / "loop_exit" events.
//
// A deck's looping flag can be set before its loop bounds are known (the
// observer learns them from the status packet or from a loop query sent when
// the deck starts looping), so a deck seen looping without bounds is given
// up to 300 ms for them before its loop is announced without values.
//
// The tracker is owned by the Pro DJ Link deck push loop and called from that
// one task only; it takes no locks. It allocates only when a deck is first
// seen or an event is produced, never in a quiet cycle.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qtn/messages.h"
#include "rt/clock.h"

namespace loop_events {

inline constexpr char kLoopEnter[] = "loop_enter";
inline constexpr char kLoopExit[] = "loop_exit";

// How long a deck may loop without bounds before the loop is announced anyway.
inline constexpr std::chrono::milliseconds kBoundsWait{300};

struct LoopBounds {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const LoopBounds&) const = default;
};

// The active loop of a deck; `bounds` absent while looping without known bounds.
struct ActiveLoop {
  std::optional<LoopBounds> bounds;
  bool operator==(const ActiveLoop&) const = default;
};

// The last state reported for a deck: none (not looping) or an active loop.
using LoopState = std::optional<ActiveLoop>;

struct LoopEvent {
  std::string event;          // kLoopEnter or kLoopExit
  std::vector<float> values;  // start and end in seconds for an enter with bounds, else empty
  bool operator==(const LoopEvent&) const = default;
};

// A deck's loop range (f64 milliseconds) to whole-millisecond bounds.
std::uint32_t whole_ms(double ms);
LoopBounds bounds_of(const std::pair<double, double>& range_ms);
// Bounds to event values: each converted to f32, then divided by 1000 in f32.
std::vector<float> event_values(const LoopBounds& b);

// The datagram form of an event for one deck.
qtn::EventPacket to_event_packet(const LoopEvent& e, std::uint8_t deck);

class LoopEventTracker {
 public:
  explicit LoopEventTracker(std::shared_ptr<const rt::Clock> clock = rt::steady_clock());

  // One observation of a deck; reads the clock once.
  std::optional<LoopEvent> update(std::uint8_t deck, bool looping,
                                  const std::optional<std::pair<double, double>>& loop_range);
  // The same at a given instant.
  std::optional<LoopEvent> update(std::uint8_t deck, bool looping,
                                  const std::optional<std::pair<double, double>>& loop_range,
                                  rt::Instant now);

  // A deck that vanished from the deck model: forgets it, and yields
  // "loop_exit" when it was looping.
  std::optional<LoopEvent> remove_deck(std::uint8_t deck);

  // Inspection: the recorded state (nullopt when never recorded) and whether a
  // wait for bounds runs.
  std::optional<LoopState> state_of(std::uint8_t deck) const;
  bool waiting(std::uint8_t deck) const { return pending_since_.contains(deck); }

 private:
  void record(std::uint8_t deck, const LoopState& current);
  void forget_wait(std::uint8_t deck) { pending_since_.erase(deck); }

  std::shared_ptr<const rt::Clock> clock_;
  std::map<std::uint8_t, LoopState> states_;
  std::map<std::uint8_t, rt::Instant> pending_since_;
};

}  // namespace loop_events
