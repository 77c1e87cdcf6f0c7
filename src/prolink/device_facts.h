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
  // a StageLinQ BeatInfo stream. Whether it gives them now is the verdict's
  // question (gives_positions_now()), from when its newest one was measured.
  bool sends_positions = false;
  std::optional<rt::Instant> position_at;
  // The device's own interval between two positions, as last seen.
  rt::Duration position_interval{};
  // StageLinQ: the unit of the device's BeatInfo clock, ticks per second,
  // once learnt (0 = not known).
  double clock_rate = 0;
  // StageLinQ: the device's last announcement on the link. Its StateMap is
  // silent while nothing changes: its announcements tell that it is still there.
  std::optional<rt::Instant> announced_at;

  // Given by the device at `at`.
  bool same_device(const std::string& at) const { return !ip.empty() && ip == at; }
  bool operator==(const DeviceFacts&) const = default;
};

}  // namespace prolink
