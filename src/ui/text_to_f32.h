#pragma once
// Number parsing for the windows' text fields.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ui {

// The whole text as a 32-bit float, rounded to nearest ("16777217" gives 16777216). No blanks are
// trimmed; an optional leading '+' is accepted; "nan" and "inf" parse. Values beyond the float
// range give an infinity of their sign. Anything else gives no value.
std::optional<float> text_to_f32(std::string_view text);

// A float to a 32-bit signed integer: NaN gives 0, truncation toward zero, saturation at the
// limits (every float at or above 2^31 gives 2147483647). Never an undefined cast.
std::int32_t f32_to_i32_saturating(float value);

// A text field's number: the text as a float, then as an integer; no number gives 0.
std::int32_t text_to_i32(std::string_view text);

}  // namespace ui

namespace ui {

// The manual Link ID field's value: a text that is no number gives 1; otherwise the number is
// held to at most 8, then to at least 1, then truncated toward zero (so NaN gives 8, infinities
// their bound).
std::int32_t link_id_from_field(std::string_view text);

}  // namespace ui
