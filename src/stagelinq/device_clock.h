#pragma once
// Dates a device's BeatInfo frames on our clock, from the clock the device
// writes into each frame.
//
// The device's clock counts in a unit, a power of ten ticks a second. The
// slope between the promptest frames of two stretches of listened time is an
// estimate; the unit is the one that two estimates sharing no frame agree
// with, and is kept (a backlog read ten times faster than it was sent would
// for a while look like the next unit). Until then, and for a clock near no
// unit, a frame is dated when it was read.
//
// A frame's wait (read instant minus device instant) is the link's delay
// plus however long it sat in a buffer, a socket or behind a busy machine:
// waiting only makes a frame look later. So the least wait over a long
// stretch of listened time is the link's delay, and a frame is dated at its
// device instant plus that, however late or in whatever bursts it is read.
// The bridge's pauses and the link's breaks add little listened time, so
// they do not age the stretch; drift is followed as it moves on. A clock that
// steps back (the service started again), or stood still and runs on, is
// mapped afresh, its unit kept; one that steps forward lowers the least wait.
//
// The constants:
//   kUnits          milli- to nanoseconds.
//   kUnitAgreement  2 %: far beyond any drift, far below a factor of ten.
//   kLearnWindow,   an estimate: the promptest frame of each 250 ms, for each
//   kLearnWindows,  unit, over 3 s; the slope from the first kLearnEnds
//   kLearnEnds      windows to the last, at least 2 s apart.
//   kUnitlessAfter  no unit in this long is said (the first seconds of a
//                   stream may be read late).
//   kMapWindow,     the stretch: 96 s, holding a prompt frame through a
//   kMapWindows     minute's backlog read at the device's own pace; 200 ppm
//                   of drift moves it under 20 ms.
//   kListenStep     the most of our time between two frames counted as
//                   listened (frames come 20 to 60 times a second).
//   kStandStill     the same tick this long is a clock that stood.
//   kMaxDeviceTicks a clock beyond this is not read as time.
// Nothing allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/clock.h"

namespace stagelinq {

class DeviceClock {
 public:
  static constexpr std::array<double, 7> kUnits = {1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  static constexpr double kUnitAgreement = 0.02;
  static constexpr rt::Duration kLearnWindow = std::chrono::milliseconds(250);
  static constexpr std::size_t kLearnWindows = 12;
  static constexpr std::size_t kLearnEnds = 2;
  static constexpr rt::Duration kUnitlessAfter = std::chrono::seconds(30);
  static constexpr rt::Duration kMapWindow = std::chrono::seconds(2);
  static constexpr std::size_t kMapWindows = 48;
  static constexpr rt::Duration kListenStep = std::chrono::seconds(1);
  static constexpr rt::Duration kStandStill = std::chrono::milliseconds(50);
  static constexpr std::uint64_t kMaxDeviceTicks = std::uint64_t{1} << 63;

  // `known_unit`: the unit learnt before (the device's record); 0 for none.
  explicit DeviceClock(double known_unit = 0);

  // When, on `read_at`'s clock, the device measured a frame read at
  // `read_at` and stamped `ticks`; never later than `read_at`.
  rt::Instant measured(std::uint64_t ticks, rt::Instant read_at);

  // Ticks per second of the device's clock once known, else 0.
  double unit() const { return unit_; }
  // No unit has agreed with the frames for kUnitlessAfter of listened time.
  bool unitless() const { return unitless_; }

 private:
  struct Sample {
    std::uint64_t ticks = 0;  // since origin_
    rt::Instant read_at{};
  };
  using Promptest = std::array<Sample, kUnits.size()>;  // one per unit

  void afresh(std::uint64_t origin);
  void learn(const Sample& s);
  void judge();
  void map(rt::Duration wait);
  rt::Duration wait_of(const Sample& s, double unit) const;

  std::optional<std::uint64_t> origin_;
  Sample last_{};
  std::optional<rt::Instant> stood_since_;
  rt::Duration listened_{};
  double unit_ = 0;
  bool unitless_ = false;
  // The learning windows, oldest first, and the one filling.
  std::array<Promptest, kLearnWindows> learnt_{};
  std::size_t learnt_used_ = 0;
  Promptest learning_{};
  std::optional<std::size_t> candidate_;  // the unit the last estimate agreed with
  std::optional<rt::Duration> learning_since_;
  // The least wait of each closed map window, oldest first, their least, and
  // the window filling.
  std::array<rt::Duration, kMapWindows> waits_{};
  std::size_t waits_used_ = 0;
  std::optional<rt::Duration> closed_least_, open_least_;
  rt::Duration open_since_{};
};

}  // namespace stagelinq
