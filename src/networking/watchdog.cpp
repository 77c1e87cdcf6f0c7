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
        command_tx.send(StartBridge{std::move(ip), std::move(mode)});
        co_return;
      }
      continue;
    }
    ++missed;
    VB_WARN(nlog(), "[NET] bound interface {} not found ({}/{})", ip, missed, kWatchdogMisses);
    if (missed < kWatchdogMisses) continue;
    VB_ERROR(nlog(), "[NET] network adapter {} disconnected — pausing bridge until it returns", ip);
    gui_tx.send(InterfaceLost{ip, mode});
    command_tx.send(PauseBridge{std::move(ip), std::move(mode)});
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
    good = probe(options, ip) ? good + 1 : 0;
    if (good < kResumeGoodProbes) continue;
    VB_INFO(nlog(), "[NET] network adapter {} is back — restarting bridge", ip);
    gui_tx.send(InterfaceRestored{ip, mode});
    command_tx.send(StartBridge{std::move(ip), std::move(mode)});
    co_return;
  }
}

}  // namespace networking
