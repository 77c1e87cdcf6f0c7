// The link health loop over a fake interface list and an injected clock.

#include "networking/link_health.h"

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace {

using namespace networking;
using namespace bridge_support;

// The loop enumerates adapters while a test swaps the list, so both sides take the mutex. The two
// other overrides are stubs: index 0 and the error "none".
class FakeInterfaces : public platform::InterfaceSource {
 public:
  void set(std::vector<platform::InterfaceEntry> e) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(e);
  }
  // Hands out a copy made under the lock, so a later set can't change a list the loop is still
  // reading. An empty list comes back as a success with no entries, not as an error.
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::InterfaceEntry> entries_;
};

// Sets up and running together, so a test adapter differs from the next just by name, address and
// mask.
platform::InterfaceEntry adapter(std::string name, platform::Ipv4 ip, platform::Ipv4 mask) {
  platform::InterfaceEntry e;
  e.name = std::move(name);
  e.ipv4 = ip;
  e.netmask = mask;
  e.up = e.running = true;
  return e;
}

// Calls is_silent directly, without a loop or a clock: every instant is an offset from t0. Each
// row takes a fresh base deck, changes at most one thing about it and asks at t0 + after with a
// threshold of 10 s.
TEST(IsSilent, NeedsAPlayerNameAnAddressARegistrationAndTenQuietSeconds) {
  const rt::Instant t0 = rt::Instant{} + std::chrono::hours(1);
  struct Deck {
    prolink::DeckState d;
    prolink::DeviceRecord device;
    bool recorded = true;  // the deck points at a record of its device
  };
  // A deck that becomes silent at t0 + 10 s. announced_at lies at t0 + 30 s, beyond the latest
  // row's 21 s, so the device doesn't count as lost unless a row resets that field.
  const auto base = [&] {
    Deck d;
    d.d.name = "CDJ-2000NXS2";
    d.d.ip = "169.254.1.2";
    d.d.first_seen_at = t0;
    // Registered by its keepalive at t0, which it sends on.
    d.device.ip = d.d.ip;
    d.device.first_heard = t0;
    d.device.announced_at = t0 + 30s;
    return d;
  };
  struct Case {
    const char* what;
    std::function<void(Deck&)> change;
    std::chrono::milliseconds after;
    bool silent;
  };
  // The threshold is inclusive: 9900 ms is not silent, 10000 ms is. A later status restarts the
  // count: with status_at at t0 + 11 s, asking at 20.9 s finds 9.9 s of quiet and asking at 21 s
  // finds 10 s. The names show that CDJ and XDJ count as players, while DJM and the lower-case
  // spelling don't. In the last row 16 s have passed, yet the answer is false because the device
  // itself is no longer heard.
  const Case cases[] = {
      {"9.9 s", [](auto&) {}, 9900ms, false},
      {"10 s", [](auto&) {}, 10000ms, true},
      {"XDJ", [](auto& d) { d.d.name = "XDJ-1000"; }, 10s, true},
      {"mixer", [](auto& d) { d.d.name = "DJM-900NXS2"; }, 10s, false},
      {"lower case", [](auto& d) { d.d.name = "cdj-2000"; }, 10s, false},
      {"no address", [](auto& d) { d.d.ip.clear(); }, 10s, false},
      {"its device's record gone", [](auto& d) { d.recorded = false; }, 10s, false},
      {"status since registration, 9.9 s ago", [&](auto& d) { d.device.status_at = t0 + 11s; }, 20900ms,
       false},
      // Still registered (it announces itself) but its status stopped.
      {"status since registration, stopped 10 s ago", [&](auto& d) { d.device.status_at = t0 + 11s; }, 21s,
       true},
      // Heard by nothing for the device's loss: lost, which the loss scan tells.
      {"nothing heard for its loss", [](auto& d) { d.device.announced_at.reset(); }, 16s, false},
  };
  for (const auto& c : cases) {
    auto d = base();
    c.change(d);
    // A missing record is passed as a null pointer, which is_silent must accept and answer with
    // false.
    EXPECT_EQ(is_silent(d.d, d.recorded ? &d.device : nullptr, t0 + c.after, 10s), c.silent) << c.what;
  }
}

