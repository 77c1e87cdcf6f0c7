#pragma once
// Reading back a file that this program wrote itself (cache files, settings,
// the crash event). Whatever else may sit at the path - a link, a FIFO, a
// device, a directory, a file grown past any size we write - is refused
// rather than followed, waited on or read whole.
//
// All of these block on the file system: call them on the blocking pool, not
// on a runtime worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The whole file at `path`, opened without following a link and without
// waiting (a FIFO never blocks the open), refused unless it is a regular file
// of at most `max_bytes`. Errors are the system's text ("Too many levels of
// symbolic links" for a link), "not a regular file" or "larger than {} bytes".
std::expected<std::vector<std::uint8_t>, std::string> read_own_file(const std::string& path,
                                                                    std::uint64_t max_bytes);

// True when a regular file sits at `path` itself (a link to one does not count).
bool is_own_file(const std::string& path);

}  // namespace platform
