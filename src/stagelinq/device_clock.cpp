#include "stagelinq/device_clock.h"

#include <algorithm>
#include <cmath>

namespace stagelinq {

namespace {

// A device's ticks may stand for centuries: held to a span that dates and
// waits on our clock can add and subtract without overflow.
constexpr double kMaxSeconds = 1e9;

rt::Duration device_time(std::uint64_t ticks, double unit) {
  return std::chrono::duration_cast<rt::Duration>(
      std::chrono::duration<double>(std::min(static_cast<double>(ticks) / unit, kMaxSeconds)));
}

}  // namespace

DeviceClock::DeviceClock(double known_unit) {
  if (std::find(kUnits.begin(), kUnits.end(), known_unit) != kUnits.end()) unit_ = known_unit;
}

rt::Duration DeviceClock::wait_of(const Sample& s, double unit) const {
  return s.read_at.time_since_epoch() - device_time(s.ticks, unit);
}

void DeviceClock::afresh(std::uint64_t origin) {
  origin_ = origin;
  stood_since_.reset();
  learnt_used_ = 0;
  learning_since_.reset();
  candidate_.reset();
  waits_used_ = 0;
  closed_least_.reset();
  open_least_.reset();
}

rt::Instant DeviceClock::measured(std::uint64_t ticks, rt::Instant read_at) {
  if (ticks > kMaxDeviceTicks) return read_at;
  if (origin_) {
    listened_ += std::clamp(read_at - last_.read_at, rt::Duration::zero(), kListenStep);
    const std::uint64_t last_ticks = *origin_ + last_.ticks;
    if (ticks < last_ticks) {
      afresh(ticks);
    } else if (ticks == last_ticks) {
      if (!stood_since_) stood_since_ = last_.read_at;
    } else if (stood_since_) {
      // It counts on from where it stood, behind by the time it stood.
      if (read_at - *stood_since_ >= kStandStill) afresh(ticks);
      stood_since_.reset();
    }
  } else {
    afresh(ticks);
  }
  const Sample s{ticks - *origin_, read_at};
  last_ = s;
  if (unit_ == 0) {
    learn(s);
    if (unit_ == 0) return read_at;
  }
  map(wait_of(s, unit_));
  const rt::Duration least = std::min(closed_least_.value_or(*open_least_), *open_least_);
  return std::min(read_at, rt::Instant(device_time(s.ticks, unit_) + least));
}

void DeviceClock::learn(const Sample& s) {
  if (!learning_since_) {
    learning_.fill(s);
    learning_since_ = listened_;
  }
  for (std::size_t k = 0; k < kUnits.size(); ++k)
    if (wait_of(s, kUnits[k]) < wait_of(learning_[k], kUnits[k])) learning_[k] = s;
  if (listened_ - *learning_since_ < kLearnWindow) return;
  learnt_[learnt_used_++] = learning_;
  learning_since_.reset();
  if (learnt_used_ == kLearnWindows) judge();
}

// The slope at each unit between the promptest frames (at that unit) of the
// first and the last windows: the unit it agrees with is the clock's once
// the next windows, none of them shared, agree with it too.
void DeviceClock::judge() {
  std::optional<std::size_t> agrees;
  for (std::size_t k = 0; k < kUnits.size() && !agrees; ++k) {
    const auto promptest = [&](std::size_t from) {
      Sample best = learnt_[from][k];
      for (std::size_t i = from + 1; i < from + kLearnEnds; ++i)
        if (wait_of(learnt_[i][k], kUnits[k]) < wait_of(best, kUnits[k])) best = learnt_[i][k];
      return best;
    };
    const Sample a = promptest(0), b = promptest(kLearnWindows - kLearnEnds);
    const double span = std::chrono::duration<double>(b.read_at - a.read_at).count();
    if (span > 0 && b.ticks > a.ticks &&
        std::abs(static_cast<double>(b.ticks - a.ticks) / span / kUnits[k] - 1) <= kUnitAgreement)
      agrees = k;
  }
  learnt_used_ = 0;
  const bool confirmed = agrees && agrees == candidate_;
  candidate_ = agrees;
  if (!confirmed) {
    if (listened_ >= kUnitlessAfter) unitless_ = true;
    return;
  }
  unit_ = kUnits[*agrees];
  unitless_ = false;
  // The mapping starts from the promptest frames seen so far.
  for (const auto& w : learnt_) map(wait_of(w[*agrees], unit_));
}

void DeviceClock::map(rt::Duration wait) {
  if (open_least_ && listened_ - open_since_ >= kMapWindow) {
    if (waits_used_ == kMapWindows) std::move(waits_.begin() + 1, waits_.end(), waits_.begin());
    waits_used_ = std::min(waits_used_ + 1, kMapWindows);
    waits_[waits_used_ - 1] = *open_least_;
    closed_least_ =
        *std::min_element(waits_.begin(), waits_.begin() + static_cast<std::ptrdiff_t>(waits_used_));
    open_least_.reset();
  }
  if (!open_least_) {
    open_least_ = wait;
    open_since_ = listened_;
  }
  open_least_ = std::min(*open_least_, wait);
}

}  // namespace stagelinq