// Runs link_health_loop on a runtime while the test body plays the network: it writes decks into
// the shared state, moves the clock and swaps adapters, then reads what reached the GUI channel
// and the log.
class LinkHealth : public ::testing::Test {
 protected:
  LinkHealth() {
    auto [tx, rx] = rt::make_channel<GuiCommand>();
    gui_tx = tx;
    gui = std::make_unique<GuiLog>(std::move(rx));
    interfaces->set({adapter("veth0", {169, 254, 0, 1}, {255, 255, 0, 0})});
  }
  // Stops the loop and waits for it before the members are destroyed, since it works with the
  // state, clock and interfaces.
  ~LinkHealth() override {
    task.abort();
    task.wait_for(test_support::patient(2s));
  }
  // Silence is measured on the manual clock while the cycles run in real time, so a test can jump
  // straight to the 10 s boundary. A test that calls this twice must abort the old task and wait
  // for it first, or two loops would report into the same log.
  void start(std::string bound = "169.254.0.1") {
    task = rt::spawn(
        runtime.executor(), "link_health_loop",
        link_health_loop(state, std::move(bound), gui_tx, LinkHealthOptions{2ms, 10s, clock, interfaces}));
  }
  // Registers deck n as first seen now, with a device record but no status. announced_at is put an
  // hour ahead, so advancing the clock by some seconds makes the player silent rather than lost.
  // Called again for the same number, it moves that deck to a new address.
  void player(std::uint8_t n, std::string name, std::string ip) {
    auto s = state->write();
    auto& d = s->deck(n);
    d.name = std::move(name);
    d.ip = std::move(ip);
    d.first_seen_at = clock->now();
    prolink::note_device(*s, d, clock->now())->announced_at = clock->now() + 1h;
  }
  // Lets a few cycles pass.
  void cycles() { std::this_thread::sleep_for(30ms); }

  // Declared first and therefore destroyed last, after the task and the members the loop shares.
  rt::Runtime runtime{1};
  prolink::SharedObserverState state = prolink::make_shared_state();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeInterfaces> interfaces = std::make_shared<FakeInterfaces>();
  rt::Sender<GuiCommand> gui_tx;
  std::unique_ptr<GuiLog> gui;
  test_support::LogCapture logs;
  rt::Task task;
};

