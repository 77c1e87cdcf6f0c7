// The wired shell driven with a recording bridge and window handles without windows.
#include "main/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main/quit_signals.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace networking;
using Commands = std::vector<NetworkCommand>;

class RecordingBridge : public shell::BridgeHandle {
 public:
  void send(NetworkCommand c) override { sent.push_back(std::move(c)); }
  std::optional<std::uint8_t> current_link_id() const override { return link_id; }
  std::optional<std::map<std::uint8_t, prolink::DeckState>> get_deck_snapshots() const override {
    return decks;
  }
  std::optional<std::map<std::uint8_t, prolink::DeckView>> get_deck_views() const override {
    return views ? views : shell::BridgeHandle::get_deck_views();
  }
  Commands sent;
  std::optional<std::uint8_t> link_id;
  std::optional<std::map<std::uint8_t, prolink::DeckState>> decks;
  std::optional<std::map<std::uint8_t, prolink::DeckView>> views;  // when set, with their verdicts
};

QCoreApplication& qt_app() {
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class ShellTest : public testing::Test {
 public:
  void SetUp() override {
    qt_app();
    dir_ = std::filesystem::temp_directory_path() /
           ("shell_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A shell over fresh handles, started as the program starts it.
  void make(settings::Settings s = {}, std::chrono::milliseconds save_delay = std::chrono::milliseconds(1)) {
    shell::Services services;
    services.save_delay = save_delay;
    services.save_retry = std::chrono::milliseconds(10);
    services.get_ip_addresses = [this]() -> std::expected<std::vector<std::string>, std::string> {
      return addresses_;
    };
    services.open_app = [this](std::string_view name) -> std::expected<void, std::string> {
      launched_.emplace_back(name);
      return std::unexpected("no such file");
    };
    services.save_path = save_path_.empty() ? path() : save_path_;
    bridge_ = std::make_shared<RecordingBridge>();
    routing_ = std::make_shared<MixerRoutingTable>();
    shell_ = std::make_unique<shell::Shell>(bridge_, routing_, s, services);
    shell_->attach_windows(app_, config_, mixer1_, mixer2_, s);
    shell_->install_handlers();
  }
  std::filesystem::path path() const { return dir_ / "settings.json"; }
  // Runs the event loop until the last change is saved.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + test_support::patient(std::chrono::seconds(20));
    while (shell_->save_pending() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(shell_->save_pending());
  }
  template <typename F>
  bool eventually(F f) {
    const auto end = std::chrono::steady_clock::now() + test_support::patient(std::chrono::seconds(20));
    while (!f() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
  }
  settings::Settings saved() {
    settle();
    auto s = settings::Settings::load_from_file(path());
    EXPECT_TRUE(s) << s.error();
    return s.value_or(settings::Settings{});
  }
  QVariant row(ui::InPlaceListModel* m, int r) { return m->row(r); }

  void tick(std::vector<GuiCommand> commands) {
    auto [tx, rx] = rt::make_channel<GuiCommand>();
    for (auto& c : commands) tx.send(std::move(c));
    shell_->gui_command_tick(rx);
  }

  std::filesystem::path dir_;
  std::filesystem::path save_path_;  // empty: path()
  std::vector<std::string> addresses_{"127.0.0.1", "169.254.0.1"};
  std::vector<std::string> launched_;
  std::shared_ptr<RecordingBridge> bridge_;
  SharedMixerRouting routing_;
  ui::AppWindow app_;
  ui::ConfigWindow config_;
  ui::MixerConfigWindow mixer1_, mixer2_;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(ShellTest, StartUpFillsTheWindowsAndSendsOnlyTheSavedSwitches) {
  settings::Settings s;
  s.use_nfs = true;
  s.deck_shift = true;
  s.link_id_mode = "manual";
  s.link_id = 3;
  s.prodjlink_ip = "169.254.0.1";
  s.qtn_ip = "10.0.0.9";
  s.qtn_port = 4000;
  s.protocol_mode = "denon";
  make(s);
  EXPECT_EQ(bridge_->sent, (Commands{SetNfsEnabled{true}, SetDeckShift{true}, SetLinkId{3}}));
  EXPECT_EQ(mixer1_.mixer_index(), 1);
  EXPECT_EQ(mixer2_.mixer_index(), 2);
  EXPECT_EQ(config_.protocol_index(), 1);
  EXPECT_TRUE(config_.deck_shift_enabled());
  EXPECT_TRUE(config_.link_id_manual());
  EXPECT_EQ(config_.link_id_number(), 3);
  EXPECT_EQ(config_.version_text(), "1.6.6");
  EXPECT_EQ(app_.protocol_index(), 1);
  EXPECT_EQ(app_.interface_index(), 1);
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"127.0.0.1", "169.254.0.1"}));
  EXPECT_EQ(app_.qtn_ip_text(), "10.0.0.9");
  EXPECT_EQ(app_.qtn_port_number(), 4000);
  EXPECT_TRUE(app_.nfs_enabled());
  EXPECT_EQ(app_.link_id_display(), 3);
  EXPECT_EQ(app_.player_times()->rows(), QVariantList(6, "00:00:00:000"));
  EXPECT_EQ(app_.player_beats()->rows(), QVariantList(6, 0)) << "no beat lit before a deck holds a track";
  EXPECT_EQ(app_.ip_addresses()->rows(), QVariantList(6, QString()));
  EXPECT_EQ(app_.mixer_status()->rows(), QVariantList(2, false));
  // Start-up writes nothing.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A hand-edited Link ID outside 1..8 is held to that range as the field holds
// a typed one, so that both windows, the bridge and the next save agree.
TEST_F(ShellTest, StartUpLinkIdRules) {
  struct Case {
    const char* mode;
    std::uint8_t link_id;
    bool manual_shown;
    int config_number, display, sent, kept;
  };
  const Case cases[] = {
      {"manual", 0, true, 1, 1, 1, 1}, {"manual", 12, true, 8, 8, 8, 8}, {"manual", 255, true, 8, 8, 8, 8},
      {"manual", 5, true, 5, 5, 5, 5}, {"Manual", 3, false, 3, 1, 0, 3}, {"auto", 5, false, 5, 1, 0, 5},
      {"auto", 12, false, 8, 1, 0, 8},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path());
    settings::Settings s;
    s.link_id_mode = c.mode;
    s.link_id = c.link_id;
    s.prodjlink_ip = "192.0.2.1";  // not a local address: a row of its own after the two
    make(s);
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.link_id));
    EXPECT_EQ(config_.link_id_manual(), c.manual_shown);
    EXPECT_EQ(config_.link_id_number(), c.config_number);
    EXPECT_EQ(app_.link_id_display(), c.display);
    EXPECT_EQ(bridge_->sent.back(), NetworkCommand(SetLinkId{static_cast<std::uint8_t>(c.sent)}));
    EXPECT_EQ(app_.interface_index(), 2);
    // The 120 ms tick keeps showing the same number.
    tick({});
    EXPECT_EQ(app_.link_id_display(), c.display);
    EXPECT_EQ(shell_->shut_down(true, [](auto) {}), 0);
    EXPECT_EQ(saved().link_id, c.kept);
    EXPECT_EQ(saved().link_id_mode, c.mode);
  }
}

