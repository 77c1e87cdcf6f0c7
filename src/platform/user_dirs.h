#pragma once
// Where the program keeps its files, and where it runs from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The user data directory: ~/Library/Application Support on macOS;
// $XDG_DATA_HOME (when absolute) or ~/.local/share elsewhere. Nothing when
// no home folder is known.
std::optional<std::filesystem::path> user_data_dir();

// The running executable's absolute path.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace platform
