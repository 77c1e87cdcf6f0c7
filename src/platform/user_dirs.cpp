/*
 * Finds the user's data directory and the running executable, with one branch for macOS and one
 * for other systems. Environment values are taken only when absolute, so a result never depends on
 * the working directory through them. The home folder is a fallback for the data directory, and
 * the password database is in turn a fallback for HOME.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/socket_options.h"

namespace platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with found left null, so both are tested; pw_dir points into
  // buf and is copied into the path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
#if defined(__APPLE__)
  if (auto h = home_dir()) return *h / "Library" / "Application Support";
  return std::nullopt;
#else
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
#endif
}

std::expected<std::filesystem::path, std::string> executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With size 0 this call fails on purpose and stores the needed length, which the second call
  // then fills.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return std::unexpected(std::string("executable path unknown"));
  std::error_code ec;
  // c_str() ends the path at its terminator, leaving out the padding nulls of buf.
  auto p = std::filesystem::canonical(buf.c_str(), ec);
  if (ec) return std::unexpected(ec.message());
  return p;
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
#endif
}

}  // namespace platform
