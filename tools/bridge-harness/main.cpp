// bridge-harness: runs the bridge without a window, as the shell would.
//
// It sends the shell's start-up commands and the main window switch's start
// sequence, prints every GuiCommand as one JSON line on standard output
// (beside the bridge's own "Track loaded" lines) and logs to standard error.
// SIGINT or SIGTERM sends StopBridge, waits 400 ms as the shell does, and
// exits 0.

#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge-harness/harness.h"
#include "networking/network_manager.h"
#include "rt/log.h"

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What the shell's 120 ms timer does: everything queued, in arrival order.
void drain(rt::Receiver<networking::GuiCommand>& gui) {
  for (;;) {
    auto c = gui.try_receive();
    if (!c) return;
    print_line(bridge_harness::json_line(*c));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (bridge_harness::asks_for_help(args)) {
    std::fwrite(bridge_harness::kUsage.data(), 1, bridge_harness::kUsage.size(), stdout);
    return 0;
  }
  const auto options = bridge_harness::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "bridge-harness: %s\n%.*s", options.error().c_str(),
                 static_cast<int>(bridge_harness::kUsage.size()), bridge_harness::kUsage.data());
    return 2;
  }

  // Blocked before any thread exists, so every thread inherits the mask and
  // only the wait below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  rt::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  auto [gui_tx, gui_rx] = rt::make_channel<networking::GuiCommand>();
  auto routing = std::make_shared<networking::MixerRoutingTable>();
  networking::NetworkManager bridge(gui_tx, options->cache_dir, routing,
                                    bridge_harness::bridge_config(*options));
  for (auto& c : bridge_harness::start_commands(*options)) bridge.command_tx.send(std::move(c));

  const timespec tick{0, 120'000'000};
  for (;;) {
    drain(gui_rx);
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  bridge.stop_bridge();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  drain(gui_rx);
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The bridge thread and its workers are never joined; end without running
  // destructors under them.
  std::_Exit(0);
}
