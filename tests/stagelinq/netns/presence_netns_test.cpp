// Players that vanish, come back elsewhere or lose one service, against the
// observer's own clients in a peer namespace: a player gone without a word
// (cable pulled, process frozen, no longer answering) is reported gone and
// its decks leave the model while another player plays on; one that comes
// back on a new address with its token is connected there; a BeatInfo
// connection that is reset is opened again and the positions move on.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "observer_fixture.h"
#include "prolink/deck_verdict.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq-sim/sl_reboot.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stagelinq_netns::ObserverNetns;

const prolink::DeckState* deck(const prolink::ObserverState& st, std::uint8_t n) {
  const auto it = st.decks.find(n);
  return it == st.decks.end() ? nullptr : &it->second;
}

// The command-line simulator as a process of its own in the peer namespace,
// so that it can be stopped with SIGSTOP: its kernel then still acknowledges
// every byte, while the player itself says nothing more.
class SimProcess {
 public:
  SimProcess(const std::string& netns, std::vector<std::string> args) {
    const char* dir = std::getenv("VELMARIDON_BUILD_DIR");
    std::vector<std::string> argv = {
        "ip", "netns", "exec", netns,
        std::string(dir ? dir : ".") + "/tools/stagelinq-sim/velmaridon-stagelinq-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", nullptr, nullptr, p.data(), environ) != 0) pid_ = -1;
  }
  ~SimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  void freeze() const { ::kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
};

class PresenceNetns : public ObserverNetns {
 protected:
  void start_real() { start(real_clients(), true); }
  slsim::PlayingPlayer& playing(const std::string& ip, std::uint8_t player,
                                slsim::BeatInfoOptions beats = {}) {
    players.push_back(std::make_unique<slsim::PlayingPlayer>(slsim::playing_player(ip, player, {}, beats)));
    device(players.back()->profile).start_announcing(100ms);
    return *players.back();
  }
  // Both decks of `player` are held by `ip` and playing.
  static std::function<bool(const prolink::ObserverState&)> held(std::uint8_t player, std::string ip) {
    return [=](const prolink::ObserverState& st) {
      const auto* a = deck(st, static_cast<std::uint8_t>(2 * player - 1));
      const auto* b = deck(st, static_cast<std::uint8_t>(2 * player));
      return a && b && a->ip == ip && b->ip == ip && a->playing && b->playing;
    };
  }
  // The deck's beat moves on from where it is now.
  bool advances(std::uint8_t n) {
    std::uint32_t beat = 0;
    {
      // The deck is read under the lock: the state moves on meanwhile.
      const auto st = observer->state()->read();
      const auto* d = deck(*st, n);
      if (!d) return false;
      beat = d->beat_number;
    }
    return wait_state([&](const prolink::ObserverState& st) {
      const auto* now = deck(st, n);
      return now && now->beat_number > beat + 1;
    });
  }
  bool has_event(const std::string& e) {
    std::lock_guard lock(rec.mutex);
    return std::find(rec.device_events.begin(), rec.device_events.end(), e) != rec.device_events.end();
  }
  bool wait_event(const std::string& e, std::chrono::milliseconds limit) {
    std::unique_lock lock(rec.mutex);
    return rec.cv.wait_for(lock, test_support::patient(limit), [&] {
      return std::find(rec.device_events.begin(), rec.device_events.end(), e) != rec.device_events.end();
    });
  }

  std::vector<std::unique_ptr<slsim::PlayingPlayer>> players;
};

enum class Gone { CablePulled, ProcessFrozen, StopsAnswering };

class GonePlayers : public PresenceNetns, public ::testing::WithParamInterface<Gone> {};

