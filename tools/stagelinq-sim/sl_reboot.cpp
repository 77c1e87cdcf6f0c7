/*
 * Swaps the running device for a new one built from the same profile at another address, reusing
 * its handlers and so the player's state.
 */
#include "stagelinq-sim/sl_reboot.h"

namespace slsim {

RebootingPlayer::RebootingPlayer(const SocketFactory& sockets, PlayingPlayer player, Millis announce_every)
    : sockets_(sockets), announce_every_(announce_every), player_(std::move(player)) {
  current_ = std::make_unique<Device>(sockets_, player_.profile);
}

RebootingPlayer::~RebootingPlayer() = default;

void RebootingPlayer::start() { current_->start_announcing(announce_every_); }

void RebootingPlayer::reboot_to(const std::string& address) {
  current_->vanish();
  // Held rather than destroyed, so its connections can stay open and silent beside the new device.
  gone_ = std::move(current_);
  auto profile = player_.profile;
  profile.address = address;  // the token stays
  current_ = std::make_unique<Device>(sockets_, profile);
  current_->start_announcing(announce_every_);
}

}  // namespace slsim
