#pragma once
// Finding a track's audio file by its title among the file names on a
// player's medium, for tracks that the medium's database does not lead to.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace waveform {

// Separators "_-.()[]" become spaces, a leading run of spaces and ASCII
// digits goes, and the words are joined by single spaces.
std::string normalize(std::string_view text);
// Words (split at Unicode white space) of at least 2 UTF-8 bytes.
std::vector<std::string> tokenize(std::string_view text);
// The path's last component without its extension; "" for dot files and "..".
std::string file_base_name(std::string_view path);
// Unicode lower case of UTF-8 text.
std::string lower(std::string_view text);

// Index of the path whose file name best matches the title, by the passes:
// equal name, name containing the title, title containing a name longer than
// 3 bytes, a name holding every word, then (3 or more words) the first name
// holding the most words, at least two thirds of them.
std::optional<std::size_t> match_title_index(std::span<const std::string> paths, std::string_view title);

}  // namespace waveform