// The periods that decide how soon are the product's own (a device neither
// announced nor streaming for 5 s is gone; unacknowledged bytes are given up
// after 10 s).
TEST_P(GonePlayers, AreReportedGoneWhileAnotherPlaysOn) {
  start_real();
  const std::string ip = "169.254.0.3";  // a secondary address: it can go alone
  std::unique_ptr<SimProcess> process;
  if (GetParam() == Gone::ProcessFrozen) {
    process =
        std::make_unique<SimProcess>(peer->name(), std::vector<std::string>{"--address", ip, "--play", "1"});
    ASSERT_TRUE(process->started());
  } else {
    playing(ip, 1);
  }
  playing("169.254.0.4", 2);
  ASSERT_TRUE(wait_state(held(1, ip), 15s));
  ASSERT_TRUE(wait_state(held(2, "169.254.0.4"), 15s));

  const auto cut = Clock::now();
  switch (GetParam()) {
    case Gone::CablePulled:
      ASSERT_EQ(test_support::run_command(
                    {"ip", "-n", peer->name(), "addr", "del", ip + "/16", "dev", peer->peer_if()}),
                0);
      break;
    case Gone::ProcessFrozen:
      process->freeze();
      break;
    case Gone::StopsAnswering:
      devices.front()->vanish();
      break;
  }
  ASSERT_TRUE(wait_event("-" + ip + " 1", 30s));
  ASSERT_TRUE(wait_event("-" + ip + " 2", 5s));
  std::printf("[ figure ] %s reported gone after %lld ms\n", ip.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count()));
  {
    auto st = observer->state()->read();
    EXPECT_FALSE(st->decks.contains(1));
    EXPECT_FALSE(st->decks.contains(2));
    EXPECT_FALSE(st->player_by_ip.contains(ip));
  }
  // One line says why: the announcements stopped, or the bytes sent were
  // never acknowledged (only a pulled cable can do that).
  const auto silent = rec.count_starting(rec.lines, "StageLinQ device at " + ip + ":");
  const auto lost = rec.count_starting(rec.lines, "StageLinQ directory connection lost: ");
  EXPECT_EQ(silent + lost, 1u);
  if (GetParam() != Gone::CablePulled) {
    EXPECT_EQ(silent, 1u);
  }

  // The other player is connected and moving all along.
  EXPECT_TRUE(held(2, "169.254.0.4")(*observer->state()->read()));
  EXPECT_TRUE(advances(3));
  EXPECT_FALSE(has_event("-169.254.0.4 3"));
}

INSTANTIATE_TEST_SUITE_P(Ways, GonePlayers,
                         ::testing::Values(Gone::CablePulled, Gone::ProcessFrozen, Gone::StopsAnswering),
                         [](const auto& info) {
                           switch (info.param) {
                             case Gone::CablePulled:
                               return std::string("CablePulled");
                             case Gone::ProcessFrozen:
                               return std::string("ProcessFrozen");
                             default:
                               return std::string("StopsAnswering");
                           }
                         });

TEST_F(PresenceNetns, APlayerBackOnANewAddressWithItsTokenIsConnectedThere) {
  start_real();
  slsim::RebootingPlayer player(sockets, slsim::playing_player("169.254.0.3", 1), 100ms);
  player.start();
  const auto old_port = player.device().directory_port();
  ASSERT_TRUE(wait_state(held(1, "169.254.0.3"), 15s));

  const auto reboot = Clock::now();
  player.reboot_to("169.254.0.5");
  ASSERT_TRUE(wait_state(held(1, "169.254.0.5"), 30s));
  std::printf("[ figure ] connected at the new address after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reboot).count()));
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ device at 169.254.0.3:" + std::to_string(old_port) +
                                              " now announces itself from 169.254.0.5, closing the old "
                                              "connection"),
            1u);
  EXPECT_TRUE(advances(1));
  EXPECT_EQ(observer->state()->read()->player_by_ip,
            (std::map<std::string, std::uint8_t, std::less<>>{{"169.254.0.5", 1}}));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.device_events,
            (std::vector<std::string>{"+169.254.0.3 1", "+169.254.0.3 2", "-169.254.0.3 1", "-169.254.0.3 2",
                                      "+169.254.0.5 1", "+169.254.0.5 2"}));
}

