/*
 * Finds the first flaw in a run of UTF-8 bytes, and words that flaw or a floating-point number for
 * an error text. check_utf8 walks the input one sequence at a time and reports where it stopped;
 * utf8_error_text turns that report into a sentence. float_text stands apart from both, and
 * nothing is kept between calls.
 */
#include "qtn/decode_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "qtn/decode.h"
#include "rt/escape.h"

namespace qtn {
namespace detail {
namespace {

// Width of the sequence a lead byte starts; 0 for bytes that cannot lead.
int utf8_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  // Continuation bytes, 0xc0 and 0xc1 (overlong ASCII), and 0xf5 upwards (beyond U+10FFFF).
  return 0;
}

bool is_continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    const std::size_t start = i;
    const std::uint8_t first = v[i];
    const int w = utf8_width(first);
    if (w == 1) {
      ++i;
      continue;
    }
    if (w == 0) return Utf8Error{start, 1};
    // The second byte's range depends on the lead byte: it rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    if (i + 1 >= n) return Utf8Error{start, std::nullopt};
    const std::uint8_t second = v[i + 1];
    bool ok = is_continuation(second);
    if (w == 3) {
      if (first == 0xe0) ok = second >= 0xa0 && second <= 0xbf;
      if (first == 0xed) ok = second >= 0x80 && second <= 0x9f;
    } else if (w == 4) {
      if (first == 0xf0) ok = second >= 0x90 && second <= 0xbf;
      if (first == 0xf4) ok = second >= 0x80 && second <= 0x8f;
    }
    // A bad second byte condemns the lead byte alone: e0 80 80 at the start gives index 0, length
    // 1.
    if (!ok) return Utf8Error{start, 1};
    for (int k = 2; k < w; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return Utf8Error{start, std::nullopt};
      // k is the number of bytes that were still good: e2 82 41 fails at k = 2, so the length is 2
      // and 41 is not counted.
      if (!is_continuation(v[i + static_cast<std::size_t>(k)]))
        return Utf8Error{start, static_cast<std::size_t>(k)};
    }
    i += static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest fixed forms, those of the tiniest doubles, stay under 330 characters, so to_chars
  // cannot run out of room.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace detail

}  // namespace qtn