TEST_F(ShellTest, HandlersSendTheirCommandsAndSaveTheSettings) {
  struct Case {
    const char* name;
    std::function<void(ShellTest&)> act;
    Commands expected;
    std::function<void(settings::Settings&)> change;  // what the saved file holds beyond the defaults
  };
  const std::vector<Case> cases = {
      {"ip with spaces",
       [](ShellTest& t) {
         emit t.app_.ip_changed("  10.1.2.3 \t");
         emit t.app_.qtn_edit_finished();
       },
       {SetQtnIp{"10.1.2.3"}},
       [](settings::Settings& s) { s.qtn_ip = "10.1.2.3"; }},
      {"empty ip",
       [](ShellTest& t) {
         emit t.app_.ip_changed("");
         emit t.app_.qtn_edit_finished();
       },
       {},
       [](settings::Settings&) {}},
      {"port",
       [](ShellTest& t) {
         emit t.app_.port_changed(4464);
         emit t.app_.qtn_edit_finished();
       },
       {SetQtnPort{4464}},
       [](settings::Settings& s) { s.qtn_port = 4464; }},
      {"port 65535",
       [](ShellTest& t) {
         emit t.app_.port_changed(65535);
         emit t.app_.qtn_edit_finished();
       },
       {SetQtnPort{65535}},
       [](settings::Settings& s) { s.qtn_port = 65535; }},
      {"multicast on",
       [](ShellTest& t) { emit t.app_.multicast_disabled(true); },
       {SetMulticast{true}},
       [](settings::Settings& s) { s.use_multicast = true; }},
      {"nfs on",
       [](ShellTest& t) { emit t.app_.nfs_disabled(true); },
       {SetNfsEnabled{true}},
       [](settings::Settings& s) { s.use_nfs = true; }},
      {"deck shift",
       [](ShellTest& t) { emit t.config_.set_deck_shift(true); },
       {SetDeckShift{true}},
       [](settings::Settings& s) { s.deck_shift = true; }},
      {"manual link id",
       [](ShellTest& t) { emit t.config_.set_link_id_manual(true); },
       {SetLinkId{1}},
       [](settings::Settings& s) { s.link_id_mode = "manual"; }},
      {"link id 12 in auto",
       [](ShellTest& t) { emit t.config_.set_link_id(12); },
       {SetLinkId{0}},
       [](settings::Settings& s) { s.link_id = 8; }},
      {"link id 12 in manual",
       [](ShellTest& t) {
         emit t.config_.set_link_id_manual(true);
         emit t.config_.set_link_id(12);
       },
       {SetLinkId{1}, SetLinkId{8}},
       [](settings::Settings& s) {
         s.link_id_mode = "manual";
         s.link_id = 8;
       }},
      {"protocol 1",
       [](ShellTest& t) { emit t.config_.protocol_changed(1); },
       {},
       [](settings::Settings& s) { s.protocol_mode = "denon"; }},
      {"protocol 2",
       [](ShellTest& t) { emit t.config_.protocol_changed(2); },
       {},
       [](settings::Settings& s) { s.protocol_mode = "pioneer"; }},
      {"switch on",
       [](ShellTest& t) {
         emit t.config_.protocol_changed(1);
         emit t.app_.bridge_toggled(true);
       },
       {StopBridge{}, SetQtnIp{"127.0.0.1"}, SetQtnPort{3650}, SetMulticast{false}, SetNfsEnabled{false},
        SetLinkId{0}, StartBridge{"127.0.0.1", "denon"}},
       [](settings::Settings& s) { s.protocol_mode = "denon"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    make();
    bridge_->sent.clear();
    c.act(*this);
    EXPECT_EQ(bridge_->sent, c.expected);
    settings::Settings want;
    c.change(want);
    EXPECT_EQ(saved(), want);
  }
}

TEST_F(ShellTest, APortOutsideTheRangeIsRefused) {
  make();
  bridge_->sent.clear();
  for (int bad : {0, -1, 65536, 70000}) emit app_.port_changed(bad);
  emit app_.qtn_edit_finished();
  EXPECT_TRUE(bridge_->sent.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  emit app_.port_changed(4000);
  emit app_.qtn_edit_finished();
  EXPECT_EQ(app_.qtn_port_number(), 4000);
  emit app_.port_changed(70000);
  emit app_.qtn_edit_finished();
  EXPECT_EQ(saved().qtn_port, 4000);
  EXPECT_EQ(app_.qtn_port_number(), 4000);
}

// Every keystroke reaches ip_changed: a text that is no IPv4 address is neither stored, saved
// nor sent, and an edit ends on the last address that was one.
TEST_F(ShellTest, AQtnAddressThatIsNoIpv4AddressIsRefused) {
  make();
  bridge_->sent.clear();
  for (const char* bad : {"", " ", "not-an-ip", "10.1.1", "10.1.1.14000", "256.1.1.1", "10.1.1.1:4000"}) {
    emit app_.ip_changed(QString::fromUtf8(bad));
  }
  emit app_.qtn_edit_finished();
  EXPECT_TRUE(bridge_->sent.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  emit app_.ip_changed(" 10.1.1.1 ");
  emit app_.ip_changed("not-an-ip");
  emit app_.qtn_edit_finished();
  EXPECT_EQ(bridge_->sent, (Commands{SetQtnIp{"10.1.1.1"}}));
  EXPECT_EQ(saved().qtn_ip, "10.1.1.1");
  bridge_->sent.clear();
  emit app_.bridge_toggled(true);
  ASSERT_GE(bridge_->sent.size(), 2u);
  EXPECT_EQ(bridge_->sent[1], (NetworkCommand{SetQtnIp{"10.1.1.1"}}));
}

TEST_F(ShellTest, SwitchOffClearsTheDeckFlagsAndStatusButNotThePopup) {
  make();
  app_.player_silent()->set_row(2, true);
  app_.set_status_warning("waiting");
  app_.set_port_warning("kept");
  bridge_->sent.clear();
  emit app_.bridge_toggled(false);
  EXPECT_EQ(bridge_->sent, (Commands{StopBridge{}}));
  EXPECT_EQ(app_.player_silent()->rows(), QVariantList(6, false));
  EXPECT_EQ(app_.status_warning(), "");
  EXPECT_EQ(app_.port_warning(), "kept");
}

// The cards of a stopped bridge keep what its run saw; a new run, by the
// switch or by the automatic resume, shows only the devices it hears itself.
TEST_F(ShellTest, AStartShowsOnlyTheDevicesItsRunHears) {
  struct Case {
    const char* what;
    std::function<void(ShellTest&)> start;
  };
  const Case cases[] = {
      {"switch off and on",
       [](ShellTest& t) {
         emit t.app_.bridge_toggled(false);
         EXPECT_EQ(t.row(t.app_.player_models(), 5), "CDJ") << "a stop keeps the cards";
         emit t.app_.bridge_toggled(true);
       }},
      {"adapter back",
       [](ShellTest& t) {
         t.tick({InterfaceLost{"169.254.0.1", "pioneer"}});
         EXPECT_EQ(t.row(t.app_.player_models(), 5), "CDJ") << "a pause keeps the cards";
         t.tick({InterfaceRestored{"169.254.0.1", "pioneer"}});
       }},
  };
  for (const auto& c : cases) {
    make();
    tick({DeviceConnected{6, "10.0.0.6", "CDJ"}, MixerConnected{33, "10.0.0.33", "DJM"}});
    app_.player_firmware()->set_row(5, "1.2");
    app_.player_times()->set_row(5, "00:01:02:003");
    c.start(*this);
    EXPECT_EQ(row(app_.ip_addresses(), 5), "") << c.what;
    EXPECT_EQ(row(app_.player_models(), 5), "") << c.what;
    EXPECT_EQ(row(app_.player_firmware(), 5), "") << c.what;
    EXPECT_EQ(row(app_.player_status(), 5), false) << c.what;
    EXPECT_EQ(row(app_.player_times(), 5), "00:00:00:00") << c.what;
    EXPECT_EQ(app_.mixer_status()->rows(), (QVariantList{false, false})) << c.what;
    EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"", ""})) << c.what;
    EXPECT_EQ(app_.mixer_ips()->rows(), (QVariantList{"", ""})) << c.what;
    EXPECT_FALSE(shell_->mixer_slots()[0]) << c.what;
    // What the new run hears shows as before.
    tick({DeviceConnected{6, "10.0.0.7", "XDJ"}, MixerConnected{34, "10.0.0.34", "DJM2"}});
    EXPECT_EQ(row(app_.ip_addresses(), 5), "10.0.0.7") << c.what;
    EXPECT_EQ(row(app_.player_status(), 5), true) << c.what;
    EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"DJM2", ""})) << c.what;
  }
}

