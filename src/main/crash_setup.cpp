/*
 * Prepares crash reporting in two separate steps. One creates the client from the build's endpoint
 * and gives it a user name from the environment; the other sends on the fatal event left by the
 * last run and hooks fatal errors in this one.
 */
#include "main/crash_setup.h"

#include <cstdlib>

#include "main/logging.h"
#include "platform/fatal_hook.h"
#include "rt/utf.h"
#include "waveform/decoder_flag.h"

#ifndef VELMARIDON_CRASH_ENDPOINT
#define VELMARIDON_CRASH_ENDPOINT ""
#endif

namespace shell {

namespace {

// Sanitizing leaves valid text unchanged, so a difference means that the input held bad bytes.
bool valid_utf8(std::string_view s) {
  return rt::sanitize_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) == s;
}

// The failing thread's decoder flag, for the fatal-error hook.
bool decoder_flag() noexcept { return waveform::IN_DECODER; }

}  // namespace

std::string_view crash_endpoint() { return VELMARIDON_CRASH_ENDPOINT; }

std::string crash_user_name(const char* user, const char* username) {
  if (user != nullptr && valid_utf8(user)) return user;
  if (username != nullptr && valid_utf8(username)) return username;
  return "unknown";
}

std::expected<std::shared_ptr<platform::CrashReporter>, std::string> start_crash_reporter() {
  auto reporter = platform::CrashReporter::create(crash_endpoint(), platform::crash_release());
  if (!reporter) return std::unexpected(reporter.error());
  std::shared_ptr<platform::CrashReporter> shared = std::move(*reporter);
  shared->set_user(crash_user_name(std::getenv("USER"), std::getenv("USERNAME")));
  return shared;
}

std::filesystem::path fatal_event_path(const std::filesystem::path& app_dir) {
  return app_dir / "fatal-event.json";
}

void install_panic_hook(const std::filesystem::path& app_dir, platform::CrashClient* crash) {
  const auto path = fatal_event_path(app_dir);
  // The old event is reported first because the hook gets the same path, where a new fatal error
  // would leave its own.
  platform::report_previous_fatal_event(path, crash);
  platform::install_fatal_hook({path, &decoder_flag, &logging::flush_logs});
}

}  // namespace shell
