#include "stagelinq/device_clock.h"

#include <algorithm>

namespace stagelinq {

rt::Instant DeviceClock::measured(std::uint64_t device_us, rt::Instant read_at) {
  if (device_us > kMaxDeviceMicros) {
    last_.reset();
    trusted_ = false;
    return read_at;
  }
  const rt::Duration device = std::chrono::microseconds(static_cast<std::int64_t>(device_us));
  const rt::Duration offset = read_at.time_since_epoch() - device;
  if (!last_ || device < last_->device) {
    last_ = Sample{device, read_at};
    anchor_.reset();
    window_ = Window{read_at, offset};
    offset_ = offset;
    trusted_ = false;
    return read_at;
  }
  const rt::Duration since = std::clamp(read_at - last_->read_at, rt::Duration::zero(), kRiseStep);
  offset_ = std::min(offset_ + since / kRateSlack, offset);
  last_ = Sample{device, read_at};
  if (!trusted_) {
    window_.least = std::min(window_.least, offset);
    if (read_at - window_.start >= kWindow) {
      if (!anchor_) {
        anchor_ = window_;
      } else if (const rt::Duration span = window_.start - anchor_->start; span >= kTrustSpan) {
        const rt::Duration apart =
            window_.least > anchor_->least ? window_.least - anchor_->least : anchor_->least - window_.least;
        // Untrusted, the anchor stays: the span grows and with it what the
        // rates may differ by, so a machine that stays busy (every window
        // read a little late, some more than others) still comes to trust a
        // clock that runs at our rate; one in another unit never does.
        trusted_ = apart <= span / kRateSlack;
      }
      window_ = Window{read_at, offset};
    }
    if (!trusted_) return read_at;
  }
  return std::min(read_at, rt::Instant(device + offset_));
}

}  // namespace stagelinq
