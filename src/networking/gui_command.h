#pragma once
// Messages from the bridge to the user interface. The bridge's handlers and
// tasks send them from any worker thread through an rt::Sender<GuiCommand>;
// the UI thread drains the channel. Each message owns its texts.

#include <cstdint>
#include <string>
#include <variant>

namespace networking {

// A player deck appeared: deck number, the device's IPv4 address, its model name.
struct DeviceConnected {
  std::uint8_t deck = 0;
  std::string ip;
  std::string name;
  bool operator==(const DeviceConnected&) const = default;
};

// That player deck is gone.
struct DeviceDisconnected {
  std::uint8_t deck = 0;
  std::string ip;
  bool operator==(const DeviceDisconnected&) const = default;
};

// A Pro DJ Link device numbered outside 1..6 appeared (shown as a mixer).
struct MixerConnected {
  std::uint8_t id = 0;
  std::string ip;
  std::string name;
  bool operator==(const MixerConnected&) const = default;
};

// That device is gone.
struct MixerDisconnected {
  std::uint8_t id = 0;
  std::string ip;
  bool operator==(const MixerDisconnected&) const = default;
};

// Binding a socket failed: the port, what stops working because of it, the error text.
struct PortBindFailed {
  std::uint16_t port = 0;
  std::string what;
  std::string error;
  bool operator==(const PortBindFailed&) const = default;
};

// A warning for the user. `condition`, when not empty, names what the text states: a later
// Warning with that condition and no text says it no longer holds, and the text goes.
struct Warning {
  std::string text;
  std::string condition{};
  bool operator==(const Warning&) const = default;
};

// The adapter the bridge was bound to is gone: its address and the bridge's protocol mode text.
struct InterfaceLost {
  std::string ip;
  std::string protocol;
  bool operator==(const InterfaceLost&) const = default;
};

// That adapter is back.
struct InterfaceRestored {
  std::string ip;
  std::string protocol;
  bool operator==(const InterfaceRestored&) const = default;
};

// A visible player sends no status (true) or sends again (false).
struct PlayerSilent {
  std::uint8_t deck = 0;
  bool silent = false;
  bool operator==(const PlayerSilent&) const = default;
};

// Players send status from outside the bound adapter's range: the sentence for
// the status line, naming the adapter that reaches them. Once per finding and run;
// the same key with an empty text once no player of that finding is left.
struct WrongAdapter {
  std::string text;
  std::string key{};
  bool operator==(const WrongAdapter&) const = default;
};

// Whether the QTN's address takes the bridge's datagrams: `error` is why not,
// empty once they go through. A report with a lower `order` than one already
// applied is older and changes nothing.
struct QtnReach {
  std::uint64_t order = 0;
  std::string target;
  std::string error;
  bool operator==(const QtnReach&) const = default;
};

// The adapter the bridge was started on (`ip`) runs with another IPv4 address
// now, and the bridge restarts on `new_ip`: the chosen interface follows.
struct InterfaceAddressChanged {
  std::string ip;
  std::string new_ip;
  std::string protocol;
  bool operator==(const InterfaceAddressChanged&) const = default;
};

using GuiCommand = std::variant<DeviceConnected, DeviceDisconnected, MixerConnected, MixerDisconnected,
                                PortBindFailed, Warning, InterfaceLost, InterfaceRestored, PlayerSilent,
                                WrongAdapter, QtnReach, InterfaceAddressChanged>;

}  // namespace networking
