#pragma once
// Commands to the bridge's command loop. The UI sends them through
// NetworkManager (or directly on its command_tx); the adapter watchdog and the
// resume watcher send PauseBridge and StartBridge back into the loop. Each
// message owns its texts.
//
// The bridge's own StartBridge and PauseBridge carry the start generation they
// were decided in; the loop counts one generation for every start, stop and
// pause it carries out, and drops a command of an older one, so that a Stop
// stays final until the next Start. Generation 0 is the user's: never dropped.

#include <cstdint>
#include <string>
#include <variant>

namespace networking {

// (Re)start the bridge on an interface address in a protocol mode ("pioneer" or "denon").
struct StartBridge {
  std::string ip;
  std::string mode;
  std::uint64_t generation = 0;
  bool operator==(const StartBridge&) const = default;
};

struct StopBridge {
  bool operator==(const StopBridge&) const = default;
};

// Stop the bridge and wait for the adapter holding `ip` to return.
struct PauseBridge {
  std::string ip;
  std::string mode;
  std::uint64_t generation = 0;
  bool operator==(const PauseBridge&) const = default;
};

struct SetQtnIp {
  std::string ip;
  bool operator==(const SetQtnIp&) const = default;
};

struct SetQtnPort {
  std::uint16_t port = 0;
  bool operator==(const SetQtnPort&) const = default;
};

// The waveform switch.
struct SetNfsEnabled {
  bool enabled = false;
  bool operator==(const SetNfsEnabled&) const = default;
};

struct SetDeckShift {
  bool enabled = false;
  bool operator==(const SetDeckShift&) const = default;
};

struct SetMulticast {
  bool enabled = false;
  bool operator==(const SetMulticast&) const = default;
};

// 0 = automatic, 1..8 = pinned.
struct SetLinkId {
  std::uint8_t link_id = 0;
  bool operator==(const SetLinkId&) const = default;
};

using NetworkCommand = std::variant<StartBridge, StopBridge, PauseBridge, SetQtnIp, SetQtnPort, SetNfsEnabled,
                                    SetDeckShift, SetMulticast, SetLinkId>;

}  // namespace networking
