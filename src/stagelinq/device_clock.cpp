#include "stagelinq/device_clock.h"

#include <algorithm>
#include <cmath>

namespace stagelinq {

namespace {

double seconds_between(rt::Instant from, rt::Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

// A device's ticks at any rate may stand for centuries: held to a span that
// dates and offsets on our clock can add and subtract without overflow, far
// beyond any true one.
constexpr double kMaxSeconds = 1e9;

rt::Duration to_duration(double seconds) {
  return std::chrono::duration_cast<rt::Duration>(
      std::chrono::duration<double>(std::clamp(seconds, -kMaxSeconds, kMaxSeconds)));
}

}  // namespace

DeviceClock::DeviceClock(double known_rate) {
  if (std::isfinite(known_rate) && known_rate > 0) {
    rate_ = known_rate;
    trusted_ = true;
  }
}

void DeviceClock::forget() {
  flow_used_ = next_flow_ = 0;
  stood_since_.reset();
  origin_.reset();
  last_.reset();
  windows_used_ = 0;
  rate_ = last_estimate_ = provisional_rate_ = 0;
  trusted_ = false;
  offset_.reset();
}

rt::Duration DeviceClock::least_offset(double r, std::size_t from) const {
  std::optional<rt::Duration> least;
  for (std::size_t i = from; i < windows_used_; ++i) {
    const rt::Duration o =
        windows_[i].read_at.time_since_epoch() - to_duration(device_seconds(windows_[i].ticks, r));
    if (!least || o < *least) least = o;
  }
  return least.value_or(rt::Duration::zero());
}

double DeviceClock::offset_seconds(const Sample& s, double r) const {
  return seconds_between(windows_[0].read_at, s.read_at) - device_seconds(s.ticks - windows_[0].ticks, r);
}

// The rate between the promptest window of the older half and that of the
// newer half, each picked at rate `r`; twice, so that a rough first rate
// picks the right ones.
double DeviceClock::estimate(double r, std::size_t from) const {
  const std::size_t half = from + (windows_used_ - from) / 2;
  for (int round = 0; round < 2; ++round) {
    const auto promptest = [&](std::size_t from, std::size_t to) {
      std::size_t best = from;
      for (std::size_t i = from + 1; i < to; ++i)
        if (offset_seconds(windows_[i], r) < offset_seconds(windows_[best], r)) best = i;
      return windows_[best];
    };
    const Sample a = promptest(from, half);
    const Sample b = promptest(half, windows_used_);
    const double span = seconds_between(a.read_at, b.read_at);
    if (span <= 0 || b.ticks <= a.ticks) return 0;
    r = static_cast<double>(b.ticks - a.ticks) / span;
  }
  return r;
}

void DeviceClock::close_window() {
  if (windows_used_ == kWindows) {
    std::move(windows_.begin() + 1, windows_.end(), windows_.begin());
    --windows_used_;
  }
  windows_[windows_used_++] = window_best_;
  // The first rough rate: from the oldest window `from` to the newest.
  const auto rough_from = [&](std::size_t from) {
    const Sample& a = windows_[from];
    const Sample& b = windows_[windows_used_ - 1];
    const double span = seconds_between(a.read_at, b.read_at);
    return span > 0 && b.ticks > a.ticks ? static_cast<double>(b.ticks - a.ticks) / span : 0.0;
  };
  if (!trusted_ && windows_used_ >= kFirstProvisional + 2) {
    // A clock that stands still now gives no rate to date a frame by.
    const bool still = windows_[windows_used_ - 1].ticks == windows_[windows_used_ - 2].ticks;
    const double rough = last_estimate_ > 0 ? last_estimate_ : rough_from(kFirstProvisional);
    provisional_rate_ = rough > 0 && !still ? estimate(rough, kFirstProvisional) : 0;
    if (provisional_rate_ > 0) provisional_offset_ = least_offset(provisional_rate_, kFirstProvisional);
  }
  if (windows_used_ < 4) return;
  const double span = seconds_between(windows_[0].read_at, windows_[windows_used_ - 1].read_at);
  if (span < std::chrono::duration<double>(kTrustSpan).count()) return;
  const double rough = rough_from(0);
  if (rough <= 0) return;
  const double e = estimate(last_estimate_ > 0 ? last_estimate_ : rough, 0);
  const bool agrees = e > 0 && last_estimate_ > 0 && std::abs(e - last_estimate_) <= e * kRateAgreement;
  last_estimate_ = e;
  if (!agrees) return;
  rate_ = e;
  trusted_ = true;
  // The offset at the new rate: from the promptest frame of all the windows
  // kept, not of the last alone, which a backlog read late can fill with
  // frames that all waited.
  offset_ = least_offset(rate_, 0);
  anchor_at_ = windows_[0].read_at;
}

rt::Instant DeviceClock::measured(std::uint64_t ticks, rt::Instant read_at) {
  if (ticks > kMaxDeviceTicks || (last_ && ticks < last_->ticks + *origin_)) {
    forget();
    if (ticks > kMaxDeviceTicks) return read_at;
  }
  if (!origin_) origin_ = ticks;
  const Sample s{ticks - *origin_, read_at};
  const std::optional<Sample> previous = last_;
  last_ = s;
  if (!previous) {
    window_start_ = read_at;
    window_best_ = s;
  } else {
    if (read_at - window_start_ >= kWindow) {
      close_window();
      window_start_ = read_at;
      window_best_ = s;
    } else if (windows_used_ > 0) {
      // The promptest frame of the window, at the rate known so far, or
      // roughly from the oldest window to this frame; before any, the
      // window's first frame stands for it.
      double r = rate_ > 0 ? rate_ : last_estimate_;
      if (r <= 0 && read_at - windows_[0].read_at >= kWindow)
        r = static_cast<double>(s.ticks - windows_[0].ticks) / seconds_between(windows_[0].read_at, read_at);
      if (r > 0 && offset_seconds(s, r) < offset_seconds(window_best_, r)) window_best_ = s;
    }
  }
  // A clock that stood still and runs on again counts on from where it
  // stood, behind ours by the time it stood: its mapping starts again from
  // this frame, at the rate it had.
  bool runs_on = false;
  if (previous && s.ticks == previous->ticks) {
    if (!stood_since_) stood_since_ = previous->read_at;
  } else if (stood_since_) {
    runs_on = read_at - *stood_since_ >= kFlowSpan;
    stood_since_.reset();
  }
  if (runs_on) {
    flow_used_ = next_flow_ = 0;
    windows_used_ = 0;
    window_start_ = read_at;
    window_best_ = s;
    if (trusted_) offset_ = read_at.time_since_epoch() - to_duration(device_seconds(s.ticks, rate_));
    anchor_at_ = read_at;
  }
  flow_[next_flow_] = s;
  next_flow_ = (next_flow_ + 1) % kFlowFrames;
  flow_used_ = std::min(flow_used_ + 1, kFlowFrames);
  if (!trusted_) {
    if (provisional_rate_ <= 0) return read_at;
    const rt::Instant dated(to_duration(device_seconds(s.ticks, provisional_rate_)) + provisional_offset_);
    return read_at - dated > kProvisionalWait ? dated : read_at;
  }
  const rt::Duration device = to_duration(device_seconds(s.ticks, rate_));
  const rt::Duration offset = read_at.time_since_epoch() - device;
  if (!offset_) {
    offset_ = offset;
    anchor_at_ = read_at;
  } else {
    const rt::Duration since = previous
                                   ? std::clamp(read_at - previous->read_at, rt::Duration::zero(), kRiseStep)
                                   : rt::Duration::zero();
    if (offset < *offset_ + since / kRateSlack) anchor_at_ = read_at;
    offset_ = std::min(*offset_ + since / kRateSlack, offset);
  }
  follow_flow(s);
  return std::min(read_at, rt::Instant(device + *offset_));
}

void DeviceClock::follow_flow(const Sample& s) {
  if (flow_used_ < kFlowFrames) return;
  const Sample& oldest = flow_[next_flow_];
  const double device_span = device_seconds(s.ticks - oldest.ticks, rate_);
  const double read_span = seconds_between(oldest.read_at, s.read_at);
  // A clock that stands still shows no mapping; a burst is a backlog.
  if (device_span <= 0 || read_span < std::chrono::duration<double>(kFlowSpan).count() ||
      read_span < kFlowShare * device_span)
    return;
  std::optional<rt::Duration> least;
  for (const Sample& f : flow_) {
    const rt::Duration wait =
        f.read_at.time_since_epoch() - to_duration(device_seconds(f.ticks, rate_)) - *offset_;
    if (!least || wait < *least) least = wait;
  }
  if (*least <= rt::Duration::zero()) return;
  // More than a rate learnt wrong could have drifted since the offset was
  // taken is a backlog (read slowly after a break), not the mapping.
  if (*least > std::chrono::duration_cast<rt::Duration>((s.read_at - anchor_at_) * kFlowRise)) return;
  *offset_ += *least;
  anchor_at_ = s.read_at;
}

}  // namespace stagelinq
