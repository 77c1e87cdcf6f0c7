#pragma once
// A monotonic clock that tests can replace. Components that have timing rules
// worth testing take a std::shared_ptr<const Clock>; production passes
// steady_clock().

#include <atomic>
#include <chrono>
#include <memory>

namespace rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The process-wide monotonic clock.
std::shared_ptr<const Clock> steady_clock();

// A clock that also runs while the machine is suspended (CLOCK_BOOTTIME on
// Linux), as instants of the same type. Only its differences mean anything:
// a gap between two readings far beyond a loop's period tells that the
// process was stopped or the machine slept, which the monotonic clock does
// not see for a suspend.
std::shared_ptr<const Clock> boot_clock();

// Tells a pause of the process (stopped, or the machine asleep) from the
// steps of one loop: a gap on `wake` (boot_clock() in production) between two
// steps longer than the loop's longest wait plus the one pause threshold,
// rt::kPauseAfter (rt/pause_mark.h). Not thread-safe: one loop owns it.
class PauseWatch {
 public:
  PauseWatch(std::shared_ptr<const Clock> wake, Duration longest_wait);
  // Once per step: true when the time since the previous step was a pause.
  bool paused();
  // A pause has begun since the last step: what that step read is older
  // than it, and the next step's paused() will say so. Any time.
  bool overdue() const;

 private:
  std::shared_ptr<const Clock> wake_;
  Duration limit_;
  Instant last_;
};

// A clock that moves only when told; safe to read and advance from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1))
      : ns_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(Duration(ns_.load())); }
  void advance(Duration d) { ns_ += d.count(); }
  void set(Instant t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<Duration::rep> ns_;
};

// Milliseconds between two instants as a double.
inline double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace rt
