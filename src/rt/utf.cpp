/*
 * Converts text between UTF-8 and UTF-16, replacing malformed input instead of failing. One strict
 * decoder turns UTF-8 bytes into code points and one encoder writes code points as UTF-8; the
 * public conversions are loops around these two. Both refuse surrogates and values above 0x10FFFF.
 */
#include "rt/utf.h"

namespace rt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`; advances `i` past it (one byte for an
// invalid sequence, so decoding resynchronises at the next byte).
char32_t next_code_point(std::span<const std::uint8_t> b, std::size_t& i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80 and gets rejected.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Comparing the bytes left keeps the loop below inside the span; the caller must pass i below
  // b.size().
  if (b.size() - i < len) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t cc = b[i + k];
    // Only the lead byte is skipped, so valid text after it survives: E2 41 42 gives U+FFFD, then
    // A and B.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a first estimate: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for runs of ASCII, the common case of paths and titles.
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    append_utf8(out, next_code_point(bytes, i));
  }
  return out;
}

std::string utf16_bytes_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char16_t {
    const std::uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  std::string out;
  out.reserve(units);
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    // A high surrogate is combined only with a low one right after it. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. If the next unit is no low surrogate, it is not consumed and
    // is decoded by itself in the next round.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u);  // an unpaired surrogate becomes U+FFFD there
  }
  return out;
}

std::vector<char16_t> utf8_to_utf16(std::string_view text) {
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::vector<char16_t> out;
  // Enough for any input, since no sequence yields more units than it has bytes: four bytes become
  // two units, an invalid byte one.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const char32_t cp = next_code_point(b, i);
    if (cp >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      // The decoder never returns a surrogate, so a single unit here cannot be mistaken for half
      // of a pair.
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace rt