// Follows two silent players through a whole finding: marked, explained, explained differently,
// then cleared one at a time. The mixer at 33 has no status either, but must appear in no message.
TEST_F(LinkHealth, MarksSilentPlayersOnceAndExplainsEachFindingOnce) {
  player(2, "CDJ-2000NXS2", "169.254.1.2");
  player(3, "XDJ-1000", "169.254.1.3");
  player(33, "DJM-900NXS2", "169.254.1.33");
  start();
  clock->advance(9900ms);
  cycles();
  EXPECT_TRUE(gui->all().empty()) << "not silent before 10 s";

  clock->advance(100ms);
  // The warning follows the marks, so waiting for it means the marks have arrived too. The extra
  // cycles give a wrongly repeated message time to show up before the count.
  ASSERT_TRUE(gui->wait_count<Warning>(1));
  cycles();
  auto all = gui->all();
  ASSERT_EQ(all.size(), 3u) << "no repeats for unchanged findings";
  // One mark per player in deck order, then a single warning that names both, since they share one
  // finding.
  EXPECT_EQ(std::get<PlayerSilent>(all[0]), (PlayerSilent{2, true}));
  EXPECT_EQ(std::get<PlayerSilent>(all[1]), (PlayerSilent{3, true}));
  EXPECT_EQ(
      std::get<Warning>(all[2]).text,
      "Players visible but not sending status.\nCDJ-2000NXS2 at 169.254.1.2, XDJ-1000 at 169.254.1.3 are on "
      "the same network as the Ridiziv (169.254.0.1) but have not sent any status, so there is no timecode "
      "or metadata.\nCheck that a firewall isn't blocking UDP 50000-50002, that no other Quillmarden / Pro "
      "DJ Link software is running, and the Link ID setting.");
  // The exact count shows that the log, too, gets one line for this finding although several
  // cycles have seen it.
  EXPECT_EQ(
      logs.count("[NET] player 2 (CDJ-2000NXS2 at 169.254.1.2) visible but silent: SilentOnSubnet { bound: "
                 "Adapter { name: \"veth0\", ip: 169.254.0.1, mask: 255.255.0.0 } }"),
      1u);

  // Another adapter on the same range changes both findings: a new warning, no new mark.
  interfaces->set({adapter("veth0", {169, 254, 0, 1}, {255, 255, 0, 0}),
                   adapter("wlan0", {169, 254, 9, 9}, {255, 255, 0, 0})});
  // The first explanation no longer holds: it is withdrawn.
  ASSERT_TRUE(gui->wait_count<Warning>(3));
  cycles();
  all = gui->all();
  // The three earlier messages plus the new warning and the withdrawal of the old one. No
  // PlayerSilent is added, because both players were marked already.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(
      std::get<Warning>(all[3]).text.starts_with("More than one network adapter is on 169.254.0.0/16.\n"
                                                 "CDJ-2000NXS2 at 169.254.1.2, XDJ-1000 at 169.254.1.3 are"));
  // The condition identifies a warning. Ending it means sending an empty text with the same
  // condition, and the replacement in all[3] goes out before the withdrawal in all[4].
  const std::string first_condition = std::get<Warning>(all[2]).condition;
  EXPECT_FALSE(first_condition.empty());
  EXPECT_NE(std::get<Warning>(all[3]).condition, first_condition);
  EXPECT_EQ(std::get<Warning>(all[4]), (Warning{"", first_condition}));

  // Player 3 starts sending status.
  {
    // Both the deck's status and its device's status_at are set, as is_silent reads the latter.
    // The block gives up write access before the test waits for the loop.
    auto s = state->write();
    s->deck(3).status.heard(clock->now());
    prolink::device_of(*s, s->deck(3))->status_at = clock->now();
  }
  // The third PlayerSilent is the first with false: two marks came before it.
  ASSERT_TRUE(gui->wait_count<PlayerSilent>(3));
  EXPECT_EQ(gui->of<PlayerSilent>().back(), (PlayerSilent{3, false}));
  EXPECT_EQ(logs.count("[NET] player 3 is now sending status"), 1u);
  cycles();
  // Still the first warning, the second and the withdrawal of the first. A finding stays while at
  // least one player holds it.
  EXPECT_EQ(gui->of<Warning>().size(), 3u) << "player 2 still holds the second explanation";
  // The last silent player sends: the explanation goes.
  {
    auto s = state->write();
    s->deck(2).status.heard(clock->now());
    prolink::device_of(*s, s->deck(2))->status_at = clock->now();
  }
  ASSERT_TRUE(gui->wait_count<Warning>(4));
  EXPECT_EQ(gui->of<Warning>().back(), (Warning{"", std::get<Warning>(all[3]).condition}));
}

// At 11 s this player would pass the name and time checks, so the empty log shows that the
// unparsable address alone keeps it out, even from the silent marks.
TEST_F(LinkHealth, APlayerWithAnUnparsableAddressIsSkippedAndABadBoundAddressEndsTheLoop) {
  player(4, "CDJ-3000", "not-an-ip");
  start();
  clock->advance(11s);
  cycles();
  EXPECT_TRUE(gui->all().empty());
  task.abort();
  task.wait_for(test_support::patient(2s));

  // "0.0.0" has three parts instead of four. Nobody aborts this task, so wait_for returning true
  // means the loop returned by itself.
  start("0.0.0");
  EXPECT_TRUE(task.wait_for(test_support::patient(2s))) << "ends at once, silently";
}

