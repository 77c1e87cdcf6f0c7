#pragma once
// The persisted user settings: settings.json in the application directory.
//
// File form (what save_to_file writes, byte for byte, for the defaults):
//
//   {
//     "qtn_port": 3650,
//     "qtn_ip": "127.0.0.1",
//     "prodjlink_ip": "127.0.0.1",
//     "use_nfs": false,
//     "deck_shift": false,
//     "protocol_mode": "pioneer",
//     "use_multicast": false,
//     "link_id_mode": "auto",
//     "link_id": 1
//   }                                  (no line break after the brace)
//
// Loading also accepts the keys in any order with any JSON whitespace, unknown
// keys (ignored), and an array of the values in key order with at least the
// first three. It refuses a key given twice, a missing required key (the first
// three), a value of another type or out of range, and trailing text; every
// error names the line and column. The record has no lock of its own: the
// shell keeps one copy behind a mutex on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace settings {

std::string default_protocol_mode();  // "pioneer"
std::string default_link_id_mode();   // "auto"

struct Settings {
  std::uint16_t qtn_port = 3650;
  std::string qtn_ip = "127.0.0.1";
  std::string prodjlink_ip = "127.0.0.1";
  bool use_nfs = false;
  bool deck_shift = false;
  std::string protocol_mode = default_protocol_mode();
  bool use_multicast = false;
  std::string link_id_mode = default_link_id_mode();
  std::uint8_t link_id = 1;

  bool operator==(const Settings&) const = default;

  // The defaults when nothing exists at `path` (no file is created); otherwise
  // the parsed file or the file error / JSON error text. Only a regular file is
  // read (not a link, FIFO, device or folder), without blocking, up to 1 MiB.
  static std::expected<Settings, std::string> load_from_file(const std::filesystem::path& path);

  // Replaces the file atomically: a temporary file in the same folder, synced,
  // then renamed over the old one. A crash or a full disk leaves the old file
  // or the new one, never a torn one; on failure the old file stays. A file
  // that could not be written in place (read-only) is left alone: the save fails.
  std::expected<void, std::string> save_to_file(const std::filesystem::path& path) const;
};

// Parses the text of a settings file (the rules above).
std::expected<Settings, std::string> parse(std::string_view text);
// The file text of a record; an error when a text field is not valid UTF-8.
std::expected<std::string, std::string> serialize(const Settings& s);

// Logs a failed save at WARN once per distinct failure (the file and the
// error), so a broken disk does not log on every click; a success re-arms it.
// Main thread only.
class SaveFailureLog {
 public:
  void report(const std::expected<void, std::string>& result, const std::filesystem::path& path);

 private:
  std::optional<std::pair<std::string, std::string>> last_error_;
};

}  // namespace settings
