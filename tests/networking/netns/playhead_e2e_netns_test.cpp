// A Pro DJ Link player's playhead as the QTN reads it in its DeckPackets,
// end to end through tools/bridge-harness: hot cues and loop returns are told
// as their position packets arrive, and no position past a loop's end is
// told. The player sends its status every 200 ms and its position every
// 50 ms, as a real one does. The bridge runs as root and as an ordinary user
// (no capabilities), as the desktop program does.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bridge_netns_support.h"
#include "fake-qtn/fake_qtn.h"
#include "harness_process.h"
#include "support/netns.h"

namespace {

using namespace bridge_netns;
using fake_qtn::Datagram;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A directory any user may write, removed at the end of the process.
std::string scratch_dir() {
  static const std::string dir = [] {
    char made[] = "/tmp/vbplayhead-XXXXXX";
    if (!::mkdtemp(made) || ::chmod(made, 0777) != 0) throw std::runtime_error("no scratch directory");
    static const std::string remove_dir = made;
    std::atexit([] { test_support::run_command({"rm", "-rf", remove_dir}); });
    return std::string(made);
  }();
  return dir;
}

// Each position packet the player sent: when, and the position it carried.
struct Sent {
  Clock::time_point at;
  double ms;
};
struct SentLog {
  std::mutex mutex;
  std::vector<Sent> sent;
};

// The simulated player's playhead: it plays at its tempo from `from_ms` at
// `origin`, returning to a loop's start at its end.
struct SimPlayhead {
  Clock::time_point origin = Clock::now();
  double from_ms = 100000;
  std::optional<std::pair<double, double>> loop;
  std::shared_ptr<SentLog> log = std::make_shared<SentLog>();

  double at(Clock::time_point t) const {
    const double ms = from_ms + ms_between(origin, t);
    if (!loop || ms < loop->second) return ms;
    return loop->first + std::fmod(ms - loop->first, loop->second - loop->first);
  }
  // Moves the playhead to `ms` now (a hot cue), leaving any loop.
  void cue(double ms) {
    origin = Clock::now();
    from_ms = ms;
    loop.reset();
  }
  // A loop of `length` ms from where the playhead stands, on whole milliseconds.
  std::pair<double, double> set_loop(double length) {
    cue(std::round(at(Clock::now())));
    loop = std::pair(from_ms, from_ms + length);
    return *loop;
  }
};

std::vector<std::uint8_t> position_of(const SimPlayhead& p) {
  const auto now = Clock::now();
  const double ms = p.at(now);
  {
    std::lock_guard lock(p.log->mutex);
    p.log->sent.push_back({now, ms});
  }
  return sim::position_inverted(static_cast<std::uint32_t>(ms), 1200);
}

class PlayheadE2E : public BridgeNetns, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override {
    BridgeNetns::SetUp();
    if (IsSkipped()) return;
    qtn = fake_qtn::FakeQtn::start().value();
  }
  void TearDown() override {
    positions.reset();
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
  }

  bool as_user() const { return GetParam(); }

  void run() {
    std::vector<std::string> args = {"--interface",      kBridgeIp,
                                     "--qtn-ip",         "127.0.0.1",
                                     "--qtn-port",       std::to_string(qtn->port()),
                                     "--device-loss-ms", "1000",
                                     "--cache-dir",      scratch_dir() + "/cache"};
    std::vector<std::string> command;
    if (as_user()) {
      command = test_support::as_ordinary_user({HarnessProcess::program()});
    }
    harness_process = std::make_unique<HarnessProcess>(args, false, command);
    ASSERT_TRUE(harness_process->wait_err("Bridge started", 1, 5s));
  }

