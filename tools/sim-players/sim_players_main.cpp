// velmaridon-sim-players: simulated Pro DJ Link devices on this machine's
// own addresses, for trying the bridge by hand.
//
//   velmaridon-sim-players [--broadcast ADDR] [--status] IP,NAME,NUMBER[,LINKID] ...
//
// Each device announces itself every second from IP (an address of this
// machine). With --status, players (numbers 1..6) also send a status packet
// to the broadcast address every 200 ms. Runs until interrupted, then prints
// what each device received.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

constexpr const char* kUsage =
    "usage: velmaridon-sim-players [--broadcast ADDR] [--status] IP,NAME,NUMBER[,LINKID] ...\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string broadcast = "169.254.255.255";
  bool status = false;
  std::vector<sim::DeviceSpec> specs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--broadcast" && i + 1 < argc) {
      broadcast = argv[++i];
    } else if (a == "--status") {
      status = true;
    } else {
      const auto f = split(a, ',');
      if (f.size() < 3 || f.size() > 4) return usage();
      try {
        auto desc = sim::DeviceSpec::device(f[0], f[1], static_cast<std::uint8_t>(std::stoi(f[2])));
        if (f.size() == 4) desc.link_id = static_cast<std::uint8_t>(std::stoi(f[3]));
        specs.push_back(desc);
      } catch (const std::exception&) {
        return usage();
      }
    }
  }
  if (specs.empty()) return usage();

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
  for (auto& desc : specs) {
    desc.broadcast = broadcast;
    devices.push_back(std::make_unique<sim::SimDevice>(sim::local_sockets(), desc));
    devices.back()->start_keepalives();
  }
  std::uint32_t beat = 0;
  while (!g_stop) {
    if (status) {
      ++beat;
      for (auto& d : devices) {
        if (d->desc().number < 1 || d->desc().number > 6) continue;
        sim::StatusFields f;
        f.name = d->desc().name;
        f.number = d->desc().number;
        f.track_id = 1;
        f.play_state = 3;
        f.bpm_x100 = 12000;
        f.beat_number = beat;
        f.beat_in_bar = static_cast<std::uint8_t>((beat - 1) % 4 + 1);
        d->broadcast(50002, 50002, sim::status_packet(f));
      }
    }
    for (int i = 0; i < 20 && !g_stop; ++i) ::usleep(10000);
  }
  for (auto& d : devices) {
    std::printf("%s: received %zu datagrams\n", d->desc().address.c_str(), d->recorder().received().size());
  }
  return 0;
}
