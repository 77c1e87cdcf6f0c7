#pragma once
// The one escape for text that came from a peer or a file (titles, artists,
// device names, paths, forwarded library messages) before it goes into a log
// line or onto standard output. The deck model and the QTN keep the raw text;
// only what a human reads is escaped, so that a peer cannot forge log lines,
// move the cursor or reorder text with bidi controls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rt {

// At most this many characters of a text are shown; a longer text ends with
// kCutMark after them, so that a peer's text cannot make a line of any length.
inline constexpr std::size_t kMaxShownChars = 256;
inline constexpr std::string_view kCutMark = "\u2026[cut]";

// Text with every control character written as an escape: \n, \r, \t, \0,
// \\ for the backslash, \u{..} for the other C0 and C1 controls, DEL, ESC,
// the no-break and soft hyphen, zero-width and bidi controls, line and
// paragraph separators and the BOM; bytes that are not UTF-8 become \xNN.
// Printable text, accents and symbols pass unchanged. A character is one
// UTF-8 sequence or one byte that is not UTF-8.
std::string escape_text(std::string_view text);

// escape_text in double quotes, with the quote itself escaped as \".
std::string debug_quoted(std::string_view text);

// Length of the well-formed UTF-8 sequence at text[i] (i < text.size()) and
// its code point, or 0 when the byte at i does not start one (overlong forms,
// surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp);

}  // namespace rt
