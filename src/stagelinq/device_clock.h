#pragma once
// Dates a device's BeatInfo frames on our clock, from the clock the device
// writes into each frame.
//
// The device's clock counts in a unit, a power of ten ticks a second. The
// slope between the promptest frames of two stretches at least kLearnSpan of
// listened time apart is an estimate; the unit is taken once two estimates
// that share no frame lie within kUnitAgreement of the same one (a drift of
// a few hundred ppm is far inside that; a frame read late distorts the
// slope, and the estimate waits for a cleaner one), and kept: a device's
// unit does not change, while a backlog read ten times faster than it was
// sent would, for a while, look like the next unit. Until then, and for a
// clock near no unit, a frame is dated when it was read.
//
// A frame's wait (our instant read minus the device's instant, at the unit)
// is the link's own delay plus however long it sat in a buffer, a socket or
// behind a busy machine: waiting only ever makes a frame look later. So the
// least wait over a long stretch of listened time (kMapWindows windows of
// kMapWindow) is the link's delay, and a frame is dated at its device instant
// plus that, however late or in whatever bursts it was read. The bridge's own
// pauses and the link's breaks add no listened time beyond kListenStep, so
// they do not age the stretch; the device's drift is followed as it moves on.
// A clock that steps back (the service started again), or that stood still
// for kStandStill and runs on, is mapped afresh from its next frames, its
// unit kept. One that steps forward only lowers the least wait: the mapping
// follows it at once.
//
// The constants:
//   kUnits          the units devices count in: milli- to nanoseconds.
//   kUnitAgreement  2 %: far beyond any device's drift, far below the factor
//                   of ten between two units.
//   kLearnWindow,   the promptest frame of each 250 ms of listened time, for
//   kLearnWindows,  every unit, over 3 s an estimate; its slope runs from the
//   kLearnEnds      first kLearnEnds windows to the last, at least 2 s
//                   (kLearnSpan) apart.
//   kUnitlessAfter  how long no unit agrees before the clock is said to count
//                   in none (the first seconds of a stream may be read late).
//   kMapWindow,     the stretch the least wait is taken over: 96 s, long
//   kMapWindows     enough to hold a prompt frame through a minute's backlog
//                   that a busy machine reads at the device's own pace, short
//                   enough that 200 ppm of drift moves it by under 20 ms.
//   kListenStep     the most of our time between two frames that counts as
//                   listened (frames come 20 to 60 times a second).
//   kStandStill     the same tick this long is a clock that stood.
//   kMaxDeviceTicks a clock beyond this is not read as time.
// Every call is a few dozen arithmetic operations; nothing allocates.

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
  static constexpr rt::Duration kLearnSpan = kLearnWindow * (kLearnWindows - 2 * kLearnEnds);
  static constexpr rt::Duration kUnitlessAfter = std::chrono::seconds(30);
  static constexpr rt::Duration kMapWindow = std::chrono::seconds(2);
  static constexpr std::size_t kMapWindows = 48;
  static constexpr rt::Duration kListenStep = std::chrono::seconds(1);
  static constexpr rt::Duration kStandStill = std::chrono::milliseconds(50);
  static constexpr std::uint64_t kMaxDeviceTicks = std::uint64_t{1} << 63;

  // `known_unit`: the unit the device's clock was learnt to count in before
  // (its facts), used from the first frame; 0 for none.
  explicit DeviceClock(double known_unit = 0);

  // The instant, on the clock `read_at` comes from, at which the device
  // measured a frame read at `read_at` and stamped `ticks`; never later
  // than `read_at`.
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