  // The DeckPackets of deck 1 among `all` that arrived from `from` on, playing.
  static std::vector<Datagram> playing_from(Clock::time_point from, const std::vector<Datagram>& all) {
    std::vector<Datagram> out;
    for (auto& g : all)
      if (g.type == 1 && g.arrived >= from && g.field("Deck")->as_uint() == 1u &&
          g.field("State")->as_uint() != 0u && g.field("State")->as_uint() != 5u)
        out.push_back(g);
    return out;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(log->mutex);
    return log->sent;
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<HarnessProcess> harness_process;
  std::unique_ptr<Pump<SimPlayhead>> positions;
  std::shared_ptr<SentLog> log;
};

double position_ms(const Datagram& g) { return g.field("Position")->as_double().value_or(NAN) * 1000.0; }

// How long after the first packet of a move (sent at `moved`, to
// `to_ms`) the QTN was first told the playhead where the player has it,
// within `near` ms; nothing when it never was.
std::optional<double> told_after(const std::vector<Datagram>& packets, Clock::time_point moved, double to_ms,
                                 double near) {
  for (const auto& g : packets) {
    if (g.arrived < moved) continue;
    if (g.arrived > moved + 1s) break;
    if (std::abs(position_ms(g) - (to_ms + ms_between(moved, g.arrived))) <= near)
      return ms_between(moved, g.arrived);
  }
  return std::nullopt;
}

// Moves of the playhead that took longer than `limit` to reach the QTN,
// described; empty when none did.
std::string late_moves(const std::vector<std::pair<Sent, std::optional<double>>>& moves, double limit) {
  std::string out;
  for (const auto& [m, after] : moves)
    if (!after || *after > limit)
      out += fmt::format(" to {:.0f} ms: {}", m.ms, after ? fmt::format("{:.0f} ms", *after) : "never");
  return out;
}

TEST_P(PlayheadE2E, HotCuesAndLoopReturnsAreToldAsTheirPositionsArriveAndNothingPastALoopsEnd) {
  run();
  auto& p = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 3;
  s.bpm_x100 = 12000;
  s.track_id = 5;
  s.track_source_player = 1;
  s.track_slot = 3;
  s.beat_number = 17;
  s.beat_in_bar = 1;
  auto& status = pump(p, s, 200ms);
  SimPlayhead head;  // 100 s into the track, beyond what its beat number says
  log = head.log;
  positions = std::make_unique<Pump<SimPlayhead>>(p, kBridgeIp, 50001, head, position_of, 50ms);
  const auto started = Clock::now();
  // (The wait holds the fake's lock: it reads only what it is given.)
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return playing_from(started, all).size() >= 100; }, 10s))
      << "a player whose positions stand far from its beat number is told";

  // Hot cues, back and ahead, 600 ms apart.
  std::vector<std::pair<Sent, std::optional<double>>> cues;
  std::vector<std::pair<Clock::time_point, double>> cued_at;
  for (int i = 0; i < 10; ++i) {
    const double to = i % 2 ? 30000.0 + 1000 * i : 200000.0 + 1000 * i;
    cued_at.push_back({Clock::now(), to});
    positions->update([&](SimPlayhead& h) { h.cue(to); });
    std::this_thread::sleep_for(600ms);
  }
  // Loops: a return to the start of each.
  const struct {
    const char* what;
    double length;
    std::chrono::milliseconds played;
  } loops[] = {{"1 beat", 500, 5s}, {"4 beats", 2000, 6s}, {"1/8 beat", 63, 3s}};
  struct Played {
    const char* what;
    double length;
    std::pair<double, double> bounds;
    Clock::time_point from, to;
  };
  std::vector<Played> played;
  for (const auto& l : loops) {
    std::pair<double, double> bounds;
    positions->update([&](SimPlayhead& h) { bounds = h.set_loop(l.length); });
    status.update([&](sim::StatusFields& f) {
      f.play_state = 4;
      f.loop_start_ms = static_cast<std::uint32_t>(bounds.first);
      f.loop_end_ms = static_cast<std::uint32_t>(bounds.second);
    });
    const auto from = Clock::now();
    std::this_thread::sleep_for(l.played);
    played.push_back({l.what, l.length, bounds, from, Clock::now()});
    status.update([](sim::StatusFields& f) { f.play_state = 3; });
    positions->update([](SimPlayhead& h) { h.cue(h.at(Clock::now())); });
    std::this_thread::sleep_for(400ms);
  }
  positions.reset();
  std::this_thread::sleep_for(100ms);
  const auto all = playing_from(started, qtn->datagrams());
  const auto log_sent = sent();

  // Each cue: its first packet, and when the QTN was told it.
  for (const auto& [at, to] : cued_at) {
    const auto first = std::find_if(log_sent.begin(), log_sent.end(),
                                    [&](const Sent& x) { return x.at > at && std::abs(x.ms - to) < 100; });
    ASSERT_NE(first, log_sent.end());
    cues.push_back({*first, told_after(all, first->at, first->ms, 30)});
  }
  const double limit = std::chrono::duration<double, std::milli>(test_support::patient(60ms)).count();
  EXPECT_EQ(late_moves(cues, limit), "") << "hot cues told later than " << limit << " ms";

  const auto loop_events = qtn->of_type(4);
  for (const auto& l : played) {
    // The bridge knows the loop from its status, within a status interval.
    const auto entered = std::find_if(loop_events.begin(), loop_events.end(), [&](const Datagram& g) {
      return g.arrived >= l.from && g.field("Event")->as_text() == "loop_enter";
    });
    ASSERT_NE(entered, loop_events.end()) << l.what;
    std::size_t past = 0, in_loop = 0;
    double furthest = 0;
    for (const auto& g : all) {
      if (g.arrived < entered->arrived + 60ms || g.arrived > l.to) continue;
      ++in_loop;
      if (position_ms(g) > l.bounds.second + 0.5) {
        ++past;
        furthest = std::max(furthest, position_ms(g) - l.bounds.second);
      }
    }
    EXPECT_GT(in_loop, 100u) << l.what;
    EXPECT_EQ(past, 0u) << l.what << ": of " << in_loop
                        << " DeckPackets in the loop, told past its end by up to " << furthest << " ms";
    if (l.length < 400) continue;  // too short to tell a return from a stand at the end
    std::vector<std::pair<Sent, std::optional<double>>> returns;
    for (std::size_t i = 1; i < log_sent.size(); ++i) {
      const auto& x = log_sent[i];
      if (x.at < entered->arrived || x.at > l.to - 100ms || x.ms >= log_sent[i - 1].ms) continue;
      returns.push_back({x, told_after(all, x.at, x.ms, 30)});
    }
    EXPECT_GE(returns.size(), 2u) << l.what;
    EXPECT_EQ(late_moves(returns, limit), "")
        << l.what << ": loop returns told later than " << limit << " ms";
  }
}

