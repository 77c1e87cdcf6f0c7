#pragma once
// A player's media for the benchmarks. An export database as a player's export holds it: 4 KiB
// pages, track rows of 21 strings each (title, file name, path, analysis
// path, dates, comment; a tenth in UTF-16), 120 playlists with 9,000
// entries, and pages of the tables the reader passes over (artists, albums,
// artwork, ...) up to a size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// A track whose title and path the benchmark chooses (the others are random text).
struct NamedTrack {
  std::uint32_t id = 0;
  std::string title;
  std::string path;  // from the medium's root: "/Contents/..."
};

// `tracks` tracks with ids 1..tracks, the named ones among them with their
// own title and path; at least `min_bytes` long. The same bytes on every call.
Bytes export_pdb(std::uint32_t tracks, std::size_t min_bytes, const std::vector<NamedTrack>& named = {});

// A stereo 16-bit WAV of about `bytes`: a slow sweep, so the analysis has work.
Bytes sweep_wav(std::size_t bytes);

void put16(Bytes& b, std::size_t at, std::uint16_t v);
void put32(Bytes& b, std::size_t at, std::uint32_t v);

}  // namespace bench
