#pragma once
// A ready simulated player: player number p, a track loaded and playing on
// each of its two decks (the bridge's decks 2p-1 and 2p), served on StateMap
// and BeatInfo. One line per device in a test or a benchmark:
//
//   auto p = slsim::playing_player("169.254.0.2", 2);
//   slsim::Device device(sockets, p.profile);
//
// The profile offers StateMap and BeatInfo only; add FileTransfer and its
// handler to the profile where a test needs it.

#include <cstdint>
#include <memory>
#include <string>

#include "stagelinq-sim/sl_beatinfo.h"
#include "stagelinq-sim/sl_statemap.h"

namespace slsim {

struct PlayingPlayer {
  DeviceProfile profile;
  std::shared_ptr<PlayerState> state;
  std::shared_ptr<BeatState> beats;
};

// The loaded track's title on deck 1 or 2 of player p: "Player p Deck d".
std::string playing_title(std::uint8_t player, int deck);
// Its network path: "net://<id>/Engine Library/Music/player-p-deck-d.mp3".
std::string playing_path(std::uint8_t player, int deck);
inline constexpr double kPlayingBpm = 124.0;

// The device's token comes from its address's last byte, so two devices with
// one player number but different addresses stay apart.
PlayingPlayer playing_player(const std::string& address, std::uint8_t player, StateMapOptions statemap = {},
                             BeatInfoOptions beatinfo = {});

}  // namespace slsim
