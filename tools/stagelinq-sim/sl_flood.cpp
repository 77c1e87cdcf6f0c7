/*
 * Overwrites one deck's title and track path with numbered values on a background thread. The
 * title is stored first, and sent() counts a pair once both are set.
 */
#include "stagelinq-sim/sl_flood.h"

namespace slsim {

PathFlood::PathFlood(std::shared_ptr<PlayerState> state, int deck, std::chrono::milliseconds every)
    : state_(std::move(state)), deck_(deck), every_(every) {
  thread_ = std::thread([this] {
    for (std::size_t n = 0; !stop_; ++n) {
      state_->set(track_path(deck_, "SongName"), json_text("Flood " + std::to_string(n)));
      state_->set(track_path(deck_, "TrackNetworkPath"), json_text(path(n)));
      sent_.fetch_add(1);
      std::this_thread::sleep_for(every_);
    }
  });
}

PathFlood::~PathFlood() {
  stop_ = true;
  // The loop checks the flag only between sleeps, so this can block for about one `every_`.
  thread_.join();
}

std::string PathFlood::path(std::size_t n) {
  return "net://f100d000-sim/SD/Engine Library/Music/flood-" + std::to_string(n) + ".mp3";
}

}  // namespace slsim
