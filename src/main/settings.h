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
// Loading also accepts the keys in any order with any JSON whitespace, keys
// it does not know (a newer version's: kept, and written back after the nine
// at every save), and an array of the values in key order with at least the
// first three. It refuses a key given twice, a missing required key (the first
// three), a value of another type or out of range, and trailing text; every
// error names the line and column. The record has no lock of its own: the
// shell keeps one copy behind a mutex on the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Keys of the file that this version does not know (a newer version wrote
  // them), in file order, each with its value as JSON text: saved again as
  // they were, so that going back to the newer version loses nothing.
  std::vector<std::pair<std::string, std::string>> other_keys;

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

// The settings a start-up begins with. A file that exists but cannot be used
// (cut short by a power loss, a hand edit, unreadable) must not keep the
// program from starting: it is renamed beside itself to
// "settings.json.unreadable-<local date and time>" and the defaults are used.
struct StartSettings {
  Settings settings;
  std::string problem;            // why the file could not be used; empty when it could
  std::filesystem::path kept_as;  // where the unusable file now is; empty when it stayed
  std::string keep_error;         // why it could not be set aside
  // The sentence for the window and the log when the file was not used; empty otherwise.
  std::string notice(const std::filesystem::path& path) const;
};
StartSettings load_or_set_aside(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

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