// A paused or stopped bridge hears nobody: no card looks live (no green, no running time, no
// lit beat), while the names and addresses still say what was there until the next run clears them.
TEST_F(ShellTest, WhileTheBridgeIsPausedOrStoppedNoCardLooksLive) {
  struct Case {
    const char* what;
    std::function<void(ShellTest&)> end_run;
  };
  const Case cases[] = {
      {"adapter lost",
       [](ShellTest& t) {
         t.tick({InterfaceLost{"169.254.0.1", "pioneer"}});
       }},
      {"switch off", [](ShellTest& t) { emit t.app_.bridge_toggled(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    app_.set_bridge_on(true);
    tick({DeviceConnected{6, "10.0.0.6", "CDJ"}, DeviceConnected{1, "10.0.0.1", "XDJ"}, PlayerSilent{1, true},
          MixerConnected{33, "10.0.0.33", "DJM"}});
    std::map<std::uint8_t, prolink::DeckState> decks;
    decks[6].playhead.position_ms = 62003;
    decks[6].beat_in_bar = 3;
    decks[6].firmware = "1.2";
    bridge_->decks = decks;
    shell_->timecode_tick();
    ASSERT_EQ(row(app_.player_times(), 5), "00:01:02:003");
    c.end_run(*this);
    bridge_->decks.reset();  // the bridge's deck state goes with its run
    shell_->timecode_tick();
    EXPECT_EQ(app_.player_status()->rows(), QVariantList(6, false));
    EXPECT_EQ(app_.player_silent()->rows(), QVariantList(6, false));
    EXPECT_EQ(row(app_.player_times(), 5), "00:00:00:00");
    EXPECT_EQ(row(app_.player_beats(), 5), 0);
    EXPECT_EQ(app_.mixer_status()->rows(), (QVariantList{false, false}));
    EXPECT_EQ(row(app_.player_models(), 5), "CDJ");
    EXPECT_EQ(row(app_.ip_addresses(), 5), "10.0.0.6");
    EXPECT_EQ(row(app_.player_firmware(), 5), "1.2");
    EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"DJM", ""}));
  }
}

// A card shows what the QTN is told now: a player nobody has heard for a
// while (one that left while the bridge slept, say) takes the not-connected
// look until it is heard again, one that is lost too, and so does a deck
// held back (the QTN is told nothing of it meanwhile).
TEST_F(ShellTest, ACardOfAPlayerNobodyHearsNowDoesNotLookLive) {
  make();
  app_.set_bridge_on(true);
  tick({DeviceConnected{2, "10.0.0.2", "CDJ"}, DeviceConnected{3, "10.0.0.3", "CDJ"}});
  const auto show = [&](prolink::DeckVerdict second) {
    std::map<std::uint8_t, prolink::DeckView> views;
    for (const std::uint8_t n : {2, 3}) {
      views[n].told.position_ms = 62003;
      views[n].deck.beat_in_bar = 3;
    }
    views[2].told.verdict = second;
    bridge_->views = views;
    shell_->timecode_tick();
  };
  for (const auto quiet :
       {prolink::DeckVerdict::NotYet, prolink::DeckVerdict::Unheard, prolink::DeckVerdict::Gone}) {
    show(prolink::DeckVerdict::Current);
    ASSERT_EQ(row(app_.player_times(), 1), "00:01:02:003");
    show(quiet);
    EXPECT_EQ(row(app_.player_status(), 1), false);
    EXPECT_EQ(row(app_.player_times(), 1), "00:00:00:00");
    EXPECT_EQ(row(app_.player_beats(), 1), 0);
    EXPECT_EQ(row(app_.ip_addresses(), 1), "10.0.0.2") << "what was there stays said";
    EXPECT_EQ(row(app_.player_status(), 2), true) << "the player still heard";
    show(prolink::DeckVerdict::Current);  // told again
    EXPECT_EQ(row(app_.player_status(), 1), true);
  }
}

// A player still on the link whose status stopped (unheard, and marked silent
// by the link health) keeps its card connected: the amber silent look shows,
// with no time and no beat; its status back, the card is live again.
TEST_F(ShellTest, ASilentPlayersCardShowsItSilent) {
  make();
  app_.set_bridge_on(true);
  tick({DeviceConnected{2, "10.0.0.2", "CDJ"}});
  const auto show = [&](prolink::DeckVerdict verdict) {
    std::map<std::uint8_t, prolink::DeckView> views;
    views[2].told.position_ms = 62003;
    views[2].told.verdict = verdict;
    views[2].deck.beat_in_bar = 3;
    views[2].deck.ip = "10.0.0.2";
    bridge_->views = views;
    shell_->timecode_tick();
  };
  show(prolink::DeckVerdict::Current);
  tick({networking::PlayerSilent{2, true}});
  show(prolink::DeckVerdict::Unheard);
  EXPECT_EQ(row(app_.player_status(), 1), true) << "still on the link";
  EXPECT_EQ(row(app_.player_silent(), 1), true) << "the silent mark shows";
  EXPECT_EQ(row(app_.player_times(), 1), "00:00:00:00");
  EXPECT_EQ(row(app_.player_beats(), 1), 0);
  tick({networking::PlayerSilent{2, false}});
  show(prolink::DeckVerdict::Current);
  EXPECT_EQ(row(app_.player_status(), 1), true);
  EXPECT_EQ(row(app_.player_times(), 1), "00:01:02:003");
}

