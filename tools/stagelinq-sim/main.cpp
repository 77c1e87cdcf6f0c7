// velmaridon-stagelinq-sim: simulated StageLinQ players for manual runs.
//
//   velmaridon-stagelinq-sim --address IPv4 [--play PLAYER] [--track DEVICE-PATH]
//                            [--own-file DEVICE-PATH=LOCAL-FILE ...] [--address IPv4 ...]
//                            [--fault NAME] [--ft-fault NAME] [--name SOFTWARE] [--broadcast IPv4]
//                            [--serve DIR] [--file DEVICE-PATH=LOCAL-FILE ...]
//
// Each address becomes one device that announces itself every second and
// serves its directory. With --play, the device before it is player PLAYER
// (1 to 4): both its decks have a track loaded and play it, on StateMap and
// BeatInfo. With --serve or --file, its FileTransfer service
// serves those files: the files under DIR at their paths relative to it
// ("/SD/Engine Library/Music/a.mp3" for DIR/SD/Engine Library/Music/a.mp3),
// the first folder of each path naming a volume. --own-file serves a file
// from the device of the address before it only, and --track makes that
// device's deck 1 hold DEVICE-PATH: two players with --track of one path and
// an --own-file each hold one path with different files. --ft-fault makes
// every served file a hostile transfer: resend-forever (the first chunk again
// every 20 s, never the rest), huge-last-chunk (536,870,911 bytes announced,
// only the last chunk sent) or trickle (one chunk every 100 ms). SIGINT or
// SIGTERM sends EXIT from every device, closes their connections and ends.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq-sim/sl_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: velmaridon-stagelinq-sim --address IPv4 [--play PLAYER] [--address IPv4 [--play PLAYER] ...]\n"
    "       [--track DEVICE-PATH] [--own-file DEVICE-PATH=LOCAL-FILE ...]\n"
    "       [--fault none|silence|twelve-bytes|trickle|close|stall] [--name SOFTWARE] [--broadcast IPv4]\n"
    "       [--ft-fault none|resend-forever|huge-last-chunk|trickle]\n"
    "       [--serve DIR] [--file DEVICE-PATH=LOCAL-FILE ...]\n"
    "  --play PLAYER   the device of the address before it is player 1 to 4, playing on both decks\n"
    "  --track PATH    deck 1 of the playing device before it holds this path\n"
    "  --own-file P=F  the device before it alone serves F at P\n";

