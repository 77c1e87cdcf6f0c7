/*
 * Keeps a mixer's channel levels, crossfader and on-air flags, and sends the whole levels group or
 * the whole set of flags even when one value changes. Each setter updates the stored state and
 * builds the packet from it under one mutex. The lock stays held through the send, so threads that
 * call at once hand their packets to the device in the order of their changes.
 */
#include "sim-players/sim_mixer.h"

#include <utility>

namespace sim {

MovingFaderMixer::MovingFaderMixer(SimDevice& device, std::string bridge_ip)
    : device_(device), bridge_ip_(std::move(bridge_ip)) {}

void MovingFaderMixer::move_fader(std::size_t channel, std::uint8_t level) {
  // Channels count from 1, so 0 must be refused before channel - 1 wraps to a huge index. For 0 or
  // 7 nothing is stored or sent.
  if (channel < 1 || channel > channels_.size()) return;
  std::lock_guard lock(mutex_);
  channels_[channel - 1].fader = level;
  device_.send(50002, bridge_ip_, 50002, mixer_packet(device_.desc().name, channels_, crossfader_));
}

void MovingFaderMixer::set_channel(std::size_t channel, MixerChannelBytes levels) {
  if (channel < 1 || channel > channels_.size()) return;
  std::lock_guard lock(mutex_);
  channels_[channel - 1] = levels;
  device_.send(50002, bridge_ip_, 50002, mixer_packet(device_.desc().name, channels_, crossfader_));
}

void MovingFaderMixer::move_crossfader(std::uint8_t level) {
  std::lock_guard lock(mutex_);
  crossfader_ = level;
  device_.send(50002, bridge_ip_, 50002, mixer_packet(device_.desc().name, channels_, crossfader_));
}

void MovingFaderMixer::send_levels() {
  std::lock_guard lock(mutex_);
  device_.send(50002, bridge_ip_, 50002, mixer_packet(device_.desc().name, channels_, crossfader_));
}

void MovingFaderMixer::set_on_air(std::size_t channel, bool on) {
  if (channel < 1 || channel > on_air_.size()) return;
  std::lock_guard lock(mutex_);
  on_air_[channel - 1] = on;
  device_.send(50001, bridge_ip_, 50001, on_air_packet(device_.desc().name, on_air_));
}

}  // namespace sim