// Saved soon after the pick, not only at quit: a kill or a crash after it keeps the choice.
TEST_F(ShellTest, InterfaceChoiceIsSavedSoonAndTheBoxFollowsTheAddress) {
  make();
  emit app_.interface_changed(1);
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.0.1");
  EXPECT_EQ(app_.interface_index(), 1);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path()); }));
  EXPECT_EQ(saved().prodjlink_ip, "169.254.0.1");
  // The address moves in the list: the box follows it.
  addresses_ = {"10.0.0.1", "127.0.0.1", "169.254.0.1"};
  shell_->refresh_interfaces();
  EXPECT_EQ(app_.interface_index(), 2);
  // A row outside the list stores nothing but still refreshes; the chosen address, gone from
  // the system, keeps a row of its own.
  addresses_ = {"10.0.0.1"};
  emit app_.interface_changed(5);
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.0.1");
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"10.0.0.1", "169.254.0.1 (not present)"}));
  EXPECT_EQ(shell_->interface_addresses(), (std::vector<std::string>{"10.0.0.1", "169.254.0.1"}));
  EXPECT_EQ(app_.interface_index(), 1);
}

// The box shows the address Start binds: one the system no longer lists stays as a row of its
// own, at start-up and through every refresh, until the user picks another.
TEST_F(ShellTest, TheBoxShowsTheAddressStartWillUse) {
  struct Case {
    const char* name;
    std::string saved;
    std::vector<std::string> system;
    QVariantList rows;
    int index;
  };
  const Case cases[] = {
      {"listed", "169.254.0.1", {"127.0.0.1", "169.254.0.1"}, {"127.0.0.1", "169.254.0.1"}, 1},
      {"missing",
       "9.9.9.9",
       {"127.0.0.1", "169.254.0.1"},
       {"127.0.0.1", "169.254.0.1", "9.9.9.9 (not present)"},
       2},
      {"no addresses", "9.9.9.9", {}, {"9.9.9.9 (not present)"}, 0},
      // Every interface: no adapter of its own, and nothing missing.
      {"wildcard", "0.0.0.0", {"127.0.0.1"}, {"127.0.0.1", "0.0.0.0"}, 1},
      // No address: Start binds none, and the box shows none.
      {"empty", "", {"127.0.0.1"}, {"127.0.0.1"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addresses_ = c.system;
    settings::Settings s;
    s.prodjlink_ip = c.saved;
    make(s);
    EXPECT_EQ(app_.interface_names()->rows(), c.rows);
    EXPECT_EQ(app_.interface_index(), c.index);
    shell_->refresh_interfaces();
    EXPECT_EQ(app_.interface_names()->rows(), c.rows);
    EXPECT_EQ(app_.interface_index(), c.index);
    bridge_->sent.clear();
    emit app_.bridge_toggled(true);
    ASSERT_FALSE(bridge_->sent.empty());
    EXPECT_EQ(bridge_->sent.back(), (NetworkCommand{StartBridge{c.saved, "pioneer"}}));
  }

  // After the user's pick the box keeps following the chosen address through refreshes.
  addresses_ = {"127.0.0.1", "169.254.0.1"};
  settings::Settings s;
  s.prodjlink_ip = "9.9.9.9";
  make(s);
  emit app_.interface_changed(1);
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.0.1");
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"127.0.0.1", "169.254.0.1"}));
  EXPECT_EQ(app_.interface_index(), 1);
  addresses_ = {"169.254.0.1", "10.0.0.1"};
  shell_->refresh_interfaces();
  EXPECT_EQ(app_.interface_index(), 0);
  addresses_ = {"10.0.0.1"};
  shell_->refresh_interfaces();
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"10.0.0.1", "169.254.0.1 (not present)"}));
  EXPECT_EQ(app_.interface_index(), 1);
  // The row of the missing address can be picked like any other.
  emit app_.interface_changed(1);
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.0.1");
}

// A QTN address or port typed while the bridge runs reaches it once, when the edit ends, and
// only when it differs from the one in effect: the steps of the edit never stream.
TEST_F(ShellTest, AQtnFieldEditReachesTheBridgeOnlyWhenFinished) {
  struct Case {
    const char* name;
    std::vector<QString> ips;
    std::vector<int> ports;
    Commands expected;
    std::string ip;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"port typed key by key", {}, {0, 7, 70, 700, 7000}, {SetQtnPort{7000}}, "10.0.0.40", 7000},
      {"address retyped", {"10.0.0.4", "10.0.0.41"}, {}, {SetQtnIp{"10.0.0.41"}}, "10.0.0.41", 3650},
      {"both fields",
       {"10.0.0.4", "10.0.0.42"},
       {36, 365, 3651},
       {SetQtnIp{"10.0.0.42"}, SetQtnPort{3651}},
       "10.0.0.42",
       3651},
      {"back to the value in effect", {"10.0.0.4", "10.0.0.40"}, {365, 3650}, {}, "10.0.0.40", 3650},
      {"a refused port", {}, {0, 70000}, {}, "10.0.0.40", 3650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    settings::Settings s;
    s.qtn_ip = "10.0.0.40";
    make(s);
    emit app_.bridge_toggled(true);
    bridge_->sent.clear();
    for (const auto& ip : c.ips) emit app_.ip_changed(ip);
    for (int port : c.ports) emit app_.port_changed(port);
    EXPECT_TRUE(bridge_->sent.empty());
    EXPECT_EQ(shell_->settings().qtn_ip, "10.0.0.40");
    emit app_.qtn_edit_finished();
    EXPECT_EQ(bridge_->sent, c.expected);
    // An end of edit with nothing typed since (Return, then leaving the field) sends nothing more.
    emit app_.qtn_edit_finished();
    EXPECT_EQ(bridge_->sent, c.expected);
    EXPECT_EQ(shell_->settings().qtn_ip, c.ip);
    EXPECT_EQ(shell_->settings().qtn_port, c.port);
    EXPECT_EQ(app_.qtn_port_number(), c.port);
  }
  // The switch ends an edit under way: Start streams to what the field shows.
  make();
  emit app_.ip_changed("10.0.0.43");
  bridge_->sent.clear();
  emit app_.bridge_toggled(true);
  ASSERT_FALSE(bridge_->sent.empty());
  EXPECT_EQ(bridge_->sent.back(), NetworkCommand(StartBridge{"127.0.0.1", "pioneer"}));
  const auto stop = std::find(bridge_->sent.rbegin(), bridge_->sent.rend(), NetworkCommand(StopBridge{}));
  ASSERT_NE(stop, bridge_->sent.rend());
  EXPECT_EQ(*std::prev(stop), NetworkCommand(SetQtnIp{"10.0.0.43"}));
  EXPECT_EQ(saved().qtn_ip, "10.0.0.43");
}

// A burst of changes (every keystroke of a field) is one write, made a moment
// after the last change; nothing waits for the quit.
TEST_F(ShellTest, ChangesAreSavedTogetherAMomentAfterTheLast) {
  make({}, std::chrono::hours(1));
  emit app_.ip_changed("10.1.1.1");
  emit app_.ip_changed("10.1.1.12");
  emit app_.qtn_edit_finished();
  emit app_.port_changed(4000);
  emit app_.qtn_edit_finished();
  emit app_.interface_changed(1);
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(shell_->save_pending());
  shell_->save_pending_change();  // what the timer runs
  EXPECT_FALSE(shell_->save_pending());
  settings::Settings want;
  want.qtn_ip = "10.1.1.12";
  want.qtn_port = 4000;
  want.prodjlink_ip = "169.254.0.1";
  EXPECT_EQ(saved(), want);
}

