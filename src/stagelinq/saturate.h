#pragma once
// Saturating conversions of device-sent doubles to deck fields. A plain cast
// of NaN, an infinity or an out-of-range value is undefined; JSON such as
// 1e400 reads as infinity. NaN and negatives give 0, values above the
// maximum give the maximum, fractions are cut.

#include <cmath>
#include <cstdint>
#include <limits>

namespace stagelinq {

template <typename T>
constexpr T saturate_to(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<T>::max());
  if (!(v > 0.0)) return 0;  // NaN, negatives, zero
  if (v >= kMax) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

constexpr std::uint32_t saturate_u32(double v) { return saturate_to<std::uint32_t>(v); }
constexpr std::uint8_t saturate_u8(double v) { return saturate_to<std::uint8_t>(v); }

}  // namespace stagelinq
