#pragma once
// "Takeover then leave": two simulated players that report one player number.
//
// The holder plays from the start. The taker, another device at another
// address, announces itself later with the holder's number and its own
// tracks, so a bridge hands it the holder's decks; then the taker leaves (an
// EXIT, its connections closed, its sockets gone) while the holder plays on.
// Tests run the steps themselves; the command-line runner runs them on a
// timetable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stagelinq-sim/sl_player.h"

namespace slsim {

// The taker's titles and artist, told apart from the holder's.
std::string taker_title(std::uint8_t player, int deck);
inline constexpr const char* kTakerArtist = "Taking Artist";

class TakeoverThenLeave {
 public:
  TakeoverThenLeave(const SocketFactory& sockets, std::string holder_ip, std::string taker_ip,
                    std::uint8_t player = 1, Millis announce_every = Millis(1000));
  ~TakeoverThenLeave();
  TakeoverThenLeave(const TakeoverThenLeave&) = delete;
  TakeoverThenLeave& operator=(const TakeoverThenLeave&) = delete;

  void start();      // the holder announces itself and plays
  void take_over();  // the taker announces itself with the holder's number
  void leave();      // the taker says EXIT, closes its connections and is gone

  PlayingPlayer& holder() { return holder_; }
  PlayingPlayer& taker() { return taker_; }
  Device& holder_device() { return *holder_device_; }
  bool taker_present() const { return taker_device_ != nullptr; }

 private:
  SocketFactory sockets_;
  Millis announce_every_;
  PlayingPlayer holder_;
  PlayingPlayer taker_;
  std::unique_ptr<Device> holder_device_;
  std::unique_ptr<Device> taker_device_;
};

}  // namespace slsim