// A save that fails is shown under the switch with the file and the reason,
// beside the other notices, until a save succeeds; it is tried again by itself.
TEST_F(ShellTest, AFailedSaveIsShownUntilASaveSucceeds) {
  save_path_ = dir_ / "missing" / "settings.json";
  make();
  const QString failed = QString::fromStdString("Settings not saved: cannot create a temporary file for " +
                                                save_path_.string() + ": No such file or directory");
  emit app_.port_changed(4321);
  emit app_.qtn_edit_finished();
  ASSERT_TRUE(eventually([&] { return app_.status_warning() == failed; }))
      << app_.status_warning().toStdString();

  app_.set_bridge_on(true);
  tick({InterfaceLost{"169.254.0.1", "pioneer"}});
  EXPECT_EQ(app_.status_warning(),
            "Waiting for the Pro DJ Link network adapter (169.254.0.1). The Ridiziv will "
            "come back online when it returns.\n" +
                failed);
  // Flipping the switch ends the adapter notice, not the failed save.
  emit app_.bridge_toggled(false);
  EXPECT_EQ(app_.status_warning(), failed);

  std::filesystem::create_directories(save_path_.parent_path());
  ASSERT_TRUE(eventually([&] { return app_.status_warning().isEmpty(); }))
      << app_.status_warning().toStdString();
  auto s = settings::Settings::load_from_file(save_path_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->qtn_port, 4321);
}

// A saved interface of another venue: Start says plainly that it is not on this
// machine, and the adapter watchdog's later report does not claim it was
// disconnected and will come back.
TEST_F(ShellTest, StartOnAnInterfaceThatIsNotPresentSaysSo) {
  settings::Settings s;
  s.prodjlink_ip = "10.50.1.1";
  make(s);
  emit app_.bridge_toggled(true);
  app_.set_bridge_on(true);
  EXPECT_EQ(bridge_->sent.back(), (NetworkCommand{StartBridge{"10.50.1.1", "pioneer"}}));
  const QString notice =
      "The network interface 10.50.1.1 is not present on this machine: choose another in the box above.";
  EXPECT_EQ(app_.status_warning(), notice);
  EXPECT_EQ(
      app_.port_warning(),
      "The network interface 10.50.1.1 chosen for Pro DJ Link is not present on this machine.\nChoose one of "
      "this machine's interfaces in the interface box, then start the Ridiziv again.");
  const QString popup = app_.port_warning();
  tick({InterfaceLost{"10.50.1.1", "pioneer"}});
  EXPECT_EQ(app_.status_warning(), notice);
  EXPECT_EQ(app_.port_warning(), popup);
  // It appeared after all: the bridge comes up on it, the notice goes.
  tick({InterfaceRestored{"10.50.1.1", "pioneer"}});
  EXPECT_EQ(app_.status_warning(), "");

  // A present interface, and every interface, say nothing.
  for (const char* ip : {"169.254.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(ip);
    s.prodjlink_ip = ip;
    make(s);
    app_.set_port_warning("");
    emit app_.bridge_toggled(true);
    EXPECT_EQ(app_.status_warning(), "");
    EXPECT_EQ(app_.port_warning(), "");
  }
}

// The not-present notice of a Start goes once the system lists the address (a cable just
// plugged, an address still coming); a later loss of that adapter is then said as a loss.
TEST_F(ShellTest, TheNotPresentNoticeGoesOnceTheAddressIsListed) {
  settings::Settings s;
  s.prodjlink_ip = "169.254.9.9";
  make(s);
  app_.set_bridge_on(true);
  emit app_.bridge_toggled(true);
  const QString notice =
      "The network interface 169.254.9.9 is not present on this machine: choose another in the box above.";
  EXPECT_EQ(app_.status_warning(), notice);
  shell_->refresh_interfaces();
  EXPECT_EQ(app_.status_warning(), notice) << "still not listed";
  addresses_.push_back("169.254.9.9");
  shell_->refresh_interfaces();
  EXPECT_EQ(app_.status_warning(), "");
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"127.0.0.1", "169.254.0.1", "169.254.9.9"}));
  tick({InterfaceLost{"169.254.9.9", "pioneer"}});
  EXPECT_EQ(
      app_.status_warning(),
      "Waiting for the Pro DJ Link network adapter (169.254.9.9). The Ridiziv will come back online when "
      "it returns.");
}

