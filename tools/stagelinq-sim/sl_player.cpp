/*
 * Builds a device profile together with the state its services serve, filling both decks with a
 * loaded, playing track. The titles and paths come from the same two functions a test can call to
 * know what to expect. The handlers receive the same shared state objects that the result carries.
 */
#include "stagelinq-sim/sl_player.h"

#include <arpa/inet.h>

namespace slsim {

std::string playing_title(std::uint8_t player, int deck) {
  return "Player " + std::to_string(player) + " Deck " + std::to_string(deck);
}

std::string playing_path(std::uint8_t player, int deck) {
  return "net://5e1f0c2a-sim/Engine Library/Music/player-" + std::to_string(player) + "-deck-" +
         std::to_string(deck) + ".mp3";
}

PlayingPlayer playing_player(const std::string& address, std::uint8_t player, StateMapOptions statemap,
                             BeatInfoOptions beatinfo) {
  in_addr a{};
  ::inet_pton(AF_INET, address.c_str(), &a);
  const auto last = static_cast<std::uint8_t>(ntohl(a.s_addr) & 0xFF);
  PlayingPlayer p{DeviceProfile::player(address, last), std::make_shared<PlayerState>(player),
                  std::make_shared<BeatState>(2)};
  p.profile.services = {{"StateMap", 0}, {"BeatInfo", 0}};
  for (int deck = 1; deck <= 2; ++deck) {
    auto& s = *p.state;
    s.set(deck_path(deck, "Play"), json_bool(true));
    s.set(deck_path(deck, "PlayState"), json_bool(true));
    s.set(deck_path(deck, "Speed"), json_fader(0));
    s.set(deck_path(deck, "SpeedRange"), json_range());
    // Only deck 1 is master, so the player never starts with two.
    s.set(deck_path(deck, "DeckIsMaster"), json_bool(deck == 1));
    s.set(track_path(deck, "SongLoaded"), json_bool(true));
    s.set(track_path(deck, "TrackNetworkPath"), json_text(playing_path(player, deck)));
    s.set(track_path(deck, "SongName"), json_text(playing_title(player, deck)));
    s.set(track_path(deck, "ArtistName"), json_text("Simulated Artist"));
    s.set(track_path(deck, "CurrentBPM"), json_number(kPlayingBpm));
    s.set(track_path(deck, "TrackLength"), json_number(240.0));
    s.set(track_path(deck, "SampleRate"), json_number(44100));
    BeatDeck b;
    b.beat = 1;
    // Matches the track set above: 240 seconds at 124 BPM is 240 * 124 / 60 = 496 beats.
    b.total_beats = 496;
    b.bpm = kPlayingBpm;
    b.samples = 44100;
    b.playing = true;
    // Decks count from 1 but the beat state's slots from 0, so deck 2 fills slot 1.
    p.beats->set(static_cast<std::size_t>(deck - 1), b);
  }
  p.profile.handlers["StateMap"] = statemap_service(p.state, statemap);
  p.profile.handlers["BeatInfo"] = beatinfo_service(p.beats, beatinfo);
  return p;
}

}  // namespace slsim
