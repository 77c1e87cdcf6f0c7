// A mixer's levels as the QTN reads them in its ControlPackets, end to end
// through tools/bridge-harness: a mixer that leaves the link and comes back,
// and two mixers on one link. The bridge runs as root and as an ordinary
// user (no capabilities), as the desktop program does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "bridge_netns_support.h"
#include "fake-qtn/fake_qtn.h"
#include "harness_process.h"
#include "sim-players/sim_mixer.h"
#include "support/netns.h"

namespace {

using namespace bridge_netns;
using fake_qtn::Datagram;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A directory any user may write, removed at the end of the process.
std::string scratch_dir() {
  static const std::string dir = [] {
    char made[] = "/tmp/vbmixer-XXXXXX";
    if (!::mkdtemp(made) || ::chmod(made, 0777) != 0) throw std::runtime_error("no scratch directory");
    static const std::string remove_dir = made;
    std::atexit([] { test_support::run_command({"rm", "-rf", remove_dir}); });
    return std::string(made);
  }();
  return dir;
}

// What a mixer sets: channels 1..4 (UpfaderA..D by the default routing) and the crossfader.
struct Levels {
  std::array<std::uint8_t, 4> faders;
  std::uint8_t crossfader;
};

bool reads(const Datagram& g, const Levels& l) {
  if (g.type != 0) return false;
  const char* keys[] = {"UpfaderA", "UpfaderB", "UpfaderC", "UpfaderD"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* f = g.field(keys[i]);
    if (!f || std::abs(f->as_double().value_or(NAN) - l.faders[i] / 255.0) > 1e-6) return false;
  }
  const auto* x = g.field("Crossfader");
  return x && std::abs(x->as_double().value_or(NAN) - l.crossfader / 255.0) < 1e-6;
}

std::string describe(const Datagram& g) {
  std::string out;
  for (const char* k : {"UpfaderA", "UpfaderB", "UpfaderC", "UpfaderD", "Crossfader"}) {
    const auto* f = g.field(k);
    out += std::string(k) + "=" + (f ? std::to_string(f->as_double().value_or(NAN) * 255) : "-") + " ";
  }
  return out;
}

// Every one of `packets` is `ok`; else how many are not, with the first few
// and their arrival counted from `since`.
void expect_every(const std::vector<Datagram>& packets, const std::function<bool(const Datagram&)>& ok,
                  const std::string& what, Clock::time_point since) {
  std::size_t bad = 0;
  std::string first;
  for (const auto& g : packets) {
    if (ok(g) || ++bad > 3) continue;
    first += "\n  at " + std::to_string(std::chrono::duration<double>(g.arrived - since).count()) +
             " s: " + describe(g);
  }
  EXPECT_EQ(bad, 0u) << bad << " of " << packets.size() << " ControlPackets " << what << first;
}

class MixerE2E : public BridgeNetns, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override {
    BridgeNetns::SetUp();
    if (IsSkipped()) return;
    qtn = fake_qtn::FakeQtn::start().value();
  }
  void TearDown() override {
    mixers.clear();
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
  }

  bool as_user() const { return GetParam(); }

