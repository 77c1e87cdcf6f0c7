#pragma once
// What the bridge has learnt from the device that holds a deck. The facts
// belong to that device (its address, and its model name once known), not
// to the deck number or to a loop: they are kept across the bridge's own
// pauses and restarts while the same device holds the deck, and forgotten
// when the device is lost or another one takes its number.

#include <optional>
#include <string>

#include "rt/clock.h"

namespace prolink {

struct DeviceFacts {
  std::string ip;    // the device that gave them; empty = no device, no facts
  std::string name;  // its model name, once known
  // When this device was first heard on the deck.
  std::optional<rt::Instant> first_heard;
  // The device measures its playhead for us: Pro DJ Link position packets,
  // a StageLinQ BeatInfo stream.
  bool sends_positions = false;
  // StageLinQ: ticks per second of the device's BeatInfo clock, once learnt (0 = not known).
  double clock_rate = 0;

  // The same device as the one at `ip` named `name` (a name not yet known on either side matches).
  bool same_device(const std::string& at, const std::string& named) const {
    return !ip.empty() && ip == at && (name.empty() || named.empty() || name == named);
  }
  bool operator==(const DeviceFacts&) const = default;
};

}  // namespace prolink
