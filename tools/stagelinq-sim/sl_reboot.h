#pragma once
// A player that powers off without a word and comes back on another address
// with the same token, as a player whose address is negotiated anew at every
// start does. The old device vanishes (its connections stay open and silent,
// as the bridge sees a player that lost power); the new one announces the
// same token from the new address and serves the same state.

#include <memory>
#include <string>

#include "stagelinq-sim/sl_player.h"

namespace slsim {

class RebootingPlayer {
 public:
  RebootingPlayer(const SocketFactory& sockets, PlayingPlayer player, Millis announce_every = Millis(1000));
  ~RebootingPlayer();
  RebootingPlayer(const RebootingPlayer&) = delete;
  RebootingPlayer& operator=(const RebootingPlayer&) = delete;

  void start();  // announces itself and plays at the first address
  // The running device vanishes; a new one with the same token and state
  // starts announcing from `address`.
  void reboot_to(const std::string& address);

  PlayingPlayer& player() { return player_; }
  Device& device() { return *current_; }  // the one at the latest address

 private:
  SocketFactory sockets_;
  Millis announce_every_;
  PlayingPlayer player_;
  std::unique_ptr<Device> current_;
  std::unique_ptr<Device> gone_;  // kept silent until the end
};

}  // namespace slsim
