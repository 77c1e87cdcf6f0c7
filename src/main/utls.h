#pragma once
// Small services of the application shell: local IPv4 addresses, the
// application directory, the companion applications and the update check.
// Main thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"

namespace utls {

// Every IPv4 address of every interface marked running (up or not, loopback
// included), in the system's order, one text per address, dotted decimal.
std::expected<std::vector<std::string>, std::string> get_ip_addresses(
    const platform::InterfaceSource& source = *platform::system_interfaces());
std::vector<std::string> running_ipv4_addresses(const std::vector<platform::InterfaceEntry>& entries);

// The application directory: the user data directory joined with
// "VelmaridonRidiziv"; nothing when the system knows no user data directory.
std::optional<std::filesystem::path> get_app_dir();

// Where settings are saved. It is the application directory, the folder that
// settings are read from: one folder for both, so that a save is read back at
// the next start on every platform. Not created here.
std::optional<std::filesystem::path> get_user_config_dir();

// settings.json in the application directory, or in the working directory
// when there is none.
std::filesystem::path settings_path();

// Starts the companion application `name` that lies beside the executable,
// without a shell and without waiting for it. The error of finding the
// executable or of starting the program.
std::expected<void, std::string> open_app(std::string_view name);

}  // namespace utls

// The update check, for the shell's start-up and the configuration window.
extern "C" void sparkle_init();
extern "C" void sparkle_check_for_updates();
