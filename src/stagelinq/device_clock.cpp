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
    last_ = anchor_ = Sample{device, read_at};
    offset_ = offset;
    trusted_ = false;
    return read_at;
  }
  const rt::Duration since = std::clamp(read_at - last_->read_at, rt::Duration::zero(), kRiseStep);
  offset_ = std::min(offset_ + since / kRateSlack, offset);
  last_ = Sample{device, read_at};
  if (!trusted_) {
    const rt::Duration ours = read_at - anchor_.read_at;
    if (ours < kTrustSpan) return read_at;
    const rt::Duration theirs = device - anchor_.device;
    const rt::Duration apart = theirs > ours ? theirs - ours : ours - theirs;
    trusted_ = apart <= ours / kRateSlack;
    anchor_ = *last_;  // when untrusted, measured again from here
    if (!trusted_) return read_at;
  }
  return std::min(read_at, rt::Instant(device + offset_));
}

}  // namespace stagelinq
