#pragma once
// The pieces of bridge-harness that tests check directly: the command line
// and the JSON form of the GuiCommands it prints.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "networking/command_loop.h"
#include "networking/gui_command.h"
#include "networking/network_command.h"

namespace bridge_harness {

struct Options {
  std::string interface_ip;
  std::string protocol = "pioneer";
  std::string qtn_ip = "127.0.0.1";
  std::uint16_t qtn_port = 3650;
  bool multicast = false;
  bool nfs = false;
  bool deck_shift = false;
  std::uint8_t link_id = 0;  // 0 = automatic
  std::string cache_dir = "cache";
  // Shortened periods for tests; unset keeps the product's values.
  std::optional<std::chrono::milliseconds> probe_period;        // adapter watchdog and resume watcher
  std::optional<std::chrono::milliseconds> link_health_period;  // silent-player check
  std::optional<std::chrono::milliseconds> silent_after;        // no status this long counts as silent
  std::optional<std::chrono::milliseconds> device_loss_after;   // observer: a player without status is gone
  std::optional<std::chrono::milliseconds> nfs_stall_after;     // a download without progress this long fails
  std::optional<std::chrono::milliseconds> nfs_walk_budget;     // a walk of a medium ends after this long
};

inline constexpr std::string_view kUsage =
    "usage: bridge-harness --interface IPv4 [--protocol pioneer|denon] [--qtn-ip IP] [--qtn-port N]\n"
    "                      [--multicast] [--nfs] [--deck-shift] [--link-id N] [--cache-dir DIR]\n"
    "       test periods:  [--probe-period-ms N] [--link-health-period-ms N] [--silent-after-ms N]\n"
    "                      [--device-loss-ms N] [--nfs-stall-ms N] [--nfs-walk-ms N]\n";

// True when the command line asks for the usage (--help or -h anywhere).
bool asks_for_help(std::span<const std::string_view> args);

// The options, or the reason the command line is wrong.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// The bridge's configuration for these options.
networking::BridgeConfig bridge_config(const Options& options);

// What the shell sends at start-up, then the main window switch's sequence.
std::vector<networking::NetworkCommand> start_commands(const Options& options);

// One GuiCommand as a one-line JSON object: "type" is the variant's name, then
// its fields under their names (a Warning's text under "text").
std::string json_line(const networking::GuiCommand& command);

}  // namespace bridge_harness
