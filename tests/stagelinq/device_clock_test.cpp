#include "stagelinq/device_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace stagelinq {
namespace {

using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1h;

double ms(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A device streams frames every 20 ms of its clock, first arriving promptly
// for `prompt`; then a break of `gap` during which its frames wait, all read
// together when it ends. `rate` is the device clock's microseconds per one of
// ours. Every frame of the backlog is checked against `dated_by_device`: the
// instant the device measured it, or the instant it was read.
struct Case {
  const char* what;
  std::uint64_t device_start_us;
  double rate;
  rt::Duration prompt;
  rt::Duration gap;
  bool dated_by_device;
  rt::Duration busy_first{};  // every frame of this first part read 50 ms late
};

TEST(DeviceClock, ABacklogIsDatedWhenTheDeviceMeasuredIt) {
  const Case cases[] = {
      {"a break of 3 s", 5'000'000, 1.0, 4s, 3s, true},
      {"this process stopped for 2 min", 0, 1.0, 4s, 120s, true},
      {"a device clock 1 % slow", 0, 0.99, 10s, 3s, true},
      {"a machine busy at first: its first 600 ms read 50 ms late", 0, 1.0, 4s, 3s, true, 600ms},
      {"before the rate is known: the read instant", 0, 1.0, 1s, 3s, false},
      {"a clock in nanoseconds", 0, 1000.0, 10s, 3s, false},
      {"a clock in milliseconds", 0, 0.001, 10s, 3s, false},
      {"a clock that stands still", 7, 0.0, 10s, 3s, false},
      {"a clock past any device's", DeviceClock::kMaxDeviceMicros + 1, 1.0, 10s, 3s, false},
  };
  for (const auto& c : cases) {
    DeviceClock clock;
    const auto device_at = [&](rt::Duration since_start) {
      return c.device_start_us + static_cast<std::uint64_t>(c.rate * static_cast<double>(since_start / 1us));
    };
    rt::Duration t{};
    for (; t < c.prompt; t += 20ms) {
      // Prompt frames, some of them read late on a busy machine.
      const rt::Duration late = t < c.busy_first ? 50ms : (t / 20ms) % 7 == 0 ? 60ms : 1ms;
      const auto at = clock.measured(device_at(t), kStart + t + late);
      EXPECT_LE(at, kStart + t + late) << c.what;
    }
    const rt::Instant read_at = kStart + t + c.gap;
    for (rt::Duration m = t; m < t + c.gap; m += 20ms) {
      const auto at = clock.measured(device_at(m), read_at);
      const double off = ms(at - (c.dated_by_device ? kStart + m : read_at));
      if (c.dated_by_device) {
        // A slow clock's offset rose meanwhile, unseen.
        EXPECT_NEAR(off, 0, ms(c.gap) * (1 - c.rate) + 5) << c.what << " at " << ms(m);
      } else {
        EXPECT_EQ(off, 0) << c.what << " at " << ms(m);
      }
    }
  }
}

// The service started again (its clock went back): what follows is dated by
// reading until the new clock's rate is known, then by the device again.
TEST(DeviceClock, AClockThatGoesBackIsLearntAfresh) {
  DeviceClock clock;
  rt::Duration t{};
  for (; t < 4s; t += 20ms) clock.measured(60'000'000 + static_cast<std::uint64_t>(t / 1us), kStart + t);
  const rt::Duration restart = t;
  const auto device = [&](rt::Duration at) { return static_cast<std::uint64_t>((at - restart) / 1us); };
  EXPECT_EQ(clock.measured(device(t), kStart + t + 2s), kStart + t + 2s) << "a late first frame: as read";
  t += 2s;
  for (; t < restart + 8s; t += 20ms) clock.measured(device(t), kStart + t);
  const rt::Duration cut = t;
  EXPECT_NEAR(ms(clock.measured(device(cut), kStart + cut + 3s) - (kStart + cut)), 0, 5)
      << "the new clock's backlog is dated by the device";
}

}  // namespace
}  // namespace stagelinq
