// velmaridon-stagelinq-sim: simulated StageLinQ players for manual runs.
//
//   velmaridon-stagelinq-sim --address IPv4 [--address IPv4 ...] [--fault NAME]
//                            [--name SOFTWARE] [--broadcast IPv4]
//
// Each address becomes one device that announces itself every second and
// serves its directory. SIGINT or SIGTERM sends EXIT from every device,
// closes their connections and ends.

#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stagelinq-sim/sl_sim.h"

int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  slsim::Fault fault = slsim::Fault::None;
  std::string name = "JP11";
  std::string broadcast = "169.254.255.255";
  const std::map<std::string_view, slsim::Fault> faults = {{"none", slsim::Fault::None},
                                                           {"silence", slsim::Fault::Silence},
                                                           {"twelve-bytes", slsim::Fault::TwelveBytes},
                                                           {"trickle", slsim::Fault::Trickle},
                                                           {"close", slsim::Fault::CloseAtOnce},
                                                           {"stall", slsim::Fault::StallMidMessage}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--address") {
      addresses.push_back(value);
    } else if (flag == "--fault" && faults.contains(value)) {
      fault = faults.at(value);
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--broadcast") {
      broadcast = value;
    } else {
      std::fprintf(stderr, "velmaridon-stagelinq-sim: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (addresses.empty()) {
    std::fprintf(
        stderr,
        "usage: velmaridon-stagelinq-sim --address IPv4 [--address IPv4 ...] "
        "[--fault none|silence|twelve-bytes|trickle|close|stall] [--name SOFTWARE] [--broadcast IPv4]\n");
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<slsim::Device>> devices;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto profile = slsim::DeviceProfile::player(addresses[i], static_cast<std::uint8_t>(0x10 * (i + 1)));
    profile.fault = fault;
    profile.software_name = name;
    profile.broadcast = broadcast;
    devices.push_back(std::make_unique<slsim::Device>(sim::local_sockets(), profile));
    devices.back()->start_announcing();
    std::printf("device %s directory port %u\n", addresses[i].c_str(), devices.back()->directory_port());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  for (auto& d : devices) {
    d->stop_announcing();
    d->send_exit();
    d->close_connections();
  }
  return 0;
}
