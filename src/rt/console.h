#pragma once
// The two outputs besides the module loggers, each written whole and flushed:
// the per-deck track announcements on standard output, and the socket
// layer's own "[WARN] " and "[INFO] " lines on standard error. Peer text in
// them must already be escaped.

#include <string_view>

namespace rt {

// `text` as given, line end included.
void write_stdout(std::string_view text);
// `line` and a line end.
void write_stderr_line(std::string_view line);

}  // namespace rt
