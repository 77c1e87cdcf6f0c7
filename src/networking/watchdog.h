#pragma once
// The adapter watchdog and the resume watcher. While the bridge runs, the
// watchdog probes its interface address every period; at the fifth failed
// probe in a row it tells the main window (InterfaceLost) and then the
// command loop (PauseBridge), and ends. While paused, the resume watcher
// probes every period; at the second good probe in a row it tells the main
// window (InterfaceRestored) and then the command loop (StartBridge), and
// ends. Both speak only through the two channels.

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
};

asio::awaitable<void> interface_watchdog(std::string ip, std::string mode, rt::Sender<GuiCommand> gui_tx,
                                         rt::Sender<NetworkCommand> command_tx, WatchdogOptions options = {});

asio::awaitable<void> resume_when_adapter_returns(std::string ip, std::string mode,
                                                  rt::Sender<GuiCommand> gui_tx,
                                                  rt::Sender<NetworkCommand> command_tx,
                                                  WatchdogOptions options = {});

}  // namespace networking