// Status reaches the bridge on every address, so a player on another
// adapter's range looks alive while keepalives and track queries go out the
// wrong one. The bridge says so once, naming the adapter that reaches it.
TEST_F(LinkHealth, PlayersSendingStatusFromOutsideTheBoundRangeAreReportedOnce) {
  interfaces->set({adapter("eth0", {10, 50, 1, 1}, {255, 255, 0, 0}),
                   adapter("eth1", {169, 254, 0, 1}, {255, 255, 0, 0}),
                   adapter("lo", {127, 0, 0, 1}, {255, 0, 0, 0})});
  // Writes the deck first and its status second, so a running loop may see it in between. The
  // clock stands still in this test, so such a deck has been quiet for 0 s and isn't marked
  // silent.
  const auto sending = [&](std::uint8_t n, std::string name, std::string ip) {
    player(n, std::move(name), std::move(ip));
    auto s = state->write();
    s->deck(n).status.heard(clock->now());
    prolink::device_of(*s, s->deck(n))->status_at = clock->now();
  };
  struct Case {
    const char* bound;
    const char* ip;
    std::string text;  // empty: nothing said
  };
  const Case cases[] = {
      {"10.50.1.1", "169.254.1.2",
       "Wrong network adapter: CDJ-3000 at 169.254.1.2 is sending status from 169.254.0.0/16 (eth1, "
       "169.254.0.1), but the Ridiziv is bound to eth0 (10.50.1.1), so no titles or waveforms reach it. "
       "Select 169.254.0.1 and restart the Ridiziv."},
      {"127.0.0.1", "169.254.1.2",
       "Wrong network adapter: CDJ-3000 at 169.254.1.2 is sending status from 169.254.0.0/16 (eth1, "
       "169.254.0.1), but the Ridiziv is bound to loopback (127.0.0.1), so no titles or waveforms reach it. "
       "Select 169.254.0.1 and restart the Ridiziv."},
      {"10.50.1.1", "192.168.7.7",
       "Players on another address range: CDJ-3000 at 192.168.7.7 is sending status, but no network adapter "
       "of this computer is on its range. The Ridiziv is bound to eth0 (10.50.1.1), so no titles or "
       "waveforms reach it. Put this computer on the players' range."},
      {"169.254.0.1", "169.254.1.2", ""},
      {"0.0.0.0", "169.254.1.2", ""},
      {"10.9.9.9", "169.254.1.2", ""},  // no adapter holds it: the watchdog speaks for that
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " " + c.ip);
    // A loop says each finding once, so every case needs a new loop and a new state. The old loop
    // is ended before its task is overwritten.
    task.abort();
    task.wait_for(test_support::patient(2s));
    state = prolink::make_shared_state();
    // The GUI log runs on through all cases, so each one counts from what was said before it.
    const auto said = gui->of<WrongAdapter>().size();
    sending(2, "CDJ-3000", c.ip);
    start(c.bound);
    if (c.text.empty()) {
      cycles();
      EXPECT_EQ(gui->of<WrongAdapter>().size(), said);
      continue;
    }
    ASSERT_TRUE(gui->wait_count<WrongAdapter>(said + 1));
    EXPECT_EQ(gui->of<WrongAdapter>().back().text, c.text);
  }

  // Once per finding: a second player with the same one is logged, not said again.
  task.abort();
  task.wait_for(test_support::patient(2s));
  state = prolink::make_shared_state();
  auto before = gui->of<WrongAdapter>().size();
  // Both players are in the state before the loop starts, so its first look finds them together
  // and names them in one text.
  sending(2, "CDJ-3000", "169.254.1.2");
  sending(3, "XDJ-1000", "169.254.1.3");
  start("10.50.1.1");
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(before + 1));
  EXPECT_EQ(gui->of<WrongAdapter>().back().text,
            "Wrong network adapter: CDJ-3000 at 169.254.1.2, XDJ-1000 at 169.254.1.3 are sending status from "
            "169.254.0.0/16 (eth1, 169.254.0.1), but the Ridiziv is bound to eth0 (10.50.1.1), so no titles "
            "or waveforms reach it. Select 169.254.0.1 and restart the Ridiziv.");
  // Player 4 shares the finding of players 2 and 3 and is just logged; player 5 is on no adapter's
  // range, which is a new finding. Hence one more message, before + 2, and not two.
  sending(4, "CDJ-3000", "169.254.1.4");
  sending(5, "CDJ-3000", "192.168.7.7");
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(before + 2));
  cycles();
  EXPECT_EQ(gui->of<WrongAdapter>().size(), before + 2);
  EXPECT_TRUE(
      gui->of<WrongAdapter>().back().text.starts_with("Players on another address range: CDJ-3000 at "
                                                      "192.168.7.7 is"));
  EXPECT_EQ(
      logs.count("[NET] player 4 (CDJ-3000 at 169.254.1.4) sends status from outside the bound "
                 "adapter's range: WrongInterface { bound: Adapter { name: \"eth0\", ip: 10.50.1.1, mask: "
                 "255.255.0.0 }, right: Adapter { name: \"eth1\", ip: 169.254.0.1, mask: 255.255.0.0 } }"),
      1u);
  // Every player here has sent status and the clock hasn't moved, so the silence check has nothing
  // to report.
  EXPECT_TRUE(gui->of<PlayerSilent>().empty());
  EXPECT_TRUE(gui->of<Warning>().empty());

  // While no adapter can be listed nothing is decided: the player is looked at again.
  task.abort();
  task.wait_for(test_support::patient(2s));
  state = prolink::make_shared_state();
  before = gui->of<WrongAdapter>().size();
  // The enumeration succeeds but is empty. The loop must not take that for a final answer, or the
  // player would stay unreported once the adapters appear below.
  interfaces->set({});
  sending(2, "CDJ-3000", "169.254.1.2");
  start("10.50.1.1");
  cycles();
  EXPECT_EQ(gui->of<WrongAdapter>().size(), before);
  interfaces->set({adapter("eth0", {10, 50, 1, 1}, {255, 255, 0, 0}),
                   adapter("eth1", {169, 254, 0, 1}, {255, 255, 0, 0})});
  EXPECT_TRUE(gui->wait_count<WrongAdapter>(before + 1));
}

