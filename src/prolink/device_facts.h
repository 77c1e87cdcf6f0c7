#pragma once
// What the bridge has learnt from the device that holds a deck. The facts
// belong to that device (its address), not to the deck number or to a loop:
// they are kept across the bridge's own pauses and restarts while the same
// device holds the deck, and forgotten when the device is lost or another
// one takes its number. (A model name is no identity: a player may name
// itself one way in its keepalives and another in its status reports.)

#include <optional>
#include <string>

#include "rt/clock.h"

namespace prolink {

struct DeviceFacts {
  std::string ip;  // the device that gave them; empty = no device, no facts
  // When this device was first heard on the deck.
  std::optional<rt::Instant> first_heard;
  // The device measures its playhead for us: Pro DJ Link position packets,
  // a StageLinQ BeatInfo stream.
  bool sends_positions = false;
  // Taken back from the bridge's previous run at this instant, and not yet
  // confirmed by a position in this one: a device whose positions no longer
  // reach this run (its beat port not bound now, say) must not be held back
  // for good by what the last run learnt.
  std::optional<rt::Instant> carried_at;
  // No device holds the deck since the one that did was lost: what that one
  // measured is not the next one's.
  bool vacated = false;
  // StageLinQ: ticks per second of the device's BeatInfo clock, once learnt (0 = not known).
  double clock_rate = 0;

  // Given by the device at `at`.
  bool same_device(const std::string& at) const { return !ip.empty() && ip == at; }
  bool operator==(const DeviceFacts&) const = default;
};

}  // namespace prolink
