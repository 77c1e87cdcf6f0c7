/*
 * Supplies two stateless clocks, each built on first use and shared by every caller, and a pause
 * check that compares the gap since its last step with a fixed limit.
 */
#include "rt/clock.h"

#include <time.h>

#include <utility>

#include "rt/pause_mark.h"

namespace rt {
namespace {
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

class BootClock final : public Clock {
 public:
  Instant now() const override {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

std::shared_ptr<const Clock> boot_clock() {
  static const auto clock = std::make_shared<const BootClock>();
  return clock;
}

// last_ is read through wake_, so wake_ must stay declared before it.
PauseWatch::PauseWatch(std::shared_ptr<const Clock> wake, Duration longest_wait)
    : wake_(wake ? std::move(wake) : boot_clock()), limit_(longest_wait + kPauseAfter), last_(wake_->now()) {}

bool PauseWatch::overdue() const { return wake_->now() - last_ > limit_; }

// Moves last_ on every call, so one pause is reported once; overdue() leaves last_ alone and
// cannot hide a pause from here.
bool PauseWatch::paused() {
  const Instant now = wake_->now();
  const bool gap = now - last_ > limit_;
  last_ = now;
  return gap;
}

}  // namespace rt