TEST_F(PresenceNetns, AResetBeatInfoIsOpenedAgainAndThePositionsMoveOn) {
  start_real();
  auto& first = playing("169.254.0.3", 1);
  playing("169.254.0.4", 2);
  ASSERT_TRUE(wait_state(held(1, "169.254.0.3"), 15s));
  ASSERT_TRUE(wait_state(held(2, "169.254.0.4"), 15s));
  ASSERT_TRUE(first.beats->wait_until([](const auto& c) { return c.size() == 1 && c[0].frames_sent > 5; }));

  devices.front()->reset_service("BeatInfo");
  ASSERT_TRUE(rec.wait_line("StageLinQ BeatInfo read error: ", 1, 10s));
  ASSERT_TRUE(rec.wait_line("StageLinQ BeatInfo ended, starting it again in ", 1, 10s));
  ASSERT_TRUE(first.beats->wait_until([](const auto& c) { return c.size() == 2 && c[1].started; }, 10s))
      << "a second BeatInfo connection";
  for (std::uint8_t n : {1, 2}) EXPECT_TRUE(advances(n)) << "deck " << static_cast<int>(n);
  const auto position = deck(*observer->state()->read(), 1)->playhead.position_ms;
  EXPECT_TRUE(wait_state([&](const prolink::ObserverState& st) {
    const auto* d = deck(st, 1);
    return d && d->playhead.position_ms > position + 200;
  }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.disconnected.size(), 0u) << "the device stayed connected";
}

// The unit of a player's BeatInfo clock.
struct ClockUnit {
  const char* name;
  double ticks_per_second;
};
class ClockUnits : public PresenceNetns, public ::testing::WithParamInterface<ClockUnit> {};

// A 3 s break on the link of a playing player: what it streamed meanwhile
// waits in its retransmissions and comes in a burst. Dated by the player's
// clock, whatever its unit, it never moves the deck back; the deck is never
// taken for unheard (that would tell the QTN it stopped), and once its
// positions lapsed it is held back, not told at position 0; and from the
// first frame after the break the deck reads the player's own playhead.
TEST_P(ClockUnits, AfterAShortBreakAPlayingDeckReadsThePlayersOwnPlayhead) {
  start_real();
  auto& player = playing("169.254.0.3", 1, slsim::BeatInfoOptions::clock(GetParam().ticks_per_second));
  ASSERT_TRUE(wait_state(held(1, "169.254.0.3"), 15s));
  // Long enough for the bridge to have learnt the player's clock.
  ASSERT_TRUE(
      player.beats->wait_until([](const auto& c) { return !c.empty() && c[0].frames_sent > 300; }, 30s));
  const auto truth_ms = [&] { return player.beats->now()[0].samples / 44100.0 * 1000.0; };
  // The deck's playhead as the bridge reads it, between two readings of the player's.
  struct Sample {
    double low, position, high;
    std::optional<rt::Instant> measured;
    bool unheard = false;
    bool told = false;  // current: what is told of it now
  };
  const auto sample = [&] {
    Sample s{};
    s.low = truth_ms();
    {
      const auto st = observer->state()->read();
      const auto* d = deck(*st, 1);
      if (d) {
        const auto now = Clock::now();
        const auto told = prolink::tell(*d, st->devices, st->pause, now, prolink::kDeckLimits);
        s.position = told.position_ms;
        s.measured = d->playhead.at;
        s.unheard = told.verdict == prolink::DeckVerdict::Unheard;
        s.told = told.verdict == prolink::DeckVerdict::Current;
      }
    }
    s.high = truth_ms();
    return s;
  };

  // The deck's rate is learnt: a fact of the device.
  {
    const auto st = observer->state()->read();
    const auto* device = prolink::device_of(*st, st->decks.at(1));
    ASSERT_NE(device, nullptr);
    EXPECT_NEAR(device->clock_rate / GetParam().ticks_per_second, 1, 1e-3);
  }
  std::size_t unheard = 0;
  peer->set_local_link(false);
  const auto cut_off = Clock::now() + 3s;
  double last = sample().position;
  while (Clock::now() < cut_off) {
    const auto s = sample();
    if (s.unheard && ++unheard <= 3) ADD_FAILURE() << "unheard during the break";
    if (s.told) {
      EXPECT_GE(s.position, last - 30) << "during the break";
      last = std::max(last, s.position);
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto before = sample().measured;
  peer->set_local_link(true);

  // Up to two seconds after the first frame that the player sent during the break.
  std::optional<Clock::time_point> resumed;
  const auto give_up = Clock::now() + test_support::patient(15s);
  std::size_t off = 0;
  std::size_t back = 0;
  while (Clock::now() < give_up && (!resumed || Clock::now() < *resumed + 2s)) {
    const auto s = sample();
    if (s.unheard && ++unheard <= 3) ADD_FAILURE() << "unheard after the break";
    if (!resumed && s.measured && before && *s.measured > *before) resumed = Clock::now();
    if (s.told && s.position < last - 30 && ++back <= 5)
      ADD_FAILURE() << "the deck went back from " << last << " ms to " << s.position << " ms";
    if (s.told) last = std::max(last, s.position);
    if (s.told && resumed && (s.position < s.low - 300 || s.position > s.high + 300)) {
      if (++off <= 5)
        ADD_FAILURE() << "the deck reads " << s.position << " ms while the player is at " << s.low << " to "
                      << s.high << " ms";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(resumed) << "the player's frames came again";
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.disconnected.size(), 0u) << "the player stayed connected";
}

// A player whose first seconds of BeatInfo are read a second late, the lag
// then draining: the clock learnt from them never plays the deck ahead of the
// player (what a copy tells, while it is told, is at most about 50 ms beyond
// the player's playhead), whatever the clock's unit.
TEST_P(ClockUnits, AStreamWhoseFirstSecondsAreReadLateIsNotPlayedAhead) {
  start_real();
  auto options = slsim::BeatInfoOptions::clock(GetParam().ticks_per_second);
  options.lag = 1000ms;
  options.lag_for = 2500ms;
  auto& player = playing("169.254.0.3", 1, options);
  ASSERT_TRUE(wait_state(held(1, "169.254.0.3"), 15s));
  const auto truth_ms = [&] { return player.beats->now()[0].samples / 44100.0 * 1000.0; };
  const auto until = Clock::now() + 12s;
  double ahead = 0;
  std::size_t told = 0;
  while (Clock::now() < until) {
    double position = 0;
    bool current = false;
    {
      const auto st = observer->state()->read();
      const auto* d = deck(*st, 1);
      const auto now = Clock::now();
      if (d && d->playing &&
          prolink::tell(*d, st->devices, st->pause, now, prolink::kDeckLimits).verdict ==
              prolink::DeckVerdict::Current) {
        position = prolink::tell(*d, st->devices, st->pause, now, prolink::kDeckLimits).position_ms;
        current = position > 0;
      }
    }
    const double high = truth_ms();
    if (current) {
      ++told;
      ahead = std::max(ahead, position - high);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(told, 100u) << "the deck was told";
  // 50 ms the clock may give, and the readings' own jitter (a tick of a millisecond clock among it).
  EXPECT_LE(ahead, 65) << "the deck ran ahead of its player";
}

INSTANTIATE_TEST_SUITE_P(Units, ClockUnits,
                         ::testing::Values(ClockUnit{"Nanoseconds", 1e9}, ClockUnit{"Microseconds", 1e6},
                                           ClockUnit{"Milliseconds", 1e3},
                                           ClockUnit{"MicrosecondsDrifting", 1e6 * 1.0007}),
                         [](const auto& info) { return std::string(info.param.name); });

// A BeatInfo service that stops for 6 s while StateMap says the decks play,
// refused or silent on its open connection, and comes back: meanwhile the
// decks are neither unheard nor told at position 0 (their device gives
// positions, which may come back): they are held back; once the service
// answers again the bridge streams from it within its retry bound, and the
// positions move on.
class BeatInfoOutage : public PresenceNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(BeatInfoOutage, LeavesTheDecksPlaying) {
  const bool silent = GetParam();
  start_real();
  auto& player = playing("169.254.0.3", 1);
  ASSERT_TRUE(wait_state(held(1, "169.254.0.3"), 15s));
  ASSERT_TRUE(
      player.beats->wait_until([](const auto& c) { return !c.empty() && c[0].frames_sent > 50; }, 30s));
  auto& dev = *devices.front();
  if (silent) {
    player.beats->set_faults({.silent = true});
  } else {
    dev.refuse_service("BeatInfo", true);
    ASSERT_TRUE(rec.wait_line("StageLinQ BeatInfo read error: ", 1, 10s));
  }
  std::size_t unheard = 0;
  const auto verdicts = [&] {
    const auto st = observer->state()->read();
    for (std::uint8_t n : {1, 2}) {
      const auto* d = deck(*st, n);
      if (!d) continue;
      const auto told = prolink::tell(*d, st->devices, st->pause, Clock::now(), prolink::kDeckLimits);
      if (told.verdict == prolink::DeckVerdict::Unheard && ++unheard <= 3)
        ADD_FAILURE() << "deck " << int{n} << " unheard while StateMap says it plays";
      if (told.verdict == prolink::DeckVerdict::Current && told.playing && told.position_ms == 0 &&
          ++unheard <= 3)
        ADD_FAILURE() << "deck " << int{n} << " told playing at position 0 while its positions may come back";
    }
  };
  // Longer than a stream's silence may last.
  const auto away = Clock::now() + prolink::kDeckLimits.positions.silence + 2s;
  while (Clock::now() < away) {
    verdicts();
    std::this_thread::sleep_for(20ms);
  }
  {
    const auto st = observer->state()->read();
    const auto& d = st->decks.at(1);
    const auto now = Clock::now();
    EXPECT_FALSE(
        prolink::gives_positions_now(prolink::device_of(*st, d), st->pause, now, prolink::kDeckLimits));
    EXPECT_EQ(prolink::tell(d, st->devices, st->pause, now, prolink::kDeckLimits).verdict,
              prolink::DeckVerdict::NotYet)
        << "held back, not told as a deck without a position source";
  }
  EXPECT_TRUE(held(1, "169.254.0.3")(*observer->state()->read()));
  const auto before = player.beats->connections().size();
  const auto sent = before == 0 ? 0 : player.beats->connections().back().frames_sent;
  const auto back = Clock::now();
  if (silent) {
    player.beats->set_faults({});
    ASSERT_TRUE(player.beats->wait_until(
        [&](const auto& c) { return !c.empty() && c.back().frames_sent > sent + 5; }, 15s));
  } else {
    dev.refuse_service("BeatInfo", false);
    ASSERT_TRUE(player.beats->wait_until(
        [&](const auto& c) { return c.size() > before && c.back().started && c.back().frames_sent > 5; },
        15s));
  }
  std::printf("[ figure ] BeatInfo streams again %lld ms after its service answers\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
  for (std::uint8_t n : {1, 2}) EXPECT_TRUE(advances(n)) << "deck " << int{n};
  EXPECT_TRUE(wait_state([](const prolink::ObserverState& st) {
    const auto* d = deck(st, 1);
    return d && prolink::device_of(st, *d) && prolink::device_of(st, *d)->sends_positions;
  }));
  verdicts();
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.disconnected.size(), 0u) << "the device stayed connected";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BeatInfoOutage, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "SilentOnItsOpenConnection" : "Refused";
});

}  // namespace
