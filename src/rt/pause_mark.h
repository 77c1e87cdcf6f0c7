#pragma once
// The one watermark of the bridge's own pause (the process stopped, the
// machine asleep, or a step that stalled far beyond its wait): where the last
// one ended. Every loop that can notice a pause feeds it; every judgement of a
// device's silence or a value's age reads it, so that time the bridge did not
// listen is nobody's silence. Lock-free: any thread may note or read it.

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "rt/clock.h"

namespace rt {

// How much longer than a loop's longest wait a gap between two of its steps
// must be to count as the bridge's own pause. A busy machine's stall of
// 2.5 s is not one: datagrams keep their arrival stamps meanwhile.
inline constexpr Duration kPauseAfter = std::chrono::seconds(3);

class PauseMark {
 public:
  PauseMark() = default;
  PauseMark(const PauseMark& other) : end_(other.end_.load(std::memory_order_relaxed)) {}
  PauseMark& operator=(const PauseMark& other) {
    end_.store(other.end_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // The bridge listens again from `at`; an earlier instant than the one
  // noted changes nothing.
  void note_end(Instant at);
  // Where the last pause ended (or listening began); none before any.
  std::optional<Instant> since() const;
  // The later of `last` and the end of the last pause: the instant silence counts from.
  Instant heard_from(Instant last) const;
  // `last` is known, and `now` lies more than `limit` past it and past the
  // end of the last pause.
  bool silent_beyond(std::optional<Instant> last, Instant now, Duration limit) const;
  // `at` is known and not before the end of the last pause.
  bool since_pause(std::optional<Instant> at) const;

 private:
  static constexpr Duration::rep kNone = std::numeric_limits<Duration::rep>::min();
  std::atomic<Duration::rep> end_{kNone};
};

}  // namespace rt