// A player as the players' simulator sends it with --status: a status
// report every 200 ms whose beat number goes up by one each time, and its
// playhead beside each (200 ms a beat). Its positions stand far from where
// that beat number puts it: 100 s in, or a second stream of them at 100 s,
// every 50 ms, beside its own. Every cycle of the push loop tells the deck,
// at a position it gave: none is held back for standing far from another.
TEST_P(PlayheadE2E, APlayerWhosePositionsStandFarFromItsBeatNumberIsToldAtThem) {
  run();
  const struct {
    const char* what;
    std::uint32_t from_ms;
    bool at_100s_beside;
  } rows[] = {{"its positions from 100 s", 100000, false}, {"positions at 100 s beside its own", 0, true}};
  std::uint8_t number = 0;
  std::vector<std::shared_ptr<void>> pumps;
  for (const auto& r : rows) {
    ++number;
    auto& p = device(fmt::format("169.254.0.{}", number + 1), "CDJ-2000NXS2", number);
    const auto beat = std::make_shared<std::atomic<std::uint32_t>>(0);
    sim::StatusFields s;
    s.number = number;
    s.play_state = 3;
    s.bpm_x100 = 12000;
    s.track_id = number;
    s.track_source_player = number;
    s.track_slot = 3;
    s.track_type = 1;
    pumps.push_back(std::make_shared<Pump<sim::StatusFields>>(
        p, kBridgeIp, 50002, s,
        [beat](const sim::StatusFields& f) {
          sim::StatusFields g = f;
          g.beat_number = ++*beat;
          g.beat_in_bar = static_cast<std::uint8_t>((g.beat_number - 1) % 4 + 1);
          return sim::status_packet(g);
        },
        200ms));
    const auto from = r.from_ms;
    pumps.push_back(std::make_shared<Pump<int>>(
        p, kBridgeIp, 50001, 0,
        [beat, from](const int&) { return sim::position_inverted(from + *beat * 200, 1200); }, 200ms));
    if (r.at_100s_beside)
      pumps.push_back(std::make_shared<Pump<int>>(
          p, kBridgeIp, 50001, 0, [](const int&) { return sim::position_inverted(100000, 1200); }, 50ms));
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(5s);
  pumps.clear();
  number = 0;
  for (const auto& r : rows) {
    ++number;
    std::size_t told = 0, at_zero = 0;
    for (const auto& g : qtn->datagrams()) {
      if (g.type != 1 || g.arrived < started + 1s || g.arrived > started + 5s ||
          g.field("Deck")->as_uint() != number || g.field("State")->as_uint() == 0u ||
          g.field("State")->as_uint() == 5u)
        continue;
      ++told;
      if (position_ms(g) == 0) ++at_zero;
    }
    EXPECT_GT(told, 300u) << r.what << ": playing DeckPackets in 4 s";
    EXPECT_EQ(at_zero, 0u) << r.what << ": of " << told << " DeckPackets, told without a position source";
  }
}

// A player switched off mid-loop: the QTN is told the loop ended, once the
// bridge no longer hears the player.
TEST_P(PlayheadE2E, APlayerSwitchedOffMidLoopGetsItsLoopExit) {
  run();
  auto& p = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::StatusFields s;
  s.number = 1;
  s.play_state = 4;
  s.bpm_x100 = 12000;
  s.loop_start_ms = 30000;
  s.loop_end_ms = 32000;
  auto& status = pump(p, s, 200ms);
  auto& position = position_pump(p, 30500);
  ASSERT_TRUE(qtn->wait_for(4, 1, 10s)) << "loop_enter";
  status.pause(true);
  position.pause(true);
  p.stop_keepalives();
  ASSERT_TRUE(qtn->wait_for(4, 2, 15s)) << "no loop_exit for a player switched off mid-loop";
  const auto events = qtn->of_type(4);
  EXPECT_EQ(events[0].field("Event")->as_text(), "loop_enter");
  EXPECT_EQ(events[1].field("Event")->as_text(), "loop_exit");
}

INSTANTIATE_TEST_SUITE_P(Bridge, PlayheadE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsAnOrdinaryUser" : "AsRoot"; });

}  // namespace
