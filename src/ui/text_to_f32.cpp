/*
 * Parses field text strictly as a float, then narrows it to integers without an undefined cast.
 * Both integer readers start from text_to_f32 and differ in their fallback: text_to_i32 gives 0
 * for a non-number, link_id_from_field gives 1 and clamps to 1 .. 8.
 */
#include "ui/text_to_f32.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ui {

std::optional<float> text_to_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes a minus itself, so without this check "+-5" would parse as -5.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  float value = 0;
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  // Tested before the range error, so "1e99x" is rejected rather than read as infinity.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; decide overflow against underflow by the exponent.
    double wide = 0;
    auto [wptr, wec] = std::from_chars(body.data(), end, wide, std::chars_format::general);
    bool negative = body.front() == '-';
    if (wec == std::errc{} && wptr == end) {
      // "1e-50" fits a double and gives 0, while "1e39" goes on to infinity.
      if (std::fabs(wide) < 1.0) return negative ? -0.0f : 0.0f;
      return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    // Even a double cannot hold it: tell overflow from underflow by the exponent's sign.
    auto e = body.find_first_of("eE");
    // Reached by texts such as "1e-400", which gives 0, and "-1e400", which gives minus infinity.
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    if (tiny) return negative ? -0.0f : 0.0f;
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::int32_t f32_to_i32_saturating(float value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^31 because 2147483647 has no exact float; -2^31 has one, so the lower test is
  // strict.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t text_to_i32(std::string_view text) {
  auto v = text_to_f32(text);
  return v ? f32_to_i32_saturating(*v) : 0;
}

}  // namespace ui

namespace ui {

std::int32_t link_id_from_field(std::string_view text) {
  auto v = text_to_f32(text);
  if (!v) return 1;
  // NaN would pass both clamps below unchanged and reach the cast.
  if (std::isnan(*v)) return 8;
  float held = *v > 8.0f ? 8.0f : *v;
  held = held < 1.0f ? 1.0f : held;
  return static_cast<std::int32_t>(held);
}

}  // namespace ui
