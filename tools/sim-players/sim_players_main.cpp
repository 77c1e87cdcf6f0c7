// velmaridon-sim-players: simulated Pro DJ Link devices on this machine's
// own addresses, for trying the bridge by hand.
//
//   velmaridon-sim-players [--broadcast ADDR] [--status] [--answer] IP,NAME,NUMBER[,LINKID] ...
//
// Each device announces itself every second from IP (an address of this
// machine). With --status, players (numbers 1..6) also send a status packet
// to the broadcast address every 200 ms, with rekordbox track N loaded on
// player N from its own USB medium (an NFS fixture serving that medium at the
// player's address lets a bridge with NFS on fetch it).
// With --answer, players answer the bridge's queries for that track: the
// title "Sim Track N", the artist "Sim Player N", a waveform detail, a colour
// preview, a beat grid and two cues. Runs until interrupted, then prints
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
#include "sim-players/sim_responder.h"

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
    "usage: velmaridon-sim-players [--broadcast ADDR] [--status] [--answer] IP,NAME,NUMBER[,LINKID] ...\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Track N of player N, with assets of a few fragments each.
sim::TrackAssets sim_track(std::uint8_t number) {
  sim::TrackAssets t;
  t.track_id = number;
  t.title = utf16("Sim Track " + std::to_string(number));
  t.artist = utf16("Sim Player " + std::to_string(number));
  const auto fill = [number](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(number * 31 + i);
    return b;
  };
  t.waveform = fill(3 * 1500);
  t.preview = fill(6 * 400);
  t.beatgrid = fill(8 * 480);
  t.cue_block.assign(16 + 2 * 532, 0);
  t.cue_block[1] = 5;
  t.cue_block[16 + 1] = 1;  // hot cue A at 1 s
  t.cue_block[16 + 6] = 0x03, t.cue_block[16 + 7] = 0xe8;
  t.cue_block[16 + 532 + 6] = 0x7d;  // memory cue at 32 s
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string broadcast = "169.254.255.255";
  bool status = false;
  bool answer = false;
  std::vector<sim::DeviceProfile> profiles;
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
    } else if (a == "--answer") {
      answer = true;
    } else {
      const auto f = split(a, ',');
      if (f.size() < 3 || f.size() > 4) return usage();
      try {
        auto desc = sim::DeviceProfile::device(f[0], f[1], static_cast<std::uint8_t>(std::stoi(f[2])));
        if (f.size() == 4) desc.link_id = static_cast<std::uint8_t>(std::stoi(f[3]));
        profiles.push_back(desc);
      } catch (const std::exception&) {
        return usage();
      }
    }
  }
  if (profiles.empty()) return usage();

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
  std::vector<std::unique_ptr<sim::Responder>> responders;
  for (auto& desc : profiles) {
    desc.broadcast = broadcast;
    devices.push_back(std::make_unique<sim::SimDevice>(sim::local_sockets(), desc));
    devices.back()->start_keepalives();
    if (answer && desc.number >= 1 && desc.number <= 6) {
      responders.push_back(std::make_unique<sim::Responder>(
          *devices.back(), std::vector<sim::TrackAssets>{sim_track(desc.number)}));
    }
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
        f.track_id = d->desc().number;
        f.track_source_player = d->desc().number;
        f.track_slot = 3;  // USB
        f.track_type = 1;  // rekordbox
        f.play_state = 3;
        f.bpm_x100 = 12000;
        f.beat_number = beat;
        f.beat_in_bar = static_cast<std::uint8_t>((beat - 1) % 4 + 1);
        d->broadcast(50002, 50002, sim::status_packet(f));
        // The playhead, as players send it beside their status.
        const std::uint32_t position_ms = beat * 200;
        d->broadcast(50001, 50001,
                     f.name.find("CDJ-3000") != std::string::npos
                         ? sim::position_scrambled(0x45, position_ms)
                         : sim::position_inverted(position_ms, 1200));
      }
    }
    for (int i = 0; i < 20 && !g_stop; ++i) ::usleep(10000);
  }
  responders.clear();
  for (auto& d : devices) {
    std::printf("%s: received %zu datagrams\n", d->desc().address.c_str(), d->recorder().received().size());
  }
  return 0;
}
