#pragma once
// The adapter watchdog and the resume watcher. While the bridge runs, the
// watchdog probes its interface address every period; at the fifth failed
// probe in a row it tells the main window (InterfaceLost) and then the
// command loop (PauseBridge), and ends. While paused, the resume watcher
// probes every period; at the second good probe in a row it tells the main
// window (InterfaceRestored) and then the command loop (StartBridge), and
// ends. Both speak only through the two channels.
//
// An adapter unplugged and plugged back before the fifth missed probe comes
// back with its name and address but as a new interface, and a socket tied
// to the old one can no longer send. So while the probe is good, the
// watchdog also compares the index of the interface holding the address with
// the one the bridge's sockets were made on; when it differs, it restarts the
// bridge (StartBridge) with one line, and ends.
//
// The adapter is the one the bridge was started on, known by its name and
// hardware address, not by its first address: when a probe fails while that
// adapter runs with another IPv4 address (a renewed lease, a new link-local
// address), the watchdog tells the window (InterfaceAddressChanged) and
// restarts the bridge on that address; it pauses only when the adapter itself
// is gone. The resume watcher takes the adapter back with whatever address it
// returns with.
//
// While paused, the kernel's word that a link or an address changed (a cable
// plugged back) wakes the resume watcher at once: it probes then, and once
// more a moment later in place of a whole period, so that a returning link
// restarts the bridge within a second rather than after two periods.
//
// Every command either task sends carries the start generation it was
// decided in, so that the command loop can drop it after a Stop or a Start.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "networking/gui_command.h"
#include "networking/network_command.h"
#include "platform/interfaces.h"
#include "rt/channel.h"

namespace networking {

inline constexpr std::uint32_t kWatchdogMisses = 5;
inline constexpr std::uint32_t kResumeGoodProbes = 2;
// A start that waits for its address starts at the first probe that finds it:
// nothing runs yet that a flapping link could stop.
inline constexpr std::uint32_t kFirstAppearanceGoodProbes = 1;

struct WatchdogOptions {
  std::chrono::milliseconds period{2000};
  std::function<bool(const std::string&)> probe{};  // default: interface_is_up of interface_probe.h
  // The index of the interface that holds the address, 0 when none (default:
  // interface_index of interface_probe.h), and the index the bridge's sockets
  // were made on; 0 leaves the index unwatched.
  std::function<unsigned(const std::string&)> interface_index{};
  unsigned bound_index = 0;
  // The adapter the bridge was started on; none follows the address alone.
  std::optional<platform::Adapter> adapter{};
  // The address the running adapter holds now, given the one the bridge was
  // on (default: adapter_address of interface_probe.h).
  std::function<std::optional<std::string>(const platform::Adapter&, const std::string&)> adapter_address{};
  // The start generation the commands are decided in.
  std::uint64_t generation = 0;
  // The resume watcher: waiting for a start's address to appear rather than
  // for a lost adapter to return (one good probe, and its own log line).
  bool first_appearance = false;
  // Wake the resume watcher at the kernel's word of a link or address change
  // (only when the probe asks this machine's own interfaces).
  bool kernel_changes = false;
};

// The probe that confirms a change the kernel told of.
inline constexpr std::chrono::milliseconds kConfirmAfterChange{250};

asio::awaitable<void> interface_watchdog(std::string ip, std::string mode, rt::Sender<GuiCommand> gui_tx,
                                         rt::Sender<NetworkCommand> command_tx, WatchdogOptions options = {});

asio::awaitable<void> resume_when_adapter_returns(std::string ip, std::string mode,
                                                  rt::Sender<GuiCommand> gui_tx,
                                                  rt::Sender<NetworkCommand> command_tx,
                                                  WatchdogOptions options = {});

}  // namespace networking
