#pragma once
// Text helpers of the decoders (internal to the qtn module): UTF-8 validation
// with the position of the first bad byte, and the renderings that the decode
// error texts use for the values they name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qtn::detail {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the input ends inside a sequence.
  std::optional<std::size_t> error_len;
};

// None when `bytes` is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
std::string utf8_error_text(const Utf8Error& e);

// A float as error texts show it: shortest round-trip digits without an
// exponent, always with a decimal point ("1.0", "0.1", "-0.0"); "NaN", "inf", "-inf".
std::string float_text(double v);

}  // namespace qtn::detail
