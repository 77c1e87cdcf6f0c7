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

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "networking/gui_command.h"
#include "networking/network_command.h"
#include "rt/channel.h"

namespace networking {

inline constexpr std::uint32_t kWatchdogMisses = 5;
inline constexpr std::uint32_t kResumeGoodProbes = 2;

struct WatchdogOptions {
  std::chrono::milliseconds period{2000};
  std::function<bool(const std::string&)> probe;  // default: interface_is_up of interface_probe.h
  // The index of the interface that holds the address, 0 when none (default:
  // interface_index of interface_probe.h), and the index the bridge's sockets
  // were made on; 0 leaves the index unwatched.
  std::function<unsigned(const std::string&)> interface_index;
  unsigned bound_index = 0;
};

asio::awaitable<void> interface_watchdog(std::string ip, std::string mode, rt::Sender<GuiCommand> gui_tx,
                                         rt::Sender<NetworkCommand> command_tx, WatchdogOptions options = {});

asio::awaitable<void> resume_when_adapter_returns(std::string ip, std::string mode,
                                                  rt::Sender<GuiCommand> gui_tx,
                                                  rt::Sender<NetworkCommand> command_tx,
                                                  WatchdogOptions options = {});

}  // namespace networking
