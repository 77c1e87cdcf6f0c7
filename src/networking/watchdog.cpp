#include "networking/watchdog.h"

#include "networking/interface_probe.h"
#include "rt/log.h"
#include "rt/task.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

bool probe(const WatchdogOptions& options, const std::string& ip) {
  return options.probe ? options.probe(ip) : interface_is_up(ip);
}

// The index of the interface now holding the address, when it is another one
// than the sockets were made on; 0 otherwise.
unsigned replaced_by(const WatchdogOptions& options, const std::string& ip) {
  if (options.bound_index == 0) return 0;
  const unsigned now = options.interface_index ? options.interface_index(ip) : interface_index(ip);
  return now != 0 && now != options.bound_index ? now : 0;
}

// The other address the bridge's adapter runs with, while it does not hold `ip`.
std::optional<std::string> moved_to(const WatchdogOptions& options, const std::string& ip) {
  if (!options.adapter) return std::nullopt;
  auto now = options.adapter_address ? options.adapter_address(*options.adapter, ip)
                                     : adapter_address(*options.adapter, ip);
  if (!now || *now == ip) return std::nullopt;
  return now;
}

}  // namespace

asio::awaitable<void> interface_watchdog(std::string ip, std::string mode, rt::Sender<GuiCommand> gui_tx,
                                         rt::Sender<NetworkCommand> command_tx, WatchdogOptions options) {
  std::uint32_t missed = 0;
  for (;;) {
    co_await rt::sleep_for(options.period);
    if (probe(options, ip)) {
      missed = 0;
      if (const unsigned now = replaced_by(options, ip)) {
        VB_WARN(nlog(), "[NET] network adapter {} is a new interface (index {}, was {}) — restarting bridge",
                ip, now, options.bound_index);
        command_tx.send(StartBridge{std::move(ip), std::move(mode), options.generation});
        co_return;
      }
      continue;
    }
    if (auto moved = moved_to(options, ip)) {
      VB_WARN(nlog(), "[NET] network adapter {} now has the address {} instead of {} — restarting bridge on it",
              options.adapter->name, *moved, ip);
      gui_tx.send(InterfaceAddressChanged{ip, *moved, mode});
      command_tx.send(StartBridge{std::move(*moved), std::move(mode), options.generation});
      co_return;
    }
    ++missed;
    VB_WARN(nlog(), "[NET] bound interface {} not found ({}/{})", ip, missed, kWatchdogMisses);
    if (missed < kWatchdogMisses) continue;
    VB_ERROR(nlog(), "[NET] network adapter {} disconnected — pausing bridge until it returns", ip);
    gui_tx.send(InterfaceLost{ip, mode});
    command_tx.send(PauseBridge{std::move(ip), std::move(mode), options.generation});
    co_return;
  }
}

asio::awaitable<void> resume_when_adapter_returns(std::string ip, std::string mode,
                                                  rt::Sender<GuiCommand> gui_tx,
                                                  rt::Sender<NetworkCommand> command_tx,
                                                  WatchdogOptions options) {
  std::uint32_t good = 0;
  for (;;) {
    co_await rt::sleep_for(options.period);
    // The address itself, or the adapter back with another one.
    std::optional<std::string> target;
    if (probe(options, ip)) {
      target = ip;
    } else {
      target = moved_to(options, ip);
    }
    good = target ? good + 1 : 0;
    if (good < (options.first_appearance ? kFirstAppearanceGoodProbes : kResumeGoodProbes)) continue;
    if (*target != ip) {
      VB_INFO(nlog(), "[NET] network adapter {} is back with the address {} instead of {} — restarting bridge on it",
              options.adapter->name, *target, ip);
      gui_tx.send(InterfaceAddressChanged{ip, *target, mode});
    } else if (options.first_appearance) {
      VB_INFO(nlog(), "[NET] network adapter {} is present — starting bridge", ip);
    } else {
      VB_INFO(nlog(), "[NET] network adapter {} is back — restarting bridge", ip);
    }
    gui_tx.send(InterfaceRestored{ip, mode});
    command_tx.send(StartBridge{std::move(*target), std::move(mode), options.generation});
    co_return;
  }
}

}  // namespace networking
