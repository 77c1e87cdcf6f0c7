#pragma once
// The start-up steps of crash reporting: the client with the build's
// endpoint, its user, and the fatal-error hook with the previous run's event.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crash_reporter.h"

namespace shell {

// The build setting VELMARIDON_CRASH_ENDPOINT; empty (reporting off) by default.
std::string_view crash_endpoint();

// USER, else USERNAME, else "unknown"; a value that is not UTF-8 counts as unset.
std::string crash_user_name(const char* user, const char* username);

// Starts the client with the build's endpoint and this build's release, and
// sets its user from the environment. An error only for a malformed endpoint.
std::expected<std::shared_ptr<platform::CrashReporter>, std::string> start_crash_reporter();

// The file in which a fatal event waits for the next start.
std::filesystem::path fatal_event_path(const std::filesystem::path& app_dir);

// After logging is set up: reports the previous run's fatal event, then
// installs the fatal-error hook (decoder flag, log flush, event file).
void install_panic_hook(const std::filesystem::path& app_dir, platform::CrashClient* crash);

}  // namespace shell
