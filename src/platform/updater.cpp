/*
 * Decides at startup which log line explains the missing updater, then hands out an object whose
 * check does nothing.
 */
#include "platform/updater.h"

#include "platform/user_dirs.h"
#include "rt/log.h"

namespace platform {

namespace {

class InactiveUpdater final : public Updater {
 public:
  bool active() const override { return false; }
  void check_for_updates() override {}
};

}  // namespace

bool in_app_bundle(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  // Compares path text only, without touching the disk: /Applications/Foo.app/Contents/MacOS/foo
  // gives MacOS, Contents and .app, while /usr/bin/foo fails at the first name.
  return macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app";
}

std::unique_ptr<Updater> start_updater() {
  auto& log = rt::module_log("utls");
  const auto exe = executable_path();
  // An unknown path counts as outside a bundle, and the short circuit keeps it from being
  // dereferenced.
  if (!exe || !in_app_bundle(*exe)) {
    VB_INFO(log, "Sparkle: Not running from .app bundle, updater disabled");
  } else {
    // This build carries no update framework, so a bundle gets no updater either.
    VB_INFO(log, "Sparkle: Failed to start updater: {}", "no update framework in this build");
  }
  return std::make_unique<InactiveUpdater>();
}

}  // namespace platform
