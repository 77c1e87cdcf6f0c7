#pragma once
// Dates a device's BeatInfo frames on our clock, from the clock the device
// writes into each frame (microseconds).
//
// A frame that arrives promptly shows the offset between the two clocks; one
// that waited (in a link break's retransmission, or while this process was
// stopped) shows a larger one. The mapping keeps the smallest offset seen, so
// a backlog is dated when the device measured it, not when it was read. The
// kept offset rises by 1 in kRateSlack of our time between two frames, so that
// a device clock running slightly slow is still followed; only while frames
// flow (at most kRiseStep a frame), so a break or a stop adds nothing.
//
// Who never meets the mapping keeps the read instant: a device whose clock
// does not advance at our rate (another unit, a constant, noise) is never
// trusted, and a clock that goes backwards (the service started again) is
// learnt afresh. Every call is a few comparisons; nothing allocates.

#include <cstdint>
#include <optional>

#include "rt/clock.h"

namespace stagelinq {

class DeviceClock {
 public:
  // The rate is judged from the smallest offset of each window of frames, so
  // that a frame's own wait does not count: the first window and one at least
  // kTrustSpan after it whose offsets differ by at most 1 in kRateSlack of the
  // span between them.
  static constexpr rt::Duration kWindow = std::chrono::milliseconds(500);
  static constexpr rt::Duration kTrustSpan = std::chrono::seconds(2);
  // How far the two rates may differ: 1 in 50, the same as the offset's rise.
  static constexpr std::int64_t kRateSlack = 50;
  // The most of our time between two frames that counts towards the rise.
  static constexpr rt::Duration kRiseStep = std::chrono::milliseconds(100);
  // Device clocks beyond this (over 31 years) are not read as time.
  static constexpr std::uint64_t kMaxDeviceMicros = 1'000'000'000'000'000;

  // The instant, on the clock `read_at` comes from, at which the device
  // measured a frame read at `read_at` and stamped `device_us`; never later
  // than `read_at`.
  rt::Instant measured(std::uint64_t device_us, rt::Instant read_at);

 private:
  struct Sample {
    rt::Duration device{};
    rt::Instant read_at{};
  };
  struct Window {
    rt::Instant start{};
    rt::Duration least{};  // the smallest offset in it
  };
  std::optional<Sample> last_;
  std::optional<Window> anchor_;  // where the rate check began
  Window window_;                 // the one being filled
  rt::Duration offset_{};         // read_at - device of the promptest frame, risen since
  bool trusted_ = false;
};

}  // namespace stagelinq
