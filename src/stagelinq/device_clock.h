#pragma once
// Dates a device's BeatInfo frames on our clock, from the clock the device
// writes into each frame, whatever its unit: the tick rate is learnt from
// the frames themselves.
//
// A frame that arrives promptly shows the offset between the two clocks; one
// that waited (in a link break's retransmission, or while this process was
// stopped) shows a larger one. The rate is the slope between the promptest
// frames of windows some seconds apart (every frame's wait only makes it look
// later, never earlier); it is trusted once two windows in a row give the
// same rate. The mapping then keeps the smallest offset seen, so a backlog is
// dated when the device measured it, not when it was read. The kept offset
// rises by 1 in kRateSlack of our time between two frames, so that a rate
// learnt a little high is still followed; only while frames flow (at most
// kRiseStep a frame), so a break or a stop adds nothing.
//
// Until the rate is trusted a prompt frame keeps its read instant: a clock
// that does not advance steadily (a constant, noise) never is, and one that
// goes backwards (the service started again) is learnt afresh. But a frame
// that plainly waited (a backlog read after a pause or a break that came
// before trust, as on a busy machine) is not news: from the third window on,
// a provisional rate and offset from the windows' promptest frames date it,
// and one that waited beyond kProvisionalWait by them goes by that date,
// which the caller takes as "waited", not as a measurement (the provisional
// rate's error grows with the distance from the windows). A clock whose
// newest windows did not advance has no provisional rate.
//
// Once trusted, the frames that flowed as the device sent them (read over
// about their own span, not in a burst) show the mapping itself: if none of
// the last few was read promptly by it, it dates too early (a rate learnt
// from a stream whose first seconds were read late, a clock that stood still
// and runs on), and the offset rises to the least of their waits. A backlog
// comes in a burst and is dated as before. Every call is a few comparisons,
// and a few dozen once a window; nothing allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/clock.h"

namespace stagelinq {

class DeviceClock {
 public:
  static constexpr rt::Duration kWindow = std::chrono::milliseconds(500);
  // The windows the rate is judged from span at least this.
  static constexpr rt::Duration kTrustSpan = std::chrono::seconds(2);
  // How far two estimates of the rate may differ to be the same rate: 1 in
  // 100, well within the 1 in kRateSlack the offset's rise follows, and wide
  // enough for frames read late on a busy machine. Each later window refines
  // the rate.
  static constexpr double kRateAgreement = 1e-2;
  static constexpr std::int64_t kRateSlack = 50;
  // The most of our time between two frames that counts towards the rise.
  static constexpr rt::Duration kRiseStep = std::chrono::milliseconds(100);
  // Device clocks beyond this are not read as time.
  static constexpr std::uint64_t kMaxDeviceTicks = std::uint64_t{1} << 63;
  // Windows kept for the rate: 16 s.
  static constexpr std::size_t kWindows = 32;
  // The recent frames whose flow tells a late mapping from a backlog.
  static constexpr std::size_t kFlowFrames = 6;
  // They flowed as the device sent them when read over at least their span
  // on the device's clock at the rate learnt (a rate learnt high makes that
  // span look shorter; a backlog, however slowly it drains, is read faster
  // than it was sent), and over at least kFlowSpan.
  static constexpr double kFlowShare = 1.0;
  static constexpr rt::Duration kFlowSpan = std::chrono::milliseconds(50);
  // A rise follows a mapping that drifted early by at most this share of
  // our time since its offset was taken (a rate learnt up to a third high);
  // a larger wait is a backlog.
  static constexpr double kFlowRise = 0.35;
  // Before trust, a frame that waited longer than this by the provisional
  // rate goes by its provisional date: far beyond the promptest frames'
  // jitter, far below the age at which a frame is too old to apply.
  static constexpr rt::Duration kProvisionalWait = std::chrono::milliseconds(750);

  // `known_rate`: ticks per second the device's clock was learnt to run at
  // before (its facts), trusted from the first frame; 0 for none.
  explicit DeviceClock(double known_rate = 0);

  // The instant, on the clock `read_at` comes from, at which the device
  // measured a frame read at `read_at` and stamped `ticks`; never later
  // than `read_at`.
  rt::Instant measured(std::uint64_t ticks, rt::Instant read_at);

  // Ticks per second of the device's clock while trusted, else 0.
  double rate() const { return trusted_ ? rate_ : 0; }

 private:
  struct Sample {
    std::uint64_t ticks = 0;  // since origin_
    rt::Instant read_at{};
  };
  void forget();
  // Seconds of the device's clock since origin_, at rate `r`.
  static double device_seconds(std::uint64_t ticks, double r) { return static_cast<double>(ticks) / r; }
  double offset_seconds(const Sample& s, double r) const;
  void close_window();
  // From the windows kept from index `from` on.
  double estimate(double r, std::size_t from) const;
  // read_at - device time of the promptest window kept from `from`, at rate `r`.
  rt::Duration least_offset(double r, std::size_t from) const;
  // The first window stands for itself by its first frame (there is no rate
  // yet to pick its promptest by), which may have been read late: the
  // provisional rate leaves the oldest window kept out.
  static constexpr std::size_t kFirstProvisional = 1;

  std::optional<std::uint64_t> origin_;  // the ticks of the first frame since the clock was learnt afresh
  std::optional<Sample> last_;
  rt::Instant window_start_{};
  Sample window_best_{};
  std::array<Sample, kWindows> windows_{};  // the promptest frame of each closed window, oldest first
  std::size_t windows_used_ = 0;
  double rate_ = 0;           // ticks per second
  double last_estimate_ = 0;  // at the previous window's close
  bool trusted_ = false;
  std::optional<rt::Duration> offset_;  // read_at - device time of the promptest frame, risen since
  // Before trust: the rate and offset of the windows kept (0: none yet).
  double provisional_rate_ = 0;
  rt::Duration provisional_offset_{};
  // The latest frames, oldest first once full; next_flow_ is where the next goes.
  std::array<Sample, kFlowFrames> flow_{};
  std::size_t flow_used_ = 0, next_flow_ = 0;
  std::optional<rt::Instant> stood_since_;  // the clock has not advanced since
  rt::Instant anchor_at_{};                 // when the frame the offset was taken from was read
  // Frames that flowed as sent, none of them dated at its read instant: the
  // offset is too low (a rate learnt from frames read late, a clock that stood
  // still): raised by the least of their waits.
  void follow_flow(const Sample& s);
};

}  // namespace stagelinq
