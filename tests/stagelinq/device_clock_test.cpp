#include "stagelinq/device_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "stagelinq/beatinfo.h"

namespace stagelinq {
namespace {

using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1h;

double ms(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// A device streams frames every 20 ms of its clock, first arriving promptly
// for `prompt`; then a break of `gap` during which its frames wait, all read
// together when it ends. `rate` is the device clock's ticks per second.
// Every frame of the backlog is checked against `dated`: the instant the
// device measured it, the instant it was read, or before the rate is
// trusted the first where the frame plainly waited.
enum class Dated { ByDevice, AsRead, ByDeviceWhenItPlainlyWaited };
struct Case {
  const char* what;
  std::uint64_t device_start;
  double rate;
  rt::Duration prompt;
  rt::Duration gap;
  Dated dated;
  rt::Duration busy_first{};  // every frame of this first part read 50 ms late
  rt::Duration drain{};       // the backlog read over this, not all at once
};

constexpr double kMicros = 1e6;

TEST(DeviceClock, ABacklogIsDatedWhenTheDeviceMeasuredIt) {
  const Case cases[] = {
      {"a break of 3 s", 5'000'000, kMicros, 4s, 3s, Dated::ByDevice},
      {"this process stopped for 2 min", 0, kMicros, 4s, 120s, Dated::ByDevice},
      {"a device clock 1 % slow", 0, 0.99 * kMicros, 10s, 3s, Dated::ByDevice},
      {"a machine busy at first: its first 600 ms read 50 ms late", 0, kMicros, 4s, 3s, Dated::ByDevice,
       600ms},
      {"a break of 3 s whose backlog a busy machine reads over 2.5 s",
       5'000'000,
       kMicros,
       10s,
       3s,
       Dated::ByDevice,
       {},
       2500ms},
      // Before the rate is trusted, the provisional rate of the windows so
      // far, in any unit, tells a frame that plainly waited.
      {"before trust, a break of 3 s", 0, kMicros, 1200ms, 3s, Dated::ByDeviceWhenItPlainlyWaited},
      {"before trust, a nanosecond clock, this process stopped for 7 s", 1'700'000'000'000'000'000, 1e9,
       1200ms, 7s, Dated::ByDeviceWhenItPlainlyWaited},
      {"before trust, a millisecond clock, a break of 3 s", 12'345, 1e3, 1200ms, 3s,
       Dated::ByDeviceWhenItPlainlyWaited},
      {"before a third window: the read instant", 0, kMicros, 1s, 3s, Dated::AsRead},
      {"a clock that stands still", 7, 0.0, 10s, 3s, Dated::AsRead},
      {"a clock past any device's", DeviceClock::kMaxDeviceTicks + 1, kMicros, 10s, 3s, Dated::AsRead},
  };
  for (const auto& c : cases) {
    DeviceClock clock;
    const auto device_at = [&](rt::Duration since_start) {
      return c.device_start + static_cast<std::uint64_t>(c.rate * seconds(since_start));
    };
    rt::Duration t{};
    for (; t < c.prompt; t += 20ms) {
      // Prompt frames, some of them read late on a busy machine.
      const rt::Duration late = t < c.busy_first ? 50ms : (t / 20ms) % 7 == 0 ? 60ms : 1ms;
      const auto at = clock.measured(device_at(t), kStart + t + late);
      EXPECT_LE(at, kStart + t + late) << c.what;
    }
    const rt::Instant backlog_read = kStart + t + c.gap;
    for (rt::Duration m = t; m < t + c.gap; m += 20ms) {
      const rt::Instant read_at = backlog_read + std::chrono::duration_cast<rt::Duration>(
                                                     c.drain * (seconds(m - t) / seconds(c.gap)));
      const auto at = clock.measured(device_at(m), read_at);
      const rt::Duration waited = read_at - (kStart + m);
      bool by_device = c.dated == Dated::ByDevice;
      if (c.dated == Dated::ByDeviceWhenItPlainlyWaited) {
        if (std::abs(ms(waited - DeviceClock::kProvisionalWait)) <= 10) continue;  // either
        by_device = waited > DeviceClock::kProvisionalWait;
      }
      const double off = ms(at - (by_device ? kStart + m : read_at));
      if (by_device) {
        // While frames keep coming the kept offset rises by 1 in kRateSlack of the time read.
        EXPECT_NEAR(off, 0, 5 + ms(read_at - backlog_read) / DeviceClock::kRateSlack)
            << c.what << " at " << ms(m);
      } else {
        EXPECT_EQ(off, 0) << c.what << " at " << ms(m);
      }
    }
  }
}

// Whatever the unit of the device's clock, and one that runs a little off
// its unit: its rate is learnt from its frames, and a backlog after the
// bridge's pause or a link break is dated when the device measured it.
TEST(DeviceClock, ItsTickRateIsLearntFromTheFrames) {
  struct Unit {
    const char* what;
    double rate;  // ticks per second
    std::uint64_t start;
  };
  const Unit units[] = {
      {"nanoseconds", 1e9, 1'700'000'000'000'000'000},  // since 1970
      {"microseconds", 1e6, 5'000'000},
      {"milliseconds", 1e3, 12'345},
      {"microseconds, drifting 0.07 % fast", 1e6 * 1.0007, 0},
  };
  const std::pair<const char*, rt::Duration> gaps[] = {
      {"a pause of 10 s", 10s}, {"a pause of 60 s", 60s}, {"a break of 3 s", 3s}};
  for (const auto& u : units) {
    for (const auto& [gap_what, gap] : gaps) {
      const std::string what = std::string(u.what) + ", " + gap_what;
      DeviceClock clock;
      const auto device_at = [&](rt::Duration since) {
        return u.start + static_cast<std::uint64_t>(std::llround(u.rate * seconds(since)));
      };
      rt::Duration t{};
      for (; t < 6s; t += 20ms) {
        const rt::Duration late = (t / 20ms) % 7 == 0 ? 40ms : (t / 20ms) % 3 == 0 ? 3ms : 1ms;
        clock.measured(device_at(t), kStart + t + late);
      }
      EXPECT_NEAR(clock.rate() / u.rate, 1.0, 1e-3) << what;
      const rt::Instant read_at = kStart + t + gap;
      std::size_t off = 0;
      for (rt::Duration m = t; m < t + gap; m += 20ms) {
        const double error = ms(clock.measured(device_at(m), read_at) - (kStart + m));
        if (std::abs(error) > 5 && ++off <= 3)
          ADD_FAILURE() << what << " at " << ms(m) << ": " << error << " ms";
      }
      // Prompt again: as read.
      t += gap;
      const double fresh = ms(clock.measured(device_at(t), kStart + t + 1ms) - (kStart + t));
      EXPECT_NEAR(fresh, 0, 2) << what;
    }
  }
}

// A rate the device's facts carry (learnt on an earlier connection) dates
// from the first frames; one the frames contradict is learnt afresh.
TEST(DeviceClock, AKnownRateDatesFromTheStart) {
  struct Row {
    const char* what;
    double known;
    double actual;
    rt::Duration prompt;
    bool dated_by_device;
  };
  const Row rows[] = {
      {"known and right, after 1 s", 1e9, 1e9, 1s, true},
      {"none known, after 1 s", 0, 1e9, 1s, false},
      {"known and wrong, after 6 s", 1e6, 1e3, 6s, true},
  };
  for (const auto& r : rows) {
    DeviceClock clock(r.known);
    rt::Duration t{};
    for (; t < r.prompt; t += 20ms)
      clock.measured(static_cast<std::uint64_t>(r.actual * seconds(t)), kStart + t + 1ms);
    const auto read_at = kStart + t + 3s;
    const auto at = clock.measured(static_cast<std::uint64_t>(r.actual * seconds(t)), read_at);
    EXPECT_NEAR(ms(at - (r.dated_by_device ? kStart + t : read_at)), 0, 5) << r.what;
  }
}

// The service started again (its clock went back): what follows is dated by
// reading until the new clock's rate is known, then by the device again.
TEST(DeviceClock, AClockThatGoesBackIsLearntAfresh) {
  DeviceClock clock;
  rt::Duration t{};
  for (; t < 4s; t += 20ms) clock.measured(60'000'000 + static_cast<std::uint64_t>(t / 1us), kStart + t);
  EXPECT_NEAR(clock.rate(), kMicros, 1e3);
  const rt::Duration restart = t;
  const auto device = [&](rt::Duration at) { return static_cast<std::uint64_t>((at - restart) / 1us); };
  EXPECT_EQ(clock.measured(device(t), kStart + t + 2s), kStart + t + 2s) << "a late first frame: as read";
  EXPECT_EQ(clock.rate(), 0) << "forgotten";
  t += 2s;
  for (; t < restart + 8s; t += 20ms) clock.measured(device(t), kStart + t);
  const rt::Duration cut = t;
  EXPECT_NEAR(ms(clock.measured(device(cut), kStart + cut + 3s) - (kStart + cut)), 0, 5)
      << "the new clock's backlog is dated by the device";
}

// A clock that leaps far ahead (a device's garbage, or a hostile one), at a
// rate learnt or provisional: the frame is dated no later than read, and the
// arithmetic stays in range.
TEST(DeviceClock, AClockThatLeapsFarAheadIsDatedNoLaterThanRead) {
  for (const rt::Duration learnt : {std::chrono::milliseconds(1200), std::chrono::milliseconds(6000)}) {
    DeviceClock clock;
    rt::Duration t{};
    for (; t < learnt; t += 20ms) clock.measured(static_cast<std::uint64_t>(t / 1ms), kStart + t);
    for (const std::uint64_t leap : {std::uint64_t{1} << 62, DeviceClock::kMaxDeviceTicks}) {
      t += 20ms;
      EXPECT_LE(clock.measured(leap, kStart + t), kStart + t) << ms(learnt);
    }
  }
}

// The first seconds of a stream read late (a busy start, a link shared with a
// download), the lag then draining: a rate learnt from those seconds must not
// date later frames before the device measured them (the deck would run
// ahead of its player), and a prompt frame is never read past. Also a clock
// that stands still for a while and runs on.
TEST(DeviceClock, AStreamWhoseFirstSecondsAreReadLateIsNotPlayedAhead) {
  struct Unit {
    const char* what;
    double rate;
    std::uint64_t start;
  };
  const Unit units[] = {{"nanoseconds", 1e9, 1'700'000'000'000'000'000},
                        {"microseconds", 1e6, 5'000'000},
                        {"milliseconds", 1e3, 12'345}};
  struct Lag {
    rt::Duration first;  // read late for this long
    rt::Duration lag;
    rt::Duration drain;  // then read ever sooner, prompt after this
    rt::Duration still;  // then the clock stands still this long (0: never)
  };
  const Lag lags[] = {
      {1s, 300ms, 1s, 0s}, {3s, 2s, 8s, 0s}, {2s, 1s, 30s, 0s}, {1s, 600ms, 2s, 0s}, {0s, 0s, 0s, 5s}};
  for (const auto& u : units) {
    for (const auto& l : lags) {
      const std::string what = std::string(u.what) + ", " + std::to_string(ms(l.lag)) + " ms late for " +
                               std::to_string(seconds(l.first)) + " s, drained over " +
                               std::to_string(seconds(l.drain)) + " s, still " +
                               std::to_string(seconds(l.still)) + " s";
      DeviceClock clock;
      const auto late = [&](rt::Duration t) -> rt::Duration {
        const rt::Duration jitter = (t / 20ms) % 7 == 0 ? 4ms : 1ms;
        if (t < l.first) return l.lag + jitter;
        if (t < l.first + l.drain) {
          const double drained = seconds(t - l.first) / seconds(l.drain);
          return std::chrono::duration_cast<rt::Duration>(l.lag * (1 - drained)) + jitter;
        }
        return jitter;
      };
      // The clock stands still from 4 s to 4 s + still, then runs on from where it stood.
      const auto device_at = [&](rt::Duration t) {
        const rt::Duration counted = t < 4s ? t : t < 4s + l.still ? 4s : t - l.still;
        return u.start + static_cast<std::uint64_t>(std::llround(u.rate * seconds(counted)));
      };
      double ahead = 0;
      std::size_t read_past = 0;
      for (rt::Duration t{}; t < 40s; t += 20ms) {
        const rt::Instant read_at = kStart + t + late(t);
        const rt::Instant dated = clock.measured(device_at(t), read_at);
        if (t >= 4s && t <= 4s + l.still && l.still > 0s) continue;  // standing: its playhead does not move
        if (beat_frame_read_past(clock.rate(), read_at - dated)) {
          if (late(t) <= 5ms && ++read_past <= 3)
            ADD_FAILURE() << what << ": a prompt frame at " << seconds(t) << " s read past";
          continue;
        }
        ahead = std::max(ahead, ms((kStart + t) - dated));
      }
      EXPECT_LE(ahead, 50) << what << ": dated before the device measured it, by up to " << ahead << " ms";
    }
  }
}

}  // namespace
}  // namespace stagelinq