// A notice says what holds now: each goes, from the status line and from the popup, when its
// condition ends; the popup keeps what still holds, and closes once nothing is left.
TEST_F(ShellTest, EachNoticeGoesWithItsCondition) {
  const QString not_present =
      "The network interface 169.254.9.9 chosen for Pro DJ Link is not present on this machine.\nChoose one "
      "of this machine's interfaces in the interface box, then start the Ridiziv again.";
  const QString disconnected =
      "The network adapter the Ridiziv was using for Pro DJ Link (169.254.9.9) was disconnected.\nThe "
      "Ridiziv "
      "is still enabled and will come back online automatically when the adapter returns.";
  struct Case {
    const char* name;
    std::function<void(ShellTest&)> condition;
    QString popup;  // what it puts in the popup
    std::function<void(ShellTest&)> ends;
    QString stays = {};       // what the end itself puts in the popup
    bool status_line = true;  // it is also said under the switch
  };
  const auto start = [](ShellTest& t) {
    emit t.app_.bridge_toggled(true);
    t.app_.set_bridge_on(true);
  };
  const auto lost = [start](ShellTest& t) {
    t.addresses_.push_back("169.254.9.9");
    start(t);
    t.tick({InterfaceLost{"169.254.9.9", "pioneer"}});
  };
  const QString port_held =
      "Could not bind port 7000 \u2014 QTN command listener (ridiziv will not receive any commands from "
      "QTN).\n(Address already in use)";
  const auto held_at_start = [start](ShellTest& t) {
    if (std::find(t.addresses_.begin(), t.addresses_.end(), "169.254.9.9") == t.addresses_.end())
      t.addresses_.push_back("169.254.9.9");
    start(t);
    t.tick({PortBindFailed{7000, "QTN command listener (ridiziv will not receive any commands from QTN)",
                           "Address already in use"}});
  };
  const std::vector<Case> cases = {
      {"not present, then the address comes and the bridge runs on it", start, not_present,
       [](ShellTest& t) {
         t.tick({InterfaceRestored{"169.254.9.9", "pioneer"}});
       }},
      {"not present, then the address is listed", start, not_present,
       [](ShellTest& t) {
         t.addresses_.push_back("169.254.9.9");
         t.shell_->refresh_interfaces();
       }},
      {"not present, then Stop", start, not_present, [](ShellTest& t) { emit t.app_.bridge_toggled(false); }},
      {"not present, then the Start finds its adapter with another address", start, not_present,
       [](ShellTest& t) {
         t.tick({InterfaceAddressChanged{"169.254.9.9", "169.254.9.10", "pioneer"}});
       },
       "The network adapter the Ridiziv was using for Pro DJ Link now has the address 169.254.9.10 instead "
       "of "
       "169.254.9.9.\nThe Ridiziv goes on with 169.254.9.10."},
      {"disconnected, then back", lost, disconnected,
       [](ShellTest& t) {
         t.tick({InterfaceRestored{"169.254.9.9", "pioneer"}});
       }},
      {"disconnected, then back with another address", lost, disconnected,
       [](ShellTest& t) {
         // As the resume watcher says it.
         t.tick({InterfaceAddressChanged{"169.254.9.9", "169.254.9.10", "pioneer"},
                 InterfaceRestored{"169.254.9.9", "pioneer"}});
       },
       // That one tells of a change, an event, and stays.
       "The network adapter the Ridiziv was using for Pro DJ Link now has the address 169.254.9.10 instead "
       "of "
       "169.254.9.9.\nThe Ridiziv goes on with 169.254.9.10."},
      {"disconnected, then Stop", lost, disconnected,
       [](ShellTest& t) { emit t.app_.bridge_toggled(false); }},
      {"wrong adapter, then its players left",
       [start](ShellTest& t) {
         t.addresses_.push_back("169.254.9.9");
         start(t);
         t.tick({WrongAdapter{"Wrong network adapter: select 10.0.0.1.", "a"},
                 WrongAdapter{"Wrong network adapter: select 10.0.0.2.", "b"}});
         EXPECT_EQ(t.app_.status_warning(),
                   "Wrong network adapter: select 10.0.0.1.\nWrong network adapter: select 10.0.0.2.");
         t.tick({WrongAdapter{"", "b"}});
         EXPECT_EQ(t.app_.status_warning(), "Wrong network adapter: select 10.0.0.1.");
       },
       "",
       [](ShellTest& t) {
         t.tick({WrongAdapter{"", "a"}});
       }},
      {"silent players, then they send",
       [](ShellTest& t) {
         t.tick({Warning{"Players visible but not sending status.", "silent: a"}});
       },
       "Players visible but not sending status.",
       [](ShellTest& t) {
         t.tick({Warning{"", "silent: b"}});
         EXPECT_TRUE(t.app_.port_warning().endsWith("Players visible but not sending status."));
         t.tick({Warning{"", "silent: a"}});
       },
       {},
       false},
      {"port 7000 held at Start, then a later Start binds it",
       held_at_start,
       port_held,
       [](ShellTest& t) {
         emit t.app_.bridge_toggled(false);
         t.app_.set_bridge_on(false);
         emit t.app_.bridge_toggled(true);
         t.app_.set_bridge_on(true);
       },
       {},
       false},
      {"port 7000 held at Start, and still at the next Start", held_at_start, port_held,
       [held_at_start](ShellTest& t) {
         emit t.app_.bridge_toggled(false);
         t.app_.set_bridge_on(false);
         held_at_start(t);
       },
       port_held, false},
      {"cannot be reached, then reached",
       [start](ShellTest& t) {
         t.addresses_.push_back("169.254.9.9");
         start(t);
         t.tick({QtnReach{1, "10.0.0.9:3650", "Network is unreachable"}});
       },
       "",
       [](ShellTest& t) {
         t.tick({QtnReach{2, "10.0.0.9:3650", ""}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addresses_ = {"127.0.0.1", "169.254.0.1"};
    settings::Settings s;
    s.prodjlink_ip = "169.254.9.9";
    make(s);
    app_.set_port_warning("");
    tick({Warning{"Something else."}});
    c.condition(*this);
    EXPECT_EQ(app_.status_warning().isEmpty(), !c.status_line);
    const QString popup = c.popup.isEmpty() ? QString("Something else.") : "Something else.\n\n" + c.popup;
    EXPECT_EQ(app_.port_warning(), popup);
    c.ends(*this);
    EXPECT_EQ(app_.status_warning(), "");
    EXPECT_EQ(app_.port_warning(),
              c.stays.isEmpty() ? QString("Something else.") : "Something else.\n\n" + c.stays)
        << "what still holds stays";
    // Alone in the popup, the message goes with the popup's whole text.
    make(s);
    app_.set_port_warning("");
    c.condition(*this);
    c.ends(*this);
    EXPECT_EQ(app_.port_warning(), c.stays);
  }
}

// The adapter took another address and the bridge went on with it: the
// setting, the box and the next Start follow; the window says so.
TEST_F(ShellTest, TheChosenInterfaceFollowsItsAdaptersNewAddress) {
  addresses_ = {"127.0.0.1", "169.254.77.1"};
  settings::Settings s;
  s.prodjlink_ip = "169.254.77.1";
  make(s);
  app_.set_bridge_on(true);
  addresses_ = {"127.0.0.1", "169.254.77.2"};
  tick({InterfaceAddressChanged{"169.254.77.1", "169.254.77.2", "pioneer"}});
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.77.2");
  EXPECT_EQ(app_.interface_names()->rows(), (QVariantList{"127.0.0.1", "169.254.77.2"}));
  EXPECT_EQ(app_.interface_index(), 1);
  EXPECT_EQ(
      app_.port_warning(),
      "The network adapter the Ridiziv was using for Pro DJ Link now has the address 169.254.77.2 instead "
      "of 169.254.77.1.\nThe Ridiziv goes on with 169.254.77.2.");
  EXPECT_EQ(saved().prodjlink_ip, "169.254.77.2");
  emit app_.bridge_toggled(true);
  EXPECT_EQ(bridge_->sent.back(), (NetworkCommand{StartBridge{"169.254.77.2", "pioneer"}}));

  // A change of an address the user has since left behind changes nothing.
  tick({InterfaceAddressChanged{"169.254.77.1", "169.254.77.3", "pioneer"}});
  EXPECT_EQ(shell_->settings().prodjlink_ip, "169.254.77.2");
}

TEST_F(ShellTest, AWrongAdapterIsShownUnderTheSwitchUntilItIsFlipped) {
  make();
  app_.set_bridge_on(true);
  test_support::LogCapture logs;
  tick({WrongAdapter{"Wrong network adapter: select 169.254.0.1."}});
  EXPECT_EQ(app_.status_warning(), "Wrong network adapter: select 169.254.0.1.");
  EXPECT_EQ(logs.count("GUI: WrongAdapter Wrong network adapter: select 169.254.0.1."), 1u);
  EXPECT_EQ(app_.port_warning(), "");
  emit app_.bridge_toggled(false);
  EXPECT_EQ(app_.status_warning(), "");
}

// A QTN address that takes no datagrams is said under the switch until they go through again;
// a report older than one applied changes nothing, and one that comes while the switch is off
// shows nothing.
TEST_F(ShellTest, AQtnAddressThatCannotBeReachedIsShownUnderTheSwitch) {
  make();
  app_.set_bridge_on(true);
  const std::string said = "The QTN address 239.1.2.3:3650 cannot be reached: Network is unreachable";
  tick({QtnReach{2, "239.1.2.3:3650", "Network is unreachable"}});
  EXPECT_EQ(app_.status_warning(), QString::fromStdString(said));
  tick({QtnReach{1, "239.1.2.3:3650", ""}});
  EXPECT_EQ(app_.status_warning(), QString::fromStdString(said)) << "an older report";
  tick({QtnReach{3, "239.1.2.3:3650", ""}});
  EXPECT_EQ(app_.status_warning(), "");
  tick({QtnReach{4, "239.1.2.3:3650", "Network is unreachable"}});
  emit app_.bridge_toggled(false);
  EXPECT_EQ(app_.status_warning(), "");
  app_.set_bridge_on(false);
  tick({QtnReach{5, "239.1.2.3:3650", "Network is unreachable"}});
  EXPECT_EQ(app_.status_warning(), "");
  EXPECT_EQ(app_.port_warning(), "") << "not a popup";
}

// A line that speaks for a run goes with it: the QTN line at the pause (a paused bridge sends
// nothing), the wrong-adapter hint at the resume (the best knowledge of where the players are while
// waiting); the run after it says only what it finds itself.
TEST_F(ShellTest, TheLinesOfARunGoWithIt) {
  struct Case {
    const char* what;
    std::function<GuiCommand(std::uint64_t order)> report;
    QString line;
    bool kept_while_paused;
  };
  const Case cases[] = {
      {"QTN unreachable",
       [](std::uint64_t order) -> GuiCommand {
         return QtnReach{order, "169.254.0.9:3650", "No such device"};
       },
       "The QTN address 169.254.0.9:3650 cannot be reached: No such device", false},
      {"wrong adapter",
       [](std::uint64_t) -> GuiCommand { return WrongAdapter{"Wrong network adapter: select 169.254.0.1."}; },
       "Wrong network adapter: select 169.254.0.1.", true},
  };
  const QString waiting =
      "Waiting for the Pro DJ Link network adapter (169.254.0.1). The Ridiziv will come back online when it "
      "returns.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    app_.set_bridge_on(true);
    tick({c.report(10)});
    EXPECT_EQ(app_.status_warning(), c.line);
    tick({InterfaceLost{"169.254.0.1", "pioneer"}});
    EXPECT_EQ(app_.status_warning(), c.kept_while_paused ? waiting + "\n" + c.line : waiting);
    tick({InterfaceRestored{"169.254.0.1", "pioneer"}});
    EXPECT_EQ(app_.status_warning(), "");
    tick({c.report(11)});
    EXPECT_EQ(app_.status_warning(), c.line) << "the new run finds it again";
  }
}

TEST_F(ShellTest, MixerRoutingRoundTrip) {
  make();
  mixer2_.set_channel_count(4);
  for (int f = 1; f <= 6; ++f) mixer2_.set_fader(f, std::array{3, 4, 0, 1, 5, 6}[f - 1]);
  mixer2_.save_clicked();
  EXPECT_EQ(routing_->row(1), (MixerRoutingRow{4, 3, 4, 0, 1, 5, 6}));
  EXPECT_EQ(routing_->row(0), kDefaultMixerRoutingRow);
  mixer2_.set_channel_count(2);
  emit app_.open_mixer_config(7);  // anything but 1 is the second window
  EXPECT_EQ(mixer2_.routing(), (ui::MixerRouting{3, 4, 0, 1, 5, 6, 4}));
}

TEST_F(ShellTest, AFailedCompanionLaunchIsLogged) {
  make();
  test_support::LogCapture logs;
  emit app_.open_player();
  emit app_.open_analyzer();
  EXPECT_EQ(launched_, (std::vector<std::string>{"Pemberlyn", "Korrastine"}));
  EXPECT_EQ(logs.count_containing("no such file"), 2u);
}

TEST_F(ShellTest, GuiTickMixerSlots) {
  make();
  tick({MixerConnected{33, "10.0.0.33", "A"}, MixerConnected{34, "10.0.0.34", "B"},
        MixerConnected{35, "10.0.0.35", "C"}});
  EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"A", "B"}));
  tick({MixerConnected{34, "10.0.0.34", "B2"}});
  EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"A", "B2"}));
  tick({MixerDisconnected{33, ""}});
  EXPECT_EQ(app_.mixer_status()->rows(), (QVariantList{false, true}));
  EXPECT_EQ(app_.mixer_ips()->rows(), (QVariantList{"", "10.0.0.34"}));
  tick({MixerConnected{35, "10.0.0.35", "C"}});
  EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"C", "B2"}));
  auto cards = shell_->mixer_slots();
  EXPECT_EQ(cards[0], 35);
  EXPECT_EQ(cards[1], 34);
  // Slot 0 empty, slot 1 holding B: B updates card 2, a new mixer takes card 1.
  tick({MixerDisconnected{35, ""}, MixerConnected{34, "x", "B3"}, MixerConnected{40, "y", "D"}});
  EXPECT_EQ(app_.mixer_models()->rows(), (QVariantList{"D", "B3"}));
}