  // `loss_ms`: how long a device heard by nothing is kept.
  HarnessProcess& run(int loss_ms = 1000) {
    std::vector<std::string> args = {"--interface",      kBridgeIp,
                                     "--qtn-ip",         "127.0.0.1",
                                     "--qtn-port",       std::to_string(qtn->port()),
                                     "--device-loss-ms", std::to_string(loss_ms),
                                     "--cache-dir",      scratch_dir() + "/cache"};
    std::vector<std::string> command;
    if (as_user()) {
      command = test_support::as_ordinary_user({HarnessProcess::program()});
    }
    harness_process = std::make_unique<HarnessProcess>(args, false, command);
    EXPECT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
    std::ifstream status("/proc/" + std::to_string(harness_process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("Uid:")) {
    }
    EXPECT_EQ(line.find("65534") != std::string::npos, as_user()) << line;
    return *harness_process;
  }

  sim::MovingFaderMixer& mixer(const std::string& ip, std::uint8_t number) {
    auto& d = device(ip, "DJM-900NXS2", number);
    mixers.push_back(std::make_unique<sim::MovingFaderMixer>(d, kBridgeIp));
    return *mixers.back();
  }
  static void set(sim::MovingFaderMixer& m, const Levels& l) {
    for (std::size_t c = 0; c < 4; ++c) m.set_channel(c + 1, {l.faders[c], 40, 80, 120});
    m.move_crossfader(l.crossfader);
  }
  // Sets the levels until the QTN reads them: a first packet may meet a link
  // or a port not yet up.
  bool told(sim::MovingFaderMixer& m, const Levels& l) {
    for (int i = 0; i < 50; ++i) {
      set(m, l);
      if (qtn->wait_until([&](const auto& all) { return !all.empty() && reads(all.back(), l); }, 200ms))
        return true;
    }
    return false;
  }
  // The ControlPackets that arrived in [from, to).
  std::vector<Datagram> controls(Clock::time_point from, Clock::time_point to = Clock::time_point::max()) {
    std::vector<Datagram> out;
    for (auto& g : qtn->of_type(0))
      if (g.arrived >= from && g.arrived < to) out.push_back(g);
    return out;
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<HarnessProcess> harness_process;
  std::vector<std::unique_ptr<sim::MovingFaderMixer>> mixers;
};

// A mixer that sends its levels once and then only keepalives leaves the link
// (unplugged) for less than a device's loss: every Upfader and the
// Crossfader keep its levels until its silence limit (4 s from its last
// packet), then no ControlPacket goes out at all, not one of faders at 0,
// until the mixer is heard again, with the levels it sent last.
TEST_P(MixerE2E, AMixerThatLeavesTheLinkIsToldOfNoMore) {
  run(15000);
  const Levels a{{255, 128, 64, 32}, 77};
  auto& m = mixer("169.254.0.4", 33);
  ASSERT_TRUE(told(m, a)) << "the mixer's levels never reached the QTN";
  const auto known = Clock::now();
  auto& d = *devices.back();
  const auto first = qtn->of_type(0).size();
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return std::count_if(all.begin(), all.end(), [](const auto& g) { return g.type == 0; }) >=
               static_cast<std::ptrdiff_t>(first + 20);
      },
      5s));

  d.stop_keepalives();
  const auto left = Clock::now();
  // Held while it may still be on the link.
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& g) { return g.type == 0 && g.arrived > left + 2s; });
      },
      5s))
      << "no ControlPacket while the mixer was within its silence limit";
  // The window in which no ControlPacket may come: from the limit (with room
  // for a cycle late on a loaded machine) to the mixer's return.
  std::this_thread::sleep_for(left + 7s - Clock::now());
  d.start_keepalives(100ms);
  const auto back = Clock::now();
  EXPECT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& g) { return g.arrived > back && reads(g, a); });
      },
      5s))
      << "the mixer back on the link: its last levels never came back";

  const auto is_a = [&](const Datagram& g) { return reads(g, a); };
  expect_every(controls(known, left + 5s), is_a, "did not read the mixer's levels before its silence limit",
               left);
  expect_every(
      controls(left + 5s, back), [](const Datagram&) { return false; },
      "went out for a mixer nobody hears, after its silence limit", left);
  expect_every(controls(back), is_a, "did not read its levels once the mixer was back", back);
}

