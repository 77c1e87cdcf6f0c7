// velmaridon-stagelinq-sim: simulated StageLinQ players for manual runs.
//
//   velmaridon-stagelinq-sim --address IPv4 [--play PLAYER] [--track DEVICE-PATH] [--loop BEATS]
//                            [--own-file DEVICE-PATH=LOCAL-FILE ...] [--address IPv4 ...]
//                            [--fault NAME] [--ft-fault NAME] [--flood KIND] [--services three|five|six]
//                            [--opening answers|greets|unasked]
//                            [--name SOFTWARE] [--broadcast IPv4] [--clock boot|ns|us|ms|drift]
//                            [--serve DIR] [--file DEVICE-PATH=LOCAL-FILE ...]
//   velmaridon-stagelinq-sim --address IPv4 --address IPv4 --takeover-then-leave PLAYER
//
// With --takeover-then-leave, the first address is player PLAYER and plays;
// 5 s later the second announces itself with the same number and its own
// tracks, and 10 s after that it leaves (EXIT, connections closed) while the
// first plays on.
//
// Each address becomes one device that announces itself every second and
// serves its directory as a player does: it answers the host's request with
// its own and its six services, in one segment. With --play, the device before it is player PLAYER
// (1 to 4): both its decks have a track loaded and play it, on StateMap and
// BeatInfo; with --loop, its deck 1 plays a loop of BEATS beats from where it
// starts, its BeatInfo positions returning to the loop's start as a player's
// do (nothing else in its streams tells of the loop). With --serve or --file,
// its FileTransfer service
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq-sim/sl_sim.h"
#include "stagelinq-sim/sl_takeover.h"