TEST_F(ShellTest, GuiTickDeckRows) {
  make();
  test_support::LogCapture logs;
  tick({DeviceConnected{2, "10.0.0.2", "XDJ"}, DeviceConnected{0, "10.0.0.9", "zero"},
        DeviceConnected{7, "10.0.0.7", "seven"}, PlayerSilent{2, true}, PlayerSilent{7, true},
        PlayerSilent{0, true}});
  EXPECT_EQ(row(app_.ip_addresses(), 1), "10.0.0.2");
  EXPECT_EQ(row(app_.player_models(), 1), "XDJ");
  EXPECT_EQ(app_.player_status()->rows(), (QVariantList{false, true, false, false, false, false}));
  EXPECT_EQ(app_.player_silent()->rows(), (QVariantList{false, true, false, false, false, false}));
  EXPECT_EQ(logs.count("GUI: set ip_addresses[6] = \"10.0.0.7\""), 1u);
  EXPECT_EQ(logs.count("GUI: set ip_addresses[18446744073709551615] = \"10.0.0.9\""), 1u);
  EXPECT_EQ(logs.count("GUI: DeviceConnected deck=7 ip=10.0.0.7 name=seven"), 1u);
  app_.player_beats()->set_row(1, 3);
  tick({DeviceDisconnected{2, ""}});
  EXPECT_EQ(row(app_.player_beats(), 1), 0) << "a gone deck keeps no lit beat";
  EXPECT_EQ(row(app_.player_times(), 1), "00:00:00:00");
  EXPECT_EQ(row(app_.player_status(), 1), false);
  EXPECT_EQ(row(app_.player_models(), 1), "");
}

TEST_F(ShellTest, GuiTickWarnings) {
  make();
  app_.set_bridge_on(true);
  tick({PortBindFailed{50000, "discovery", "in use"}, Warning{"second"}});
  EXPECT_EQ(app_.port_warning(),
            QString::fromUtf8("Could not bind port 50000 \u2014 discovery.\n(in use)\n\nsecond"));
  tick({InterfaceLost{"169.254.0.1", "denon"}});
  EXPECT_EQ(app_.status_warning(),
            "Waiting for the StageLinQ network adapter (169.254.0.1). The Ridiziv will come back online when "
            "it returns.");
  EXPECT_TRUE(app_.port_warning().endsWith(
      "\n\nThe network adapter the Ridiziv was using for StageLinQ (169.254.0.1) was disconnected.\nThe "
      "Ridiziv is still enabled and will come back online automatically when the adapter returns."));
  tick({InterfaceRestored{"169.254.0.1", "denon"}});
  EXPECT_EQ(app_.status_warning(), "");
  app_.set_bridge_on(false);
  tick({InterfaceLost{"1.2.3.4", "pioneer"}});
  EXPECT_EQ(app_.status_warning(), "");
  // Bounded: equal messages are all kept, up to the last 20.
  app_.set_port_warning("");
  std::vector<GuiCommand> many;
  for (int i = 0; i < 25; ++i) many.push_back(Warning{i < 5 ? "old" : "same"});
  tick(many);
  EXPECT_EQ(app_.port_warning(), QStringList(20, "same").join("\n\n"));
}