// A mixer switched off is lost once nothing of it was heard for a device's
// loss: the window is told it is disconnected. Switched on again (rebooted),
// it is connected again, and its first keepalives bring back none of the
// levels it had before: no ControlPacket until it sends its own.
TEST_P(MixerE2E, AMixerSwitchedOffIsLostAndBackWithoutItsOldLevels) {
  auto& h = run();
  const Levels before{{255, 128, 64, 32}, 77};
  const Levels after{{10, 20, 30, 40}, 200};
  auto& m = mixer("169.254.0.4", 33);
  ASSERT_TRUE(told(m, before)) << "the mixer's levels never reached the QTN";
  const auto connected = [&] {
    const auto all = h.gui();
    return std::count_if(all.begin(), all.end(),
                         [](const json& g) { return g.value("type", "") == "MixerConnected"; });
  };
  ASSERT_TRUE(h.wait([&] { return connected() == 1; }, 5s));
  auto& d = *devices.back();
  d.stop_keepalives();
  EXPECT_TRUE(h.wait_gui(json{{"type", "MixerDisconnected"}, {"id", 33}, {"ip", "169.254.0.4"}}, 10s))
      << "the window still shows a mixer nobody hears";
  std::this_thread::sleep_for(5s);  // past its silence limit as well
  d.start_keepalives(100ms);
  const auto back = Clock::now();
  EXPECT_TRUE(h.wait([&] { return connected() == 2; }, 5s)) << "the mixer back is not connected again";
  std::this_thread::sleep_for(1500ms);
  const auto levels_at = Clock::now();
  EXPECT_TRUE(told(m, after)) << "its new levels never reached the QTN";
  expect_every(
      controls(back, levels_at), [](const Datagram&) { return false; },
      "went out for a mixer back from a loss before it sent its levels", back);
  expect_every(
      controls(back), [&](const Datagram& g) { return !reads(g, before); },
      "carried the levels of before the loss", back);
}

// Two mixers on one link: the followed one sends its levels once and then
// only keepalives, while the other sends levels every 100 ms. The faders stay
// the first one's for as long as it is heard, its fader move goes out, and
// the other's levels go out only once the first has left the link for 4 s.
TEST_P(MixerE2E, TheFollowedMixerKeepsTheFadersWhileItIsHeard) {
  run(15000);  // the product's loss: the first mixer is not lost meanwhile
  const Levels a{{200, 150, 100, 50}, 77};
  const Levels moved{{90, 150, 100, 50}, 77};
  const Levels b{{20, 30, 40, 60}, 222};
  auto& ma = mixer("169.254.0.4", 33);
  auto& da = *devices.back();
  ASSERT_TRUE(told(ma, a)) << "the first mixer's levels never reached the QTN";
  const auto known = Clock::now();
  auto& mb = mixer("169.254.0.5", 34);
  std::atomic<bool> done{false};
  set(mb, b);
  std::thread repeats([&] {
    while (!done) {
      mb.send_levels();
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(5500ms);  // the second mixer's levels for more than its limit
  ma.move_fader(1, moved.faders[0]);
  const auto move = Clock::now();
  const bool move_told = qtn->wait_until(
      [&](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& g) { return g.arrived > move && reads(g, moved); });
      },
      3s);
  std::this_thread::sleep_for(1s);
  da.stop_keepalives();  // the first mixer leaves: the second takes over after its limit
  const auto left = Clock::now();
  const bool b_told = qtn->wait_until(
      [&](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& g) { return g.arrived > left && reads(g, b); });
      },
      10s);
  done = true;
  repeats.join();

  EXPECT_TRUE(move_told) << "the followed mixer's fader move never went out";
  EXPECT_TRUE(b_told) << "the second mixer never took over once the first had left";
  expect_every(
      controls(known, move), [&](const Datagram& g) { return reads(g, a); },
      "did not read the first mixer's levels while it was heard", known);
  expect_every(
      controls(move, left), [&](const Datagram& g) { return reads(g, a) || reads(g, moved); },
      "did not read the first mixer's levels after its move", move);
  expect_every(
      controls(left, left + 3800ms), [&](const Datagram& g) { return reads(g, moved); },
      "did not read the first mixer's levels within its silence limit", left);
}

INSTANTIATE_TEST_SUITE_P(Bridge, MixerE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

}  // namespace
