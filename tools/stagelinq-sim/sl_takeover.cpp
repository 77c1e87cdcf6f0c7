/*
 * Stages a takeover between two simulated players that share a player number: both players exist
 * from construction, but each one's device is made only when needed.
 */
#include "stagelinq-sim/sl_takeover.h"

namespace slsim {

std::string taker_title(std::uint8_t player, int deck) {
  return playing_title(player, deck) + " (taken over)";
}

TakeoverThenLeave::TakeoverThenLeave(const SocketFactory& sockets, std::string holder_ip,
                                     std::string taker_ip, std::uint8_t player, Millis announce_every)
    : sockets_(sockets),
      announce_every_(announce_every),
      holder_(playing_player(holder_ip, player)),
      taker_(playing_player(taker_ip, player)) {
  for (int deck = 1; deck <= 2; ++deck) {
    taker_.state->set(track_path(deck, "SongName"), json_text(taker_title(player, deck)));
    taker_.state->set(track_path(deck, "ArtistName"), json_text(kTakerArtist));
  }
  // The taker's device stays null here, which is what taker_present() tests.
  holder_device_ = std::make_unique<Device>(sockets_, holder_.profile);
}

TakeoverThenLeave::~TakeoverThenLeave() = default;

void TakeoverThenLeave::start() { holder_device_->start_announcing(announce_every_); }

void TakeoverThenLeave::take_over() {
  // Does nothing while the taker is present; after leave() it builds a new device from the same
  // profile.
  if (taker_device_) return;
  taker_device_ = std::make_unique<Device>(sockets_, taker_.profile);
  taker_device_->start_announcing(announce_every_);
}

void TakeoverThenLeave::leave() {
  if (!taker_device_) return;
  // Announcing stops first so that no announcement follows the EXIT; the reset comes last because
  // the earlier steps use the device.
  taker_device_->stop_announcing();
  taker_device_->send_exit();
  taker_device_->close_connections();
  taker_device_.reset();
}

}  // namespace slsim
