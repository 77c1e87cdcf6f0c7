// The adapter watchdog and the resume watcher with a scripted probe.

#include "networking/watchdog.h"

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace {

using namespace networking;
using namespace bridge_support;

// Answers probes from a script; the last answer repeats.
struct Script {
  // answers must hold at least one entry, because next() indexes up to size() - 1.
  explicit Script(std::vector<bool> answers) : answers(std::move(answers)) {}
  bool next() {
    // The watching task calls next() on the runtime while the test thread polls probes(), so both
    // take the lock.
    std::lock_guard lock(mutex);
    // With {false, true} the first probe gets false and the second and all later ones true.
    const bool a = answers[std::min(used, answers.size() - 1)];
    ++used;
    return a;
  }
  std::size_t probes() {
    std::lock_guard lock(mutex);
    return used;
  }
  std::mutex mutex;
  std::vector<bool> answers;
  // Counts every probe, also those past the end of the script, so tests can wait for more probes
  // than there are answers.
  std::size_t used = 0;
};

struct Watch : ::testing::Test {
  WatchdogOptions options(std::shared_ptr<Script> s) {
    // The lambda holds its own reference to the script, so the script lives as long as the options
    // or a copy of them.
    return {1ms, [s](const std::string&) { return s->next(); }};
  }
  rt::Runtime runtime{1};
  test_support::LogCapture logs;
};

TEST_F(Watch, FiveFailedProbesInARowPauseTheBridgeOnce) {
  // Four misses, a good probe, then five misses. The good one resets the count, so the pause comes
  // at probe 10; without the reset it would come at the sixth probe.
  auto script = std::make_shared<Script>(
      std::vector<bool>{false, false, false, false, true, false, false, false, false, false});
  auto [gui_tx, gui_rx] = rt::make_channel<GuiCommand>();
  auto [cmd_tx, cmd_rx] = rt::make_channel<NetworkCommand>();
  auto task = rt::spawn(runtime.executor(), "interface_watchdog",
                        interface_watchdog("169.254.0.1", "pioneer", gui_tx, cmd_tx, options(script)));
  ASSERT_TRUE(task.wait_for(test_support::patient(2s))) << "the watchdog ends after its pause";
  EXPECT_EQ(script->probes(), 10u) << "a good probe starts the count again";
  EXPECT_EQ(std::get<InterfaceLost>(*gui_rx.try_receive()), (InterfaceLost{"169.254.0.1", "pioneer"}));
  // The task has ended, so nothing more can be sent and an empty channel proves there was one
  // message.
  EXPECT_FALSE(gui_rx.try_receive());
  EXPECT_EQ(std::get<PauseBridge>(*cmd_rx.try_receive()), (PauseBridge{"169.254.0.1", "pioneer"}));
  EXPECT_FALSE(cmd_rx.try_receive());
  // Both runs of misses pass 4/5, but only the second reaches 5/5.
  EXPECT_EQ(logs.count("[NET] bound interface 169.254.0.1 not found (4/5)"), 2u);
  EXPECT_EQ(logs.count("[NET] bound interface 169.254.0.1 not found (5/5)"), 1u);
  EXPECT_EQ(logs.count("[NET] network adapter 169.254.0.1 disconnected — pausing bridge until it returns"),
            1u);
}

TEST_F(Watch, ResumeNeedsTwoGoodProbesInARow) {
  // The miss at probe 2 cancels the first good one, so the pair is probes 3 and 4. Counting good
  // probes without the reset would resume at probe 3.
  auto script = std::make_shared<Script>(std::vector<bool>{true, false, true, true});
  auto [gui_tx, gui_rx] = rt::make_channel<GuiCommand>();
  auto [cmd_tx, cmd_rx] = rt::make_channel<NetworkCommand>();
  auto task = rt::spawn(runtime.executor(), "resume_when_adapter_returns",
                        resume_when_adapter_returns("10.0.0.7", "denon", gui_tx, cmd_tx, options(script)));
  ASSERT_TRUE(task.wait_for(test_support::patient(2s)));
  EXPECT_EQ(script->probes(), 4u);
  EXPECT_EQ(std::get<InterfaceRestored>(*gui_rx.try_receive()), (InterfaceRestored{"10.0.0.7", "denon"}));
  EXPECT_EQ(std::get<StartBridge>(*cmd_rx.try_receive()), (StartBridge{"10.0.0.7", "denon"}));
  EXPECT_EQ(logs.count("[NET] network adapter 10.0.0.7 is back — restarting bridge"), 1u);
}

// The adapter back with its address on another interface (unplugged and
// plugged back before the pause): one line and a restart on the same address
// and mode, and no word to the window.
TEST_F(Watch, AnAddressOnANewInterfaceRestartsTheBridgeOnce) {
  const struct {
    const char* name;
    // The interface index the bridge was started on; 0 means not known, and then no index counts
    // as new.
    unsigned bound;
    std::vector<bool> up;
    // One answer per probe, with the last repeating. An index of 0 means that no interface has the
    // address, which is not a move either.
    std::vector<unsigned> index;
    std::size_t restart_at;  // probes until the restart; 0 = none
  } cases[] = {
      {"new index on a good probe", 3, {true}, {3, 3, 7}, 3},
      {"gone, then back on a new index", 3, {false, false, true}, {3, 9}, 3},
      {"same index after a miss", 3, {false, true}, {3}, 0},
      {"index not known at start", 0, {true}, {7}, 0},
      {"address on no interface", 3, {true}, {0}, 0},
  };
  for (const auto& c : cases) {
    auto up = std::make_shared<Script>(c.up);
    auto index = std::make_shared<std::vector<unsigned>>(c.index);
    auto [gui_tx, gui_rx] = rt::make_channel<GuiCommand>();
    auto [cmd_tx, cmd_rx] = rt::make_channel<NetworkCommand>();
    auto options = this->options(up);
    options.bound_index = c.bound;
    options.interface_index = [index, up](const std::string& ip) {
      EXPECT_EQ(ip, "169.254.0.1");
      // The probe has already been counted when the index is asked for, so probes() - 1 is its
      // place in the script. In "gone, then back on a new index" the third probe gives min(2, 1) =
      // 1, hence index 9.
      return (*index)[std::min(up->probes() - 1, index->size() - 1)];
    };
    auto task = rt::spawn(runtime.executor(), "interface_watchdog",
                          interface_watchdog("169.254.0.1", "pioneer", gui_tx, cmd_tx, options));
    // The two misses of the second case stay below the five that pause the bridge, so a restart is
    // the only command expected in any case.
    if (c.restart_at) {
      ASSERT_TRUE(task.wait_for(test_support::patient(2s))) << c.name;
      EXPECT_EQ(up->probes(), c.restart_at) << c.name;
      EXPECT_EQ(std::get<StartBridge>(*cmd_rx.try_receive()), (StartBridge{"169.254.0.1", "pioneer"}))
          << c.name;
    } else {
      // Twenty probes run well past the end of each script, so a restart that should not happen
      // has had its chance.
      ASSERT_TRUE(eventually([&] { return up->probes() >= 20; })) << c.name;
      EXPECT_FALSE(task.finished()) << c.name;
      // A watchdog with nothing to report never ends by itself; it has to be stopped before the
      // channels are checked and the next case starts.
      task.abort();
      EXPECT_TRUE(task.wait_for(test_support::patient(2s)));
    }
    EXPECT_FALSE(cmd_rx.try_receive()) << c.name;
    EXPECT_FALSE(gui_rx.try_receive()) << c.name;
  }
  // The log is shared by all cases, so the count of 1 also shows that the case with an unknown
  // starting index, which sees index 7 too, wrote no such line.
  EXPECT_EQ(
      logs.count("[NET] network adapter 169.254.0.1 is a new interface (index 7, was 3) — restarting bridge"),
      1u);
  EXPECT_EQ(
      logs.count("[NET] network adapter 169.254.0.1 is a new interface (index 9, was 3) — restarting bridge"),
      1u);
}

// The adapter the bridge was started on, with another address: the watchdog
// restarts on it at the first failed probe and pauses only when the adapter
// is gone; the resume watcher takes the adapter back with its new address.
// Every command carries the generation it was decided in.
TEST_F(Watch, TheAdapterIsFollowedToItsNewAddress) {
  using Commands = std::vector<NetworkCommand>;
  using Gui = std::vector<GuiCommand>;
  const platform::Adapter en0{"en0", platform::HardwareAddress{2, 0, 0, 0, 0, 1}};
  const struct {
    const char* what;
    // Chooses the coroutine under test: true for the resume watcher, false for the watchdog.
    bool resume;
    // When empty, the address lookup must not be called at all. That is why "no adapter known"
    // ends in a pause although adapter_now holds a new address.
    std::optional<platform::Adapter> adapter;
    std::vector<bool> up;                    // probes of 169.254.77.1
    std::optional<std::string> adapter_now;  // the adapter's address meanwhile
    // Expected messages in order. When the adapter returns with another address, the change is
    // told first and InterfaceRestored still names the old address, while StartBridge carries the
    // new one.
    Gui gui;
    Commands commands;
    bool first_appearance = false;  // a start waiting for its address: one good probe
  } cases[] = {
      {"renewed", false, en0, {false}, "169.254.77.2",
       Gui{InterfaceAddressChanged{"169.254.77.1", "169.254.77.2", "pioneer"}},
       Commands{StartBridge{"169.254.77.2", "pioneer", 7}}},
      {"the adapter gone", false, en0, {false}, std::nullopt, Gui{InterfaceLost{"169.254.77.1", "pioneer"}},
       Commands{PauseBridge{"169.254.77.1", "pioneer", 7}}},
      {"no adapter known", false, std::nullopt, {false}, "169.254.77.2",
       Gui{InterfaceLost{"169.254.77.1", "pioneer"}}, Commands{PauseBridge{"169.254.77.1", "pioneer", 7}}},
      {"back with another address", true, en0, {false}, "169.254.77.2",
       Gui{InterfaceAddressChanged{"169.254.77.1", "169.254.77.2", "pioneer"},
           InterfaceRestored{"169.254.77.1", "pioneer"}},
       Commands{StartBridge{"169.254.77.2", "pioneer", 7}}},
      {"back with its address", true, en0, {true}, "169.254.77.2",
       Gui{InterfaceRestored{"169.254.77.1", "pioneer"}}, Commands{StartBridge{"169.254.77.1", "pioneer", 7}}},
      {"a start's address appears", true, std::nullopt, {false, true, false}, std::nullopt,
       Gui{InterfaceRestored{"169.254.77.1", "pioneer"}}, Commands{StartBridge{"169.254.77.1", "pioneer", 7}},
       true},
  };
  // In "a start's address appears" the script is {false, true, false}: one good probe, then misses
  // for ever. The two good probes in a row that a resume normally needs would never come, so the
  // task ends only because first_appearance accepts one.
  for (const auto& c : cases) {
    auto up = std::make_shared<Script>(c.up);
    auto [gui_tx, gui_rx] = rt::make_channel<GuiCommand>();
    auto [cmd_tx, cmd_rx] = rt::make_channel<NetworkCommand>();
    auto options = this->options(up);
    options.adapter = c.adapter;
    // Any value other than the default would do; the expected commands hold the same 7, so a
    // command that lost its generation compares unequal.
    options.generation = 7;
    options.first_appearance = c.first_appearance;
    // Capturing c by reference is sound because the task is waited for before the loop moves on.
    options.adapter_address = [&c](const platform::Adapter& a, const std::string& previous) {
      EXPECT_EQ(a, *c.adapter);
      EXPECT_EQ(previous, "169.254.77.1");
      return c.adapter_now;
    };
    auto task = rt::spawn(runtime.executor(), "watch",
                          c.resume ? resume_when_adapter_returns("169.254.77.1", "pioneer", gui_tx, cmd_tx, options)
                                   : interface_watchdog("169.254.77.1", "pioneer", gui_tx, cmd_tx, options));
    ASSERT_TRUE(task.wait_for(test_support::patient(2s))) << c.what;
    // Emptying both channels after the task has ended lets one comparison catch missing, extra and
    // misordered messages.
    Gui gui;
    while (auto g = gui_rx.try_receive()) gui.push_back(std::move(*g));
    Commands commands;
    while (auto m = cmd_rx.try_receive()) commands.push_back(std::move(*m));
    EXPECT_EQ(gui, c.gui) << c.what;
    EXPECT_EQ(commands, c.commands) << c.what;
  }
  EXPECT_EQ(logs.count("[NET] network adapter en0 now has the address 169.254.77.2 instead of 169.254.77.1 — "
                       "restarting bridge on it"),
            1u);
  EXPECT_EQ(logs.count("[NET] network adapter en0 is back with the address 169.254.77.2 instead of "
                       "169.254.77.1 — restarting bridge on it"),
            1u);
  EXPECT_EQ(logs.count("[NET] network adapter 169.254.77.1 is present — starting bridge"), 1u);
}

TEST_F(Watch, AGoodAdapterKeepsTheWatchdogQuietAndSendFailuresDoNotMatter) {
  auto script = std::make_shared<Script>(std::vector<bool>{true});
  rt::Sender<GuiCommand> gui_tx;  // no receiving end
  rt::Sender<NetworkCommand> cmd_tx;
  auto task = rt::spawn(runtime.executor(), "interface_watchdog",
                        interface_watchdog("127.0.0.1", "pioneer", gui_tx, cmd_tx, options(script)));
  // The script's single true repeats, so every one of these probes is good and the miss count
  // never leaves zero.
  ASSERT_TRUE(eventually([&] { return script->probes() >= 20; }));
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_TRUE(task.wait_for(test_support::patient(2s)));
  // Not even the good probes may write a line, since the watchdog runs for as long as the bridge
  // does.
  EXPECT_EQ(logs.count_containing("[NET]"), 0u);
}

}  // namespace