namespace {

constexpr const char* kUsage =
    "usage: velmaridon-stagelinq-sim --address IPv4 [--play PLAYER] [--address IPv4 [--play PLAYER] ...]\n"
    "       [--track DEVICE-PATH] [--loop BEATS] [--own-file DEVICE-PATH=LOCAL-FILE ...]\n"
    "       [--fault "
    "none|silence|twelve-bytes|trickle|close|stall|timestamping|leave-greeting|leave-directory|"
    "stop-reading]\n"
    "       [--ft-fault "
    "none|resend-forever|huge-last-chunk|trickle|repeat-transfer-id|wrong-transfer-id|shrink|pad-last-chunk|"
    "same-transfer-id]\n"
    "       [--flood empty-frames|long-paths|beatinfo]\n"
    "       [--services three|five|six] [--opening answers|greets|unasked] [--name SOFTWARE]\n"
    "       [--broadcast IPv4] [--clock boot|ns|us|ms|drift]\n"
    "       [--serve DIR] [--file DEVICE-PATH=LOCAL-FILE ...]\n"
    "       velmaridon-stagelinq-sim --address IPv4 --address IPv4 --takeover-then-leave PLAYER\n"
    "  --play PLAYER   the device of the address before it is player 1 to 4, playing on both decks\n"
    "  --track PATH    deck 1 of the playing device before it holds this path\n"
    "  --loop BEATS    deck 1 of the playing device before it loops BEATS beats (0.03125 to 32)\n"
    "  --own-file P=F  the device before it alone serves F at P\n"
    "  --services N    the six of a player (the default), only the three the bridge uses, or five\n"
    "                  without FileTransfer\n"
    "  --opening HOW   answer when asked (a player, the default), greet first, or send the services\n"
    "                  unasked\n"
    "  --flood KIND    players flood the bridge after their first values: empty StateMap frames,\n"
    "                  200,000-character track paths (20 a second) or BeatInfo frames\n"
    "  --clock UNIT    the BeatInfo clock counts nanoseconds since boot (the default), nanoseconds,\n"
    "                  microseconds, milliseconds, or microseconds running 0.07 % fast\n"
    "  --takeover-then-leave PLAYER   the first address plays as PLAYER; after 5 s the second takes the\n"
    "                  number over and after 10 s more it leaves\n";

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

// Runs the takeover scene until SIGINT or SIGTERM (already blocked).
int run_takeover(const std::string& holder, const std::string& taker, std::uint8_t player,
                 const sigset_t& stop_signals) {
  using namespace std::chrono_literals;
  slsim::TakeoverThenLeave scene(sim::local_sockets(), holder, taker, player);
  scene.start();
  std::printf("device %s directory port %u, player %u playing\n", holder.c_str(),
              scene.holder_device().directory_port(), player);
  std::fflush(stdout);
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread timeline([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, 5s, [&] { return stopping; })) return;
    scene.take_over();
    std::printf("device %s takes player %u over\n", taker.c_str(), player);
    std::fflush(stdout);
    if (cv.wait_for(lock, 10s, [&] { return stopping; })) return;
    scene.leave();
    std::printf("device %s left\n", taker.c_str());
    std::fflush(stdout);
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  cv.notify_all();
  timeline.join();
  scene.leave();
  scene.holder_device().stop_announcing();
  scene.holder_device().send_exit();
  scene.holder_device().close_connections();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  std::map<std::size_t, std::uint8_t> players;  // address index -> player number
  slsim::Fault fault = slsim::Fault::None;
  std::optional<std::uint8_t> takeover_player;
  std::string name = "JP11";
  std::string broadcast = "255.255.255.255";
  const std::map<std::string_view, slsim::Fault> faults = {
      {"none", slsim::Fault::None},
      {"silence", slsim::Fault::Silence},
      {"twelve-bytes", slsim::Fault::TwelveBytes},
      {"trickle", slsim::Fault::Trickle},
      {"close", slsim::Fault::CloseAtOnce},
      {"stall", slsim::Fault::StallMidMessage},
      {"timestamping", slsim::Fault::Timestamping},
      {"leave-greeting", slsim::Fault::LeaveInGreeting},
      {"leave-directory", slsim::Fault::LeaveInDirectory},
      {"stop-reading", slsim::Fault::StopReading}};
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
      {"trickle", slsim::FtFault::Trickle},
      {"repeat-transfer-id", slsim::FtFault::RepeatTransferId},
      {"wrong-transfer-id", slsim::FtFault::WrongTransferId},
      {"shrink", slsim::FtFault::Shrink},
      {"pad-last-chunk", slsim::FtFault::PadLastChunk},
      {"same-transfer-id", slsim::FtFault::SameTransferId}};
  std::optional<slsim::FtFault> ft_fault;
  std::map<std::size_t, std::string> tracks;  // address index -> device path on deck 1
  std::map<std::size_t, double> loops;        // address index -> beats looped on deck 1
  std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> own_files;
  auto tree = std::make_shared<slsim::VirtualTree>();
  std::vector<std::string> device_paths;
  bool serve_files = false;
  std::string services = "six";
  slsim::Opening opening = slsim::Opening::AnswersWhenAsked;
  std::string flood;
  std::optional<double> ticks_per_second;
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
    } else if (flag == "--loop") {
      if (addresses.empty()) return usage_error("--loop follows the --address it is for");
      char* end = nullptr;
      const double beats = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(beats >= 0.03125 && beats <= 32))
        return usage_error("--loop is 0.03125 to 32 beats, got " + value);
      loops[addresses.size() - 1] = beats;
    } else if (flag == "--ft-fault" && ft_faults.contains(value)) {
      ft_fault = ft_faults.at(value);
    } else if (flag == "--address") {
      addresses.push_back(value);
    } else if (flag == "--play") {
      if (addresses.empty()) return usage_error("--play follows the --address it is for");
      if (value.size() != 1 || value[0] < '1' || value[0] > '4') return usage_error("--play is 1 to 4");
      players[addresses.size() - 1] = static_cast<std::uint8_t>(value[0] - '0');
    } else if (flag == "--takeover-then-leave") {
      if (value.size() != 1 || value[0] < '1' || value[0] > '4')
        return usage_error("--takeover-then-leave is 1 to 4");
      takeover_player = static_cast<std::uint8_t>(value[0] - '0');
    } else if (flag == "--fault" && faults.contains(value)) {
      fault = faults.at(value);
    } else if (flag == "--services" && (value == "three" || value == "five" || value == "six")) {
      services = value;
    } else if (flag == "--opening" && (value == "answers" || value == "greets" || value == "unasked")) {
      opening = value == "greets"    ? slsim::Opening::GreetsFirst
                : value == "unasked" ? slsim::Opening::Unasked
                                     : slsim::Opening::AnswersWhenAsked;
    } else if (flag == "--flood" &&
               (value == "empty-frames" || value == "long-paths" || value == "beatinfo")) {
      flood = value;
    } else if (flag == "--clock" &&
               (value == "boot" || value == "ns" || value == "us" || value == "ms" || value == "drift")) {
      if (value != "boot")
        ticks_per_second = value == "ns" ? 1e9 : value == "ms" ? 1e3 : value == "drift" ? 1e6 * 1.0007 : 1e6;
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
  if (takeover_player) {
    if (addresses.size() != 2) return usage_error("--takeover-then-leave wants exactly two --address");
    return run_takeover(addresses[0], addresses[1], *takeover_player, stop_signals);
  }

  std::vector<std::unique_ptr<slsim::Device>> devices;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto player = players.find(i);
    slsim::StateMapOptions statemap;
    statemap.empty_frame_flood = flood == "empty-frames";
    if (flood == "long-paths") {
      statemap.long_path_chars = 200'000;
      statemap.flood_every = std::chrono::milliseconds(50);
    }
    auto beatinfo = flood == "beatinfo" ? slsim::BeatInfoOptions::flood() : slsim::BeatInfoOptions{};
    if (ticks_per_second) {
      beatinfo.ticks_per_second = *ticks_per_second;
      beatinfo.since_boot = false;
    }
    slsim::DeviceProfile profile;
    if (player != players.end()) {
      auto playing = slsim::playing_player(addresses[i], player->second, statemap, beatinfo);
      if (const auto t = tracks.find(i); t != tracks.end())
        playing.state->set(slsim::track_path(1, "TrackNetworkPath"),
                           slsim::json_text("net://5e1f0c2a-sim" + t->second));
      if (const auto l = loops.find(i); l != loops.end()) {
        auto deck = playing.beats->now()[0];
        deck.loop = std::pair(deck.samples, deck.samples + l->second * 60.0 / deck.bpm * deck.sample_rate);
        playing.beats->set(0, deck);
      }
      profile = playing.profile;
    } else {
      profile = slsim::DeviceProfile::player(addresses[i], static_cast<std::uint8_t>(0x10 * (i + 1)));
    }
    profile.fault = fault;
    profile.opening = opening;
    if (services == "three") slsim::three_services(profile);
    if (services == "five") slsim::five_services(profile);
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
    if (services == "six") slsim::add_other_services(profile);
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