TEST_F(ShellTest, GuiTickLinkIdShowsTheOneInEffect) {
  make();
  tick({});
  EXPECT_EQ(app_.link_id_display(), 1);  // automatic, no observer yet
  bridge_->link_id = 5;
  tick({});
  EXPECT_EQ(app_.link_id_display(), 5);
  bridge_->link_id.reset();
  tick({});
  EXPECT_EQ(app_.link_id_display(), 5);  // keeps its last value
  emit config_.set_link_id(3);           // still automatic
  bridge_->link_id = 6;
  tick({});
  EXPECT_EQ(app_.link_id_display(), 6);
  emit config_.set_link_id_manual(true);
  tick({});
  EXPECT_EQ(app_.link_id_display(), 3);
}

TEST_F(ShellTest, GuiTickWithoutAWindowDrainsSilently) {
  auto app = std::make_unique<ui::AppWindow>();
  shell::Services services;
  auto bridge = std::make_shared<RecordingBridge>();
  shell::Shell shell(bridge, std::make_shared<MixerRoutingTable>(), {}, services);
  shell.attach_windows(*app, config_, mixer1_, mixer2_, {});
  app.reset();
  auto [tx, rx] = rt::make_channel<GuiCommand>();
  tx.send(DeviceConnected{1, "a", "b"});
  test_support::LogCapture logs;
  shell.gui_command_tick(rx);
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_FALSE(logs.contains("DeviceConnected"));
}

TEST(DeckTime, Format) {
  struct Case {
    double ms;
    const char* text;
  };
  const Case cases[] = {{3723456, "01:02:03:456"},      {0, "00:00:00:000"},
                        {-5, "00:00:00:000"},           {360000000, "100:00:00:000"},
                        {std::nan(""), "00:00:00:000"}, {999.9, "00:00:00:999"}};
  for (const Case& c : cases) EXPECT_EQ(shell::format_deck_time(c.ms), c.text) << c.ms;
  EXPECT_EQ(shell::format_deck_time(1e300), "5124095576030:25:51:615");
}

TEST_F(ShellTest, TimecodeTickWritesKnownDecks) {
  make();
  shell_->timecode_tick();  // no snapshot: rows keep their values
  EXPECT_EQ(row(app_.player_times(), 0), "00:00:00:000");
  std::map<std::uint8_t, prolink::DeckState> decks;
  decks[1].playhead.position_ms = 3723456;
  decks[1].beat_in_bar = 3;
  decks[1].track_id = 12;
  decks[1].firmware = "1.2";
  // Decks that hold no track light no beat, whatever their players said.
  decks[2].beat_in_bar = 1;
  decks[3].beat_in_bar = 2;
  decks[3].play_status = "net://sim/SD/a.mp3";
  decks[7].playhead.position_ms = 1000;
  bridge_->decks = decks;
  shell_->timecode_tick();
  EXPECT_EQ(row(app_.player_times(), 0), "01:02:03:456");
  EXPECT_EQ(row(app_.player_beats(), 0), 3);
  EXPECT_EQ(row(app_.player_beats(), 1), 0);
  EXPECT_EQ(row(app_.player_beats(), 2), 2);
  EXPECT_EQ(row(app_.player_firmware(), 0), "1.2");
  EXPECT_EQ(app_.player_times()->count(), 6);
}

TEST_F(ShellTest, ShutDown) {
  make();
  shell_->start_timers(rt::make_channel<GuiCommand>().second);
  bridge_->sent.clear();
  std::vector<std::chrono::milliseconds> slept;
  bool saved_before_sleep = false;
  int status = shell_->shut_down(true, [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    saved_before_sleep = std::filesystem::exists(path());
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(shell_->timers_running());
  EXPECT_EQ(bridge_->sent, (Commands{StopBridge{}}));
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)}));
  // Saved before the wait: the display going away during it ends the process with the file written.
  EXPECT_TRUE(saved_before_sleep);
  EXPECT_EQ(saved(), settings::Settings{});
}

// The end that runs on whatever thread the process is being ended from: the
// pick saved, the bridge stopped, no window or timer touched.
TEST_F(ShellTest, ShutDownFromAnotherThreadSavesAndStops) {
  make({}, std::chrono::hours(1));
  shell_->start_timers(rt::make_channel<GuiCommand>().second);
  emit app_.interface_changed(1);
  bridge_->sent.clear();
  bool saved_before_sleep = false;
  std::thread([&] {
    shell_->shut_down_from_any_thread([&](auto) { saved_before_sleep = std::filesystem::exists(path()); });
  }).join();
  EXPECT_TRUE(saved_before_sleep);
  EXPECT_EQ(bridge_->sent, (Commands{StopBridge{}}));
  auto s = settings::Settings::load_from_file(path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->prodjlink_ip, "169.254.0.1");
}

TEST_F(ShellTest, ShutDownAfterAFailedLoop) {
  make();
  shell_->start_timers(rt::make_channel<GuiCommand>().second);
  bridge_->sent.clear();
  bool slept = false;
  EXPECT_EQ(shell_->shut_down(false, [&](auto) { slept = true; }), 1);
  EXPECT_FALSE(shell_->timers_running());
  EXPECT_TRUE(bridge_->sent.empty());
  EXPECT_FALSE(slept);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A termination signal ends the event loop as closing the window does, so that
// the program goes on to its shut-down (bridge stopped, settings saved) instead
// of dying at once. The signal is sent from another thread, as one may hit any.
TEST(QuitSignals, EachSignalEndsTheEventLoopNormally) {
  qt_app();
  test_support::LogCapture logs;
  ASSERT_TRUE(shell::quit_on_signals());
  const std::pair<int, const char*> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    // Only a guard against a hang: a loop that does not end fails with 7.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(20000);
    QTimer::singleShot(0, [sig = sig] { std::thread([sig] { ::kill(::getpid(), sig); }).join(); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(logs.count(std::string("Received ") + name + ": shutting down"), 1u);
  }
}

TEST(QuitSignals, TheCallbackRunsOnTheEventLoopThreadOncePerSignal) {
  qt_app();
  std::vector<int> got;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(shell::quit_on_signals([&](int sig) {
    got.push_back(sig);
    threads.push_back(std::this_thread::get_id());
    if (got.size() == 2) QCoreApplication::quit();
  }));
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(20000);
  QTimer::singleShot(0, [] {
    ::kill(::getpid(), SIGTERM);
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  ASSERT_TRUE(shell::quit_on_signals());
}

// Started under nohup (SIGHUP ignored) or as a background job of a script
// (SIGINT ignored), the program keeps that choice: a dropped SSH session must
// not end a running bridge. SIGTERM still quits.
TEST(QuitSignals, SignalsIgnoredAtStartStayIgnored) {
  qt_app();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  std::vector<int> got;
  ASSERT_TRUE(shell::quit_on_signals([&](int sig) {
    got.push_back(sig);
    QCoreApplication::quit();
  }));
  for (int sig : {SIGHUP, SIGINT}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << sig;
  }
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(20000);
  // Delivered in order: had either of the first two been caught, it would be first.
  QTimer::singleShot(0, [] {
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(got, (std::vector<int>{SIGTERM}));
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(shell::quit_on_signals());
}

}  // namespace
