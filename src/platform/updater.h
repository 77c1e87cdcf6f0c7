#pragma once
// The update check. The update framework exists only inside a macOS
// application bundle; everywhere else the updater is inactive: it says so
// once in the log when it starts and its check does nothing.

#include <filesystem>
#include <memory>

namespace platform {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool active() const = 0;
  // Runs the framework's own check and dialogs; nothing when inactive.
  virtual void check_for_updates() = 0;
};

// True when the executable lies inside an application bundle
// (<name>.app/Contents/MacOS/<program>).
bool in_app_bundle(const std::filesystem::path& executable);

// Starts the updater for the running program. Main thread, once.
std::unique_ptr<Updater> start_updater();

}  // namespace platform
