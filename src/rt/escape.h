#pragma once
// The one escape for text that came from a peer or a file (titles, artists,
// device names, paths, forwarded library messages) before it goes into a log
// line or onto standard output. The deck model and the QTN keep the raw text;
// only what a human reads is escaped, so that a peer cannot forge log lines,
// move the cursor or reorder text with bidi controls.

#include <string>
#include <string_view>

namespace rt {

// Text with every control character written as an escape: \n, \r, \t, \0,
// \\ for the backslash, \u{..} for the other C0 and C1 controls, DEL, ESC,
// the no-break and soft hyphen, zero-width and bidi controls, line and
// paragraph separators and the BOM; bytes that are not UTF-8 become \xNN.
// Printable text, accents and symbols pass unchanged.
std::string escape_text(std::string_view text);

// escape_text in double quotes, with the quote itself escaped as \".
std::string debug_quoted(std::string_view text);

}  // namespace rt
