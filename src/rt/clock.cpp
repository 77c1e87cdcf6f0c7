#include "rt/clock.h"

#include <time.h>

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

}  // namespace rt