// The volume of a device path: its first component.
std::string volume_of(const std::string& device_path) {
  const auto start = device_path.find_first_not_of('/');
  if (start == std::string::npos) return {};
  const auto end = device_path.find('/', start);
  return end == std::string::npos ? std::string{} : device_path.substr(start, end - start);
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "velmaridon-stagelinq-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  std::map<std::size_t, std::uint8_t> players;  // address index -> player number
  slsim::Fault fault = slsim::Fault::None;
  std::string name = "JP11";
  std::string broadcast = "169.254.255.255";
  const std::map<std::string_view, slsim::Fault> faults = {{"none", slsim::Fault::None},
                                                           {"silence", slsim::Fault::Silence},
                                                           {"twelve-bytes", slsim::Fault::TwelveBytes},
                                                           {"trickle", slsim::Fault::Trickle},
                                                           {"close", slsim::Fault::CloseAtOnce},
                                                           {"stall", slsim::Fault::StallMidMessage}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::map<std::string_view, slsim::FtFault> ft_faults = {
      {"none", slsim::FtFault::None},
      {"resend-forever", slsim::FtFault::ResendForever},
      {"huge-last-chunk", slsim::FtFault::HugeLastChunk},
      {"trickle", slsim::FtFault::Trickle}};
  std::optional<slsim::FtFault> ft_fault;
  std::map<std::size_t, std::string> tracks;  // address index -> device path on deck 1
  std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> own_files;
  auto tree = std::make_shared<slsim::VirtualTree>();
  std::vector<std::string> device_paths;
  bool serve_files = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      return usage_error(std::string(flag) + " needs a value");
    }
    const std::string value = argv[i + 1];
    if (flag == "--serve") {
      std::error_code ec;
      if (!std::filesystem::is_directory(value, ec)) {
        return usage_error("not a directory: " + value);
      }
      tree->add_directory(value);
      for (const auto& e : std::filesystem::directory_iterator(value, ec))
        if (e.is_directory(ec)) device_paths.push_back("/" + e.path().filename().string() + "/");
      serve_files = true;
    } else if (flag == "--file") {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || value[0] != '/') {
        return usage_error("--file wants DEVICE-PATH=LOCAL-FILE, got " + value);
      }
      tree->put_file(value.substr(0, eq), value.substr(eq + 1));
      device_paths.push_back(value.substr(0, eq));
      serve_files = true;
    } else if (flag == "--own-file") {
      const auto eq = value.find('=');
      if (addresses.empty()) return usage_error("--own-file follows the --address it is for");
      if (eq == std::string::npos || eq == 0 || value[0] != '/') {
        return usage_error("--own-file wants DEVICE-PATH=LOCAL-FILE, got " + value);
      }
      own_files[addresses.size() - 1].emplace_back(value.substr(0, eq), value.substr(eq + 1));
      device_paths.push_back(value.substr(0, eq));
      serve_files = true;
    } else if (flag == "--track") {
      if (addresses.empty()) return usage_error("--track follows the --address it is for");
      if (value.empty() || value[0] != '/') return usage_error("--track wants a device path, got " + value);
      tracks[addresses.size() - 1] = value;
    } else if (flag == "--ft-fault" && ft_faults.contains(value)) {
      ft_fault = ft_faults.at(value);
    } else if (flag == "--address") {
      addresses.push_back(value);
    } else if (flag == "--play") {
      if (addresses.empty()) return usage_error("--play follows the --address it is for");
      if (value.size() != 1 || value[0] < '1' || value[0] > '4') return usage_error("--play is 1 to 4");
      players[addresses.size() - 1] = static_cast<std::uint8_t>(value[0] - '0');
    } else if (flag == "--fault" && faults.contains(value)) {
      fault = faults.at(value);
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--broadcast") {
      broadcast = value;
    } else {
      return usage_error("unknown option " + std::string(flag));
    }
  }
  if (addresses.empty()) return usage_error("no --address");
  slsim::FileTransferOptions files;
  files.every_file = ft_fault;
  files.sources.clear();
  for (const auto& p : device_paths) {
    const auto v = volume_of(p);
    if (!v.empty() && std::find(files.sources.begin(), files.sources.end(), v) == files.sources.end())
      files.sources.push_back(v);
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<slsim::Device>> devices;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto player = players.find(i);
    slsim::DeviceProfile profile;
    if (player != players.end()) {
      auto playing = slsim::playing_player(addresses[i], player->second);
      if (const auto t = tracks.find(i); t != tracks.end())
        playing.state->set(slsim::track_path(1, "TrackNetworkPath"),
                           slsim::json_text("net://5e1f0c2a-sim" + t->second));
      profile = playing.profile;
    } else {
      profile = slsim::DeviceProfile::player(addresses[i], static_cast<std::uint8_t>(0x10 * (i + 1)));
    }
    profile.fault = fault;
    profile.software_name = name;
    profile.broadcast = broadcast;
    if (serve_files) {
      if (std::none_of(profile.services.begin(), profile.services.end(),
                       [](const auto& s) { return s.first == "FileTransfer"; }))
        profile.services.emplace_back("FileTransfer", 0);
      auto served = tree;
      if (const auto own = own_files.find(i); own != own_files.end()) {
        // This device's files over the shared ones.
        served = std::make_shared<slsim::VirtualTree>();
        served->set_fallback(tree);
        for (const auto& [at, local] : own->second) served->put_file(at, local);
      }
      profile.handlers["FileTransfer"] = slsim::filetransfer_service(served, files);
    }
    devices.push_back(std::make_unique<slsim::Device>(sim::local_sockets(), profile));
    devices.back()->start_announcing();
    if (player != players.end()) {
      std::printf("device %s directory port %u, player %u playing\n", addresses[i].c_str(),
                  devices.back()->directory_port(), player->second);
    } else {
      std::printf("device %s directory port %u\n", addresses[i].c_str(), devices.back()->directory_port());
    }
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
