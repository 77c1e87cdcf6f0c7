/*
 * Gives the application shell its local services, on top of the platform layer. Address listing
 * filters the platform's interface entries, and a failure there is handed on unchanged. Settings
 * paths all derive from one application folder, and companion programs are started from the
 * executable's own directory. The update check shares one updater object, so a check does nothing
 * until start-up has created it.
 */
#include "main/utls.h"

#include <memory>

#include "platform/spawn.h"
#include "platform/updater.h"
#include "platform/user_dirs.h"

namespace utls {

namespace {

// Settings are read and saved under this folder name, so changing it leaves an existing
// settings.json behind.
constexpr const char* kAppFolder = "VelmaridonRidiziv";

// Written once by sparkle_init before the event loop, read afterwards.
std::unique_ptr<platform::Updater> g_updater;

}  // namespace

std::vector<std::string> running_ipv4_addresses(const std::vector<platform::InterfaceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.running && e.ipv4) out.push_back(platform::ipv4_text(*e.ipv4));
  return out;
}

std::expected<std::vector<std::string>, std::string> get_ip_addresses(
    const platform::InterfaceSource& source) {
  auto entries = source.enumerate();
  // An empty list is a success, distinct from a failed enumeration: it means no running interface
  // has an IPv4 address.
  if (!entries) return std::unexpected(entries.error());
  return running_ipv4_addresses(*entries);
}

std::optional<std::filesystem::path> get_app_dir() {
  auto data = platform::user_data_dir();
  if (!data) return std::nullopt;
  return *data / kAppFolder;
}

std::optional<std::filesystem::path> get_user_config_dir() { return get_app_dir(); }

std::filesystem::path settings_path() {
  auto dir = get_app_dir();
  return dir ? *dir / "settings.json" : std::filesystem::path("settings.json");
}

std::expected<void, std::string> open_app(std::string_view name) {
  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  auto dir = exe->parent_path();
  // A bare file name has no parent path, so the working directory stands in.
  if (dir.empty()) dir = ".";
  const auto app = dir / std::string(name);
#if defined(__APPLE__)
  return platform::spawn_detached("/usr/bin/open", {"-a", app.string()});
#else
  return platform::spawn_detached(app);
#endif
}

}  // namespace utls

extern "C" void sparkle_init() {
  // A repeated call keeps the first updater.
  if (!utls::g_updater) utls::g_updater = platform::start_updater();
}

extern "C" void sparkle_check_for_updates() {
  if (utls::g_updater) utls::g_updater->check_for_updates();
}
