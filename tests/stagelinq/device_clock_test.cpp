#include "stagelinq/device_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace stagelinq {
namespace {

using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1h;

double ms(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// What happens between the device and the bridge's read, as one scene.
enum class Scene {
  LateFirstSeconds,  // the first `span` read `lag` late (a busy start), then promptly
  Pause,             // the bridge stopped for `span`; the backlog read as `drain` says
  Hold,              // the link holds frames for `span`, then delivers them at once
  Restart,           // at 20 s the clock starts again at 0
  StepBack,          // at 20 s the clock steps back 30 s
  Stand,             // at 20 s the clock stands still for 5 s, then counts on from there
};
enum class Drain { AtOnce, FiftyPerTenth, DevicePace };

struct Row {
  const char* what;
  Scene scene;
  rt::Duration span{};
  rt::Duration lag{};
  Drain drain = Drain::AtOnce;
  rt::Duration period = 20ms;  // between two frames the device sends
};

struct Unit {
  const char* what;
  double ticks_per_second;
  std::uint64_t start;
};

// A device streams frames for 60 s (plus the pause), each reaching the
// socket after 20-50 ms of link jitter; the bridge reads them in order. Its
// playhead runs with our time: a playhead run on from the instant the clock
// dates a frame at is ahead of the device's by the frame's true instant
// minus that date.
TEST(DeviceClock, APlayheadRunOnFromTheMappedInstantStaysOnTheDevicesOwn) {
  const Unit units[] = {{"milliseconds", 1e3, 12'345},
                        {"microseconds", 1e6, 5'000'000},
                        {"100 ns", 1e7, 0},
                        {"nanoseconds", 1e9, 1'700'000'000'000'000'000}};
  const double drifts[] = {200e-6, -200e-6};
  const Row rows[] = {
      {"read 300 ms late for 1 s", Scene::LateFirstSeconds, 1s, 300ms},
      {"read 2 s late for 3 s", Scene::LateFirstSeconds, 3s, 2s},
      {"read 1 s late for 2 s", Scene::LateFirstSeconds, 2s, 1s},
      {"a 10 s stop, the backlog read at once", Scene::Pause, 10s, {}, Drain::AtOnce},
      {"a 10 s stop, the backlog read 50 frames a 100 ms", Scene::Pause, 10s, {}, Drain::FiftyPerTenth},
      {"a 10 s stop, the backlog read at the device's pace", Scene::Pause, 10s, {}, Drain::DevicePace},
      {"a 60 s stop, the backlog read at once", Scene::Pause, 60s, {}, Drain::AtOnce},
      {"a 60 s stop, the backlog read 50 frames a 100 ms", Scene::Pause, 60s, {}, Drain::FiftyPerTenth},
      {"a 60 s stop, the backlog read at the device's pace", Scene::Pause, 60s, {}, Drain::DevicePace},
      {"a 3.5 s hold at 60 frames a second", Scene::Hold, 3500ms, {}, Drain::AtOnce, 16667us},
      {"a 2 s hold at 60 frames a second", Scene::Hold, 2s, {}, Drain::AtOnce, 16667us},
      {"a clock that restarts at 0", Scene::Restart},
      {"a clock that steps back 30 s", Scene::StepBack},
      {"a clock that stands still 5 s and runs on", Scene::Stand},
  };
  constexpr rt::Duration kEvent = 20s;  // when the pause, hold or step comes
  for (const auto& u : units) {
    for (const double drift : drifts) {
      for (const auto& r : rows) {
        const std::string what =
            std::string(u.what) + ", drift " + std::to_string(drift * 1e6) + " ppm, " + r.what;
        const auto ticks = [&](rt::Duration sent) {
          rt::Duration counted = sent;
          if (r.scene == Scene::Restart && sent >= kEvent)
            return static_cast<std::uint64_t>(
                std::llround(u.ticks_per_second * (1 + drift) * seconds(sent - kEvent)));
          if (r.scene == Scene::StepBack && sent >= kEvent) counted -= 30s;
          if (r.scene == Scene::Stand && sent >= kEvent) counted = std::max(kEvent, sent - 5s);
          return u.start + static_cast<std::uint64_t>(
                               std::llround(u.ticks_per_second * (1 + drift) * seconds(counted)));
        };
        DeviceClock clock;
        rt::Duration previous_read{};
        std::uint32_t noise = 12345;
        double ahead = 0, behind = 0;
        bool prompt_since = false;
        std::size_t k = 0;
        const rt::Duration end = 60s + (r.scene == Scene::Pause ? r.span : 0s);
        for (rt::Duration sent{}; sent < end; sent += r.period, ++k) {
          noise = noise * 1103515245 + 12345;
          const rt::Duration jitter = 20ms + std::chrono::milliseconds((noise >> 16) % 31);
          rt::Duration read = sent + jitter;
          rt::Duration cost{};
          switch (r.scene) {
            case Scene::LateFirstSeconds:
              if (sent < r.span) read += r.lag;
              break;
            case Scene::Pause:
              if (sent >= kEvent && sent < kEvent + r.span) read = std::max(read, kEvent + r.span);
              if (r.drain == Drain::FiftyPerTenth) cost = 2ms;
              if (r.drain == Drain::DevicePace && sent >= kEvent && sent < kEvent + r.span) cost = r.period;
              break;
            case Scene::Hold:
              if (sent >= kEvent && sent < kEvent + r.span) read = std::max(read, kEvent + r.span);
              break;
            default:
              break;
          }
          read = std::max(read, previous_read + cost);
          previous_read = read;
          const rt::Instant dated = clock.measured(ticks(sent), kStart + read);
          EXPECT_LE(dated, kStart + read) << what;
          // A clock that stands dates nothing; counting on again is a fresh mapping.
          if (r.scene == Scene::Stand && sent >= kEvent && sent <= kEvent + 5s) {
            prompt_since = false;
            continue;
          }
          const double off = ms((kStart + sent) - dated);
          ahead = std::max(ahead, off);
          if ((r.scene == Scene::Restart || r.scene == Scene::StepBack) && sent >= kEvent &&
              sent < kEvent + r.period)
            prompt_since = false;  // a fresh mapping
          if (clock.unit() != 0 && prompt_since) behind = std::max(behind, -off);
          if (clock.unit() != 0 && read - sent <= 50ms) prompt_since = true;
        }
        EXPECT_EQ(clock.unit(), u.ticks_per_second) << what;
        EXPECT_LE(ahead, 50) << what << ": a deck ahead of its player";
        EXPECT_LE(behind, 50) << what << ": a deck behind its player after a prompt frame";
      }
    }
  }
}

// A unit the device's facts carry (learnt on an earlier connection) dates
// from the first frames; one learnt is kept. A clock that counts in no unit,
// or does not count, is dated as read and said so once no unit has agreed
// for a while.
TEST(DeviceClock, TheUnitIsKnownLearntOrNone) {
  const struct {
    const char* what;
    double known;
    double actual;  // ticks per second
    rt::Duration heard;
    double unit;  // after `heard`
    bool by_device;
    bool unitless;
  } rows[] = {
      {"known and right, after 1 s", 1e9, 1e9, 1s, 1e9, true, false},
      {"none known, after 1 s", 0, 1e9, 1s, 0, false, false},
      {"none known, after 4 s", 0, 1e9, 4s, 0, false, false},
      {"none known, after 7 s", 0, 1e9, 7s, 1e9, true, false},
      {"none known, a millisecond clock after 7 s", 0, 1e3, 7s, 1e3, true, false},
      {"44.1 kHz, after 20 s", 0, 44100, 20s, 0, false, false},
      {"44.1 kHz, after 40 s", 0, 44100, 40s, 0, false, true},
      {"a clock that does not count, after 40 s", 0, 0, 40s, 0, false, true},
  };
  for (const auto& r : rows) {
    DeviceClock clock(r.known);
    rt::Duration t{};
    const auto ticks = [&](rt::Duration at) {
      return 7 + static_cast<std::uint64_t>(r.actual * seconds(at));
    };
    for (; t < r.heard; t += 20ms) clock.measured(ticks(t), kStart + t + 1ms);
    EXPECT_EQ(clock.unit(), r.unit) << r.what;
    EXPECT_EQ(clock.unitless(), r.unitless) << r.what;
    // A frame read 3 s late.
    const auto read_at = kStart + t + 3s;
    const auto at = clock.measured(ticks(t), read_at);
    EXPECT_NEAR(ms(at - (r.by_device ? kStart + t : read_at)), 0, 5) << r.what;
  }
}

// A clock that leaps far ahead (a device's garbage, or a hostile one), known
// or not: the frame is dated no later than read, the arithmetic stays in
// range, and the next ordinary frame is mapped afresh.
TEST(DeviceClock, AClockThatLeapsFarAheadIsDatedNoLaterThanRead) {
  for (const rt::Duration heard : {1200ms, 6000ms}) {
    DeviceClock clock;
    rt::Duration t{};
    for (; t < heard; t += 20ms) clock.measured(static_cast<std::uint64_t>(t / 1ms), kStart + t);
    for (const std::uint64_t leap :
         {std::uint64_t{1} << 62, DeviceClock::kMaxDeviceTicks, DeviceClock::kMaxDeviceTicks + 1}) {
      t += 20ms;
      EXPECT_LE(clock.measured(leap, kStart + t), kStart + t) << ms(heard);
    }
    t += 20ms;
    const auto at = clock.measured(static_cast<std::uint64_t>(t / 1ms), kStart + t);
    EXPECT_LE(at, kStart + t);
    EXPECT_GE(at, kStart + t - 50ms) << ms(heard) << ": the ordinary clock again";
  }
}

}  // namespace
}  // namespace stagelinq
