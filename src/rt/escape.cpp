/*
 * Turns raw text into a printable form, one character at a time: utf8_at checks and decodes a
 * sequence, then append_escaped copies it or writes an escape. escape_text and debug_quoted share
 * that walk and differ only in how they treat quotes.
 */
#include "rt/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace rt {

std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t w = 0;
  // Four lead bytes narrow the second byte's range: e0 and f0 to refuse overlong forms, ed
  // surrogates, f4 anything above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    w = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    w = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    w = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before byte(1), which could otherwise read past a sequence cut short.
  if (text.size() - i < w) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < w; ++k)
    if ((byte(k) & 0xc0) != 0x80) return 0;
  // The mask keeps the lead byte's payload: c3 a9 gives 3, then (3 << 6) | 0x29 = U+00E9.
  cp = b0 & (0xff >> (w + 1));
  for (std::size_t k = 1; k < w; ++k) cp = (cp << 6) | (byte(k) & 0x3f);
  return w;
}

namespace {

bool needs_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0xfeff ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_escaped(std::string& out, std::string_view text, bool quote) {
  std::size_t i = 0;
  for (std::size_t shown = 0; i < text.size(); ++shown) {
    // Counts input characters, not bytes written; a text of exactly kMaxShownChars gets no mark.
    if (shown == kMaxShownChars) {
      out += kCutMark;
      return;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      // One byte only, so e2 41 becomes \xe2 followed by a readable A.
      ++i;
      continue;
    }
    switch (cp) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        if (needs_escape(cp))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxShownChars));
  append_escaped(out, text, false);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxShownChars) + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

}  // namespace rt