// The wrong-adapter line states a condition: once no player of its finding is left (gone, or
// now sending from the bound range) the window is told it ended; when it holds again it is said again.
TEST_F(LinkHealth, AWrongAdapterFindingEndsWithItsLastPlayer) {
  interfaces->set({adapter("eth0", {10, 50, 1, 1}, {255, 255, 0, 0}),
                   adapter("eth1", {169, 254, 0, 1}, {255, 255, 0, 0})});
  const auto sending = [&](std::uint8_t n, std::string ip) {
    player(n, "CDJ-3000", std::move(ip));
    auto s = state->write();
    s->deck(n).status.heard(clock->now());
    prolink::device_of(*s, s->deck(n))->status_at = clock->now();
  };
  // Erases the deck itself, as when a player leaves the network, rather than just stopping its
  // status.
  const auto gone = [&](std::uint8_t n) { state->write()->decks.erase(n); };
  sending(2, "169.254.1.2");
  sending(3, "169.254.1.3");
  start("10.50.1.1");
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(1));
  const WrongAdapter said = gui->of<WrongAdapter>().back();
  ASSERT_FALSE(said.text.empty());
  // The key identifies the finding: the end is an empty text with this key, and the same finding
  // said later carries it again.
  ASSERT_FALSE(said.key.empty());
  gone(2);
  cycles();
  EXPECT_EQ(gui->of<WrongAdapter>().size(), 1u) << "player 3 still holds it";
  sending(3, "10.50.1.3");
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(2));
  EXPECT_EQ(gui->of<WrongAdapter>().back(), (WrongAdapter{"", said.key}));
  sending(3, "169.254.1.3");
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(3));
  EXPECT_EQ(gui->of<WrongAdapter>().back().key, said.key);
  EXPECT_FALSE(gui->of<WrongAdapter>().back().text.empty());
  gone(3);
  ASSERT_TRUE(gui->wait_count<WrongAdapter>(4));
  EXPECT_EQ(gui->of<WrongAdapter>().back(), (WrongAdapter{"", said.key}));
  cycles();
  // Said, ended, said again, ended again: further cycles with no player left add nothing.
  EXPECT_EQ(gui->of<WrongAdapter>().size(), 4u);
}

}  // namespace
