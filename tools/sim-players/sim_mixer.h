#pragma once
// A simulated mixer that tells its state only when it changes: its fader
// levels when a fader moves, its on-air flags when a channel goes on or off
// air, and nothing while everything rests (some mixers do no more). What it
// sent last holds until it sends again, so a receiver that lost one packet
// reads a wrong level until the next move.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

namespace sim {

class MovingFaderMixer {
 public:
  // Sends from `device` (its keepalives are the device's own) to the bridge
  // at `bridge_ip`. Nothing is sent before the first change.
  MovingFaderMixer(SimDevice& device, std::string bridge_ip);

  // Channel 1..6 to `level` (0..255): one levels packet to UDP 50002.
  void move_fader(std::size_t channel, std::uint8_t level);
  // Channel 1..6's fader and EQ knobs, or the crossfader: one levels packet.
  void set_channel(std::size_t channel, MixerChannelBytes levels);
  void move_crossfader(std::uint8_t level);
  // The levels packet as it stands, once more (a mixer that repeats its
  // levels while they rest calls it on a period).
  void send_levels();
  // Channel 1..6 on or off air: one on-air packet to UDP 50001.
  void set_on_air(std::size_t channel, bool on);

 private:
  SimDevice& device_;
  std::string bridge_ip_;
  std::mutex mutex_;
  std::array<MixerChannelBytes, 6> channels_{};
  std::array<bool, 6> on_air_{};
  std::uint8_t crossfader_ = 0;
};

}  // namespace sim
