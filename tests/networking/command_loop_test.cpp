// The command loop driven through NetworkManager, with a StageLinQ observer
// double (no fixed ports) and the recording waveform manager. Starts of the
// real Pro DJ Link observer bind the protocol's ports and are tested in the
// namespace tests.

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "bridge_support.h"

namespace {

using namespace networking;
using namespace bridge_support;

TEST(CommandLoop, IdleBridgeHasEmptySlotsAndTakesSettingsInOrder) {
  BridgeHarness h;
  EXPECT_FALSE(h.bridge->get_deck_snapshots());
  EXPECT_FALSE(h.bridge->current_link_id());

  h.bridge->set_qtn_ip("10.0.0.9");
  h.send(SetQtnPort{4000});
  h.bridge->set_nfs_enabled(true);
  h.bridge->set_deck_shift(true);
  h.bridge->set_link_id(3);
  h.bridge->stop_bridge();
  h.bridge->stop_bridge();
  h.send(PauseBridge{"10.0.0.1", "pioneer"});
  h.barrier();

  std::vector<std::string> texts;
  for (const auto& l : h.logs.lines())
    if (l.target == "VelmaridonBridge::networking") texts.push_back(l.text);
  const std::vector<std::string> expected = {
      "Setting QTN IP to 10.0.0.9",
      "Setting QTN port to 4000",
      "Setting NFS enabled to true",
      "Setting deck shift to true",
      "Setting Link ID to 3 (0=auto)",
      "Stopping bridge",
      "Stopping bridge",
      "Pausing bridge until network adapter 10.0.0.1 returns",
      "Setting multicast enabled to false (applies on next StartBridge)"};
  // The harness's own SetQtnPort comes first.
  ASSERT_GE(texts.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - expected.size(), texts.end()), expected);

  // Nothing ran: no manager was created, and a pause while idle starts no resume watcher.
  EXPECT_TRUE(h.waveforms->calls().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.gui->all().empty());
  EXPECT_FALSE(h.bridge->get_deck_snapshots());
}

// The product's push periods reach each mode's start: 5 ms for StageLinQ,
// 10 ms for Pro DJ Link, each mode from its own setting.
TEST(CommandLoop, EachModesPushLoopGetsItsOwnPeriod) {
  const BridgeConfig product = with_defaults({});
  BridgeConfig custom = product;
  custom.timings.push_period = 17ms;
  custom.timings.statemap_push_period = 3ms;
  struct Case {
    const BridgeConfig* config;
    const char* mode;
    std::chrono::milliseconds period;
  } cases[] = {{&product, "denon", 5ms},
               {&product, "pioneer", 10ms},
               {&product, "Denon", 10ms},
               {&custom, "denon", 3ms},
               {&custom, "pioneer", 17ms}};
  for (const auto& c : cases) {
    const auto options = push_loop_options(*c.config, c.mode);
    EXPECT_EQ(options.period, c.period) << c.mode;
    EXPECT_EQ(options.clock, c.config->clock) << c.mode;
  }
}

struct StartCase {
  const char* what;
  const char* mode;
  const char* ip;
  bool with_stagelinq;
  const char* error;  // expected ERROR line, or null for a start that runs
  const char* tasks;  // expected task list of a start that runs
};

class StartTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTable, StartsTheModesTasksOrReportsWhyNot) {
  const auto& c = GetParam();
  BridgeHarness h([&](BridgeConfig& cfg) {
    if (!c.with_stagelinq) cfg.make_stagelinq_observer = nullptr;
  });
  h.bridge->start_bridge(c.ip, c.mode);
  h.barrier();

  if (c.error) {
    EXPECT_EQ(h.log_count(c.error), 1u);
    EXPECT_EQ(h.log_count("Bridge started"), 0u);
    const auto warnings = h.gui->of<Warning>();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, std::string("The bridge could not start: ") + c.error);
    EXPECT_FALSE(h.bridge->get_deck_snapshots());
    EXPECT_TRUE(h.task_lists().empty());
  } else {
    EXPECT_EQ(h.log_count("Bridge started"), 1u);
    EXPECT_EQ(h.task_lists(), std::vector<std::string>{c.tasks});
    const auto snapshot = h.bridge->get_deck_snapshots();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->empty());  // started, no deck reported yet
    EXPECT_FALSE(h.bridge->current_link_id()) << "StageLinQ publishes no Link ID";
    EXPECT_EQ(h.stagelinq->last()->starts, 1);
  }
  EXPECT_EQ(h.log_count(std::string("Starting bridge: mode=") + c.mode + " ip=" + c.ip +
                        " QTN=127.0.0.1:" + std::to_string(h.qtn->port())),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StartTable,
    ::testing::Values(
        StartCase{"denon", "denon", "10.1.2.3", true, nullptr,
                  "stagelinq discovery, ui_send_loop_statemap, waveform_request_loop, interface_watchdog"},
        StartCase{"denon on 0.0.0.0: no watchdog", "denon", "0.0.0.0", true, nullptr,
                  "stagelinq discovery, ui_send_loop_statemap, waveform_request_loop"},
        StartCase{"denon, observer refuses", "denon", "bad", true,
                  "StageLinQ observer error: invalid IP: bad", nullptr},
        StartCase{"denon without StageLinQ", "denon", "10.1.2.3", false,
                  "StageLinQ observer error: StageLinQ is not available in this build", nullptr},
        StartCase{"Denon is Pro DJ Link", "Denon", "", true,
                  "Observer error: invalid IPv4 address: ", nullptr},
        StartCase{"empty address", "pioneer", "", true, "Observer error: invalid IPv4 address: ", nullptr},
        StartCase{"bad address", "pioneer", "10.0.0", true, "Observer error: invalid IPv4 address: 10.0.0",
                  nullptr}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(CommandLoop, SenderFallsBackToLoopbackOnceAndAFailedStartIsReported) {
  BridgeHarness h;
  {
    std::lock_guard lock(h.senders->mutex);
    h.senders->fail = {"10.9.9.9"};
  }
  const auto port = std::to_string(h.qtn->port());
  h.bridge->set_qtn_ip("10.9.9.9");
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  EXPECT_EQ(h.senders->all(), (std::vector<std::string>{"10.9.9.9:" + port, "127.0.0.1:" + port}));
  EXPECT_EQ(h.log_count("QTN sender error: bind: Cannot assign requested address"), 1u);
  EXPECT_EQ(h.log_count("Bridge started"), 1u);
  EXPECT_TRUE(h.bridge->get_deck_snapshots());

  // Both attempts fail: both errors are logged, the user is told, and the
  // previous run's state is no longer shown.
  {
    std::lock_guard lock(h.senders->mutex);
    h.senders->fail = {"10.9.9.9", "127.0.0.1"};
  }
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  EXPECT_EQ(h.log_count("QTN sender error: bind: Cannot assign requested address"), 3u);
  EXPECT_EQ(h.log_count("Bridge started"), 1u);
  EXPECT_EQ(h.stagelinq->count(), 1u) << "no observer after a failed sender";
  const auto warnings = h.gui->of<Warning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text,
            "The bridge could not start: QTN sender error: bind: Cannot assign requested address");
  EXPECT_FALSE(h.bridge->get_deck_snapshots());
  EXPECT_FALSE(h.bridge->current_link_id());
}

TEST(CommandLoop, FailedObserverLeavesNoStaleStateAndKeepsSenderAndManagerUntilTheNextStop) {
  BridgeHarness h;
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  ASSERT_TRUE(h.bridge->get_deck_snapshots());

  h.bridge->start_bridge("not an address", "pioneer");
  h.barrier();
  EXPECT_FALSE(h.bridge->get_deck_snapshots()) << "the stopped run's state must not look live";
  EXPECT_EQ(h.log_count("Observer error: invalid IPv4 address: not an address"), 1u);

  // The manager of the failed start still takes settings; the stop releases it after clearing.
  h.waveforms->clear_calls();
  h.bridge->set_nfs_enabled(true);
  h.bridge->stop_bridge();
  h.barrier();
  EXPECT_EQ(h.waveforms->calls(), (std::vector<std::string>{"set_nfs_enabled(true)", "clear_cache()"}));
}

TEST(CommandLoop, StartStopStopAndStartOnANewInterface) {
  BridgeHarness h;
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  const auto first = h.stagelinq->last();
  ASSERT_TRUE(first);
  EXPECT_EQ(h.waveforms->calls(), std::vector<std::string>{"set_nfs_enabled(false)"});

  h.bridge->stop_bridge();
  h.bridge->stop_bridge();
  h.barrier();
  EXPECT_EQ(h.log_count("Stopping bridge"), 2u);
  EXPECT_TRUE(eventually([&] { return first->stops == 1; }));  // the stop task is not awaited
  EXPECT_EQ(h.waveforms->count("clear_cache()"), 1u);
  EXPECT_FALSE(h.bridge->get_deck_snapshots());

  h.bridge->start_bridge("10.2.2.2", "denon");
  h.barrier();
  const auto second = h.stagelinq->last();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->ip, "10.2.2.2");
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(second->starts, 1);
  EXPECT_EQ(h.log_count("Bridge started"), 2u);

  // A restart stops the old observer but does not clear the manager's caches.
  h.bridge->start_bridge("10.3.3.3", "denon");
  h.barrier();
  EXPECT_TRUE(eventually([&] { return second->stops == 1; }));
  EXPECT_EQ(h.waveforms->count("clear_cache()"), 1u);
}

TEST(CommandLoop, SettingsActAtOnceOrAtTheNextStart) {
  BridgeHarness h;
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  {
    auto s = h.stagelinq->last()->state()->write();
    auto& d = s->deck(2);
    d.playing = true;
    d.track_type = 0xff;
    const auto now = rt::steady_clock()->now();
    prolink::note_position(*s, d, 1000, now, now);
  }
  ASSERT_TRUE(h.qtn->wait_for_match(
      [](const fake_qtn::Datagram& d) { return d.type == 1 && d.field("Deck")->as_uint() == 2u; }, 2s));

  h.bridge->set_deck_shift(true);
  h.bridge->set_nfs_enabled(true);
  h.bridge->set_link_id(4);
  h.barrier();
  EXPECT_TRUE(h.qtn->wait_for_match(
      [](const fake_qtn::Datagram& d) { return d.type == 1 && d.field("Deck")->as_uint() == 8u; }, 2s))
      << "deck shift acts on the running sender";
  EXPECT_EQ(h.waveforms->count("set_nfs_enabled(true)"), 1u);
  const auto port = std::to_string(h.qtn->port());
  EXPECT_EQ(h.senders->all(), std::vector<std::string>{"127.0.0.1:" + port});

  // The QTN address acts on the running sender; the same address again changes nothing.
  h.bridge->set_qtn_ip("127.0.0.2");
  h.bridge->set_qtn_ip("127.0.0.2");
  h.barrier();
  EXPECT_EQ(h.senders->all(), (std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port}));

  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  EXPECT_EQ(h.senders->all(),
            (std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port, "127.0.0.2:" + port}));
  EXPECT_EQ(h.waveforms->count("set_nfs_enabled(true)"), 2u) << "the new manager gets the stored switch";
  EXPECT_FALSE(h.bridge->current_link_id());
}

TEST(CommandLoop, SnapshotsYieldNothingWhileAWriterHoldsOrAwaitsTheLock) {
  BridgeHarness h;
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  const auto state = h.stagelinq->last()->state();
  {
    auto s = state->write();
    s->deck(3).title = "Song";
  }
  ASSERT_TRUE(h.bridge->get_deck_snapshots());
  EXPECT_EQ(h.bridge->get_deck_snapshots()->at(3).title, "Song");

  {
    auto writer = state->write();
    EXPECT_FALSE(h.bridge->get_deck_snapshots());
  }

  // A writer queued behind a reader also turns the snapshot away.
  std::atomic<bool> writer_waiting{false}, writer_done{false};
  std::optional<rt::ReadGuard<prolink::ObserverState>> reader(state->read());
  std::thread writer([&] {
    writer_waiting = true;
    auto w = state->write();
    writer_done = true;
  });
  ASSERT_TRUE(eventually([&] { return writer_waiting.load(); }));
  ASSERT_TRUE(eventually([&] { return !state->try_read(); })) << "writer never queued";
  EXPECT_FALSE(h.bridge->get_deck_snapshots());
  reader.reset();
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(h.bridge->get_deck_snapshots());
}

TEST(CommandLoop, LostAdapterPausesAndItsReturnRestarts) {
  BridgeHarness h;
  h.bridge->start_bridge("10.5.5.5", "denon");
  h.barrier();
  ASSERT_EQ(h.log_count("Bridge started"), 1u);

  h.probe_up->store(false);
  ASSERT_TRUE(h.gui->wait_count<InterfaceLost>(1));
  ASSERT_TRUE(eventually([&] { return !h.bridge->get_deck_snapshots(); }));
  EXPECT_EQ(h.log_count("[NET] network adapter 10.5.5.5 disconnected — pausing bridge until it returns"), 1u);
  EXPECT_EQ(h.log_count("[NET] bound interface 10.5.5.5 not found (5/5)"), 1u);
  ASSERT_TRUE(
      eventually([&] { return h.log_count("Pausing bridge until network adapter 10.5.5.5 returns") == 1; }));

  h.probe_up->store(true);
  ASSERT_TRUE(h.gui->wait_count<InterfaceRestored>(1));
  ASSERT_TRUE(eventually([&] { return h.log_count("Bridge started") == 2; }));
  EXPECT_EQ(h.stagelinq->count(), 2u);
  EXPECT_EQ(h.stagelinq->last()->ip, "10.5.5.5");
  EXPECT_TRUE(eventually([&] { return h.bridge->get_deck_snapshots().has_value(); }));

  const auto all = h.gui->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<InterfaceLost>(all[0]), (InterfaceLost{"10.5.5.5", "denon"}));
  EXPECT_EQ(std::get<InterfaceRestored>(all[1]), (InterfaceRestored{"10.5.5.5", "denon"}));
}

TEST(CommandLoop, StopWhilePausedCancelsTheResumeWatcher) {
  BridgeHarness h;
  h.bridge->start_bridge("10.5.5.5", "denon");
  h.barrier();
  h.probe_up->store(false);
  ASSERT_TRUE(h.gui->wait_count<InterfaceLost>(1));
  ASSERT_TRUE(
      eventually([&] { return h.log_count("Pausing bridge until network adapter 10.5.5.5 returns") == 1; }));
  h.bridge->stop_bridge();
  h.barrier();
  h.probe_up->store(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.gui->of<InterfaceRestored>().empty());
  EXPECT_EQ(h.log_count("Bridge started"), 1u);
}

// Holds the command loop inside one settings command, SetLinkId 7: its log
// line waits until released, so that the commands sent meanwhile queue
// behind it in a known order, as they do behind a stall of the program.
class LoopHold {
 public:
  LoopHold() { rt::add_sink(sink_); }
  ~LoopHold() {
    release();
    rt::remove_sink(sink_);
  }
  static NetworkCommand command() { return SetLinkId{7}; }
  bool wait_held() const {
    return eventually([&] { return sink_->held.load(); });
  }
  void release() {
    {
      std::lock_guard lock(sink_->mutex);
      sink_->released = true;
    }
    sink_->cv.notify_all();
  }

 private:
  struct Sink final : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()) != "Setting Link ID to 7 (0=auto)") return;
      held = true;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return released; });
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// A restart or pause the bridge decided for itself, queued behind the user's
// Stop or Start that it had not seen: carried out after it, it would undo it.
TEST(CommandLoop, ARestartOrPauseDecidedBeforeTheUsersStopOrStartIsNotCarriedOut) {
  const struct {
    const char* what;
    std::function<void(BridgeHarness&)> before;  // while the bridge runs, before the hold
    NetworkCommand user;                         // the user's command, queued behind the hold
    std::function<void(BridgeHarness&)> decide;  // makes the bridge decide, while held
    std::size_t starts;                          // "Bridge started" lines in the end
    std::size_t pauses;                          // pauses carried out
    bool running;
  } cases[] = {
      {"the watchdog's restart on a new interface behind a Stop", [](BridgeHarness&) {}, StopBridge{},
       [](BridgeHarness& h) {
         h.index->store(7);
         ASSERT_TRUE(eventually([&] {
           return h.log_count(
                      "[NET] network adapter 10.5.5.5 is a new interface (index 7, was 3) — restarting "
                      "bridge") == 1;
         }));
       },
       1, 0, false},
      {"the resume watcher's restart behind a Stop",
       [](BridgeHarness& h) {
         h.probe_up->store(false);
         ASSERT_TRUE(eventually(
             [&] { return h.log_count("Pausing bridge until network adapter 10.5.5.5 returns") == 1; }));
       },
       StopBridge{},
       [](BridgeHarness& h) {
         h.probe_up->store(true);
         ASSERT_TRUE(h.gui->wait_count<InterfaceRestored>(1));
       },
       1, 1, false},
      {"the watchdog's pause behind a Start", [](BridgeHarness&) {}, StartBridge{"10.5.5.5", "denon"},
       [](BridgeHarness& h) {
         h.probe_up->store(false);
         ASSERT_TRUE(eventually([&] {
           return h.log_count(
                      "[NET] network adapter 10.5.5.5 disconnected — pausing bridge until it returns") == 1;
         }));
         h.probe_up->store(true);
       },
       2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeHarness h;
    h.index->store(3);
    h.bridge->start_bridge("10.5.5.5", "denon");
    h.barrier();
    ASSERT_EQ(h.log_count("Bridge started"), 1u);
    c.before(h);
    {
      LoopHold hold;
      h.send(LoopHold::command());
      ASSERT_TRUE(hold.wait_held());
      h.send(c.user);
      c.decide(h);
      std::this_thread::sleep_for(50ms);  // the decided command follows its line
    }
    h.barrier();
    EXPECT_EQ(h.log_count("Bridge started"), c.starts);
    EXPECT_EQ(h.bridge->get_deck_snapshots().has_value(), c.running);
    EXPECT_EQ(h.log_count("Pausing bridge until network adapter 10.5.5.5 returns"), c.pauses);

    // The user's next Start is carried out.
    h.bridge->start_bridge("10.5.5.5", "denon");
    h.barrier();
    EXPECT_EQ(h.log_count("Bridge started"), c.starts + 1);
    EXPECT_TRUE(h.bridge->get_deck_snapshots().has_value());
  }
}

// One adapter, "eth9", whose address the test moves; the probes read it as the system's would.
// The probes share its state: a bridge worker still finishing a task the harness's stop
// aborted may probe after the test (or its row) is over.
struct MovingAdapter {
  struct State {
    std::mutex mutex;
    std::string ip;  // empty: the adapter is gone
    std::string get() {
      std::lock_guard lock(mutex);
      return ip;
    }
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  void set(std::string v) {
    std::lock_guard lock(state->mutex);
    state->ip = std::move(v);
  }
  // The probes of a harness over this adapter; `watch` is the watchdog's period.
  std::function<void(BridgeConfig&)> probes(std::chrono::milliseconds watch) {
    return [s = state, watch](BridgeConfig& c) {
      c.timings.watchdog_period = watch;
      c.probe = [s](const std::string& a) { return !a.empty() && a == s->get(); };
      c.adapter_of = [s](const std::string& a) -> std::optional<platform::Adapter> {
        if (a.empty() || a != s->get()) return std::nullopt;
        return platform::Adapter{"eth9", std::nullopt};
      };
      c.adapter_address = [s](const platform::Adapter& a, const std::string&) -> std::optional<std::string> {
        const auto now = s->get();
        if (a.name != "eth9" || now.empty()) return std::nullopt;
        return now;
      };
    };
  }
};

// The address renewed on the same adapter and, before the watchdog probed, the user's Stop
// and Start: the Start follows the adapter to its new address and tells the window, which
// saves it and says so.
TEST(CommandLoop, AStopAndStartJustAfterARenewalStartOnTheAdaptersNewAddress) {
  MovingAdapter eth9;
  eth9.set("10.5.5.1");
  BridgeHarness h(eth9.probes(std::chrono::hours(1)));
  h.bridge->start_bridge("10.5.5.1", "denon");
  h.barrier();
  ASSERT_EQ(h.log_count("Bridge started"), 1u);
  eth9.set("10.5.5.2");
  h.bridge->stop_bridge();
  h.bridge->start_bridge("10.5.5.1", "denon");
  h.barrier();
  EXPECT_EQ(h.log_count("Bridge started"), 2u);
  EXPECT_EQ(h.stagelinq->last()->ip, "10.5.5.2");
  EXPECT_EQ(h.gui->of<InterfaceAddressChanged>(),
            (std::vector<InterfaceAddressChanged>{{"10.5.5.1", "10.5.5.2", "denon"}}));
  EXPECT_TRUE(h.bridge->get_deck_snapshots().has_value());
  // The next Stop and Start are on the followed address, and another adapter's address is not followed.
  h.bridge->stop_bridge();
  h.bridge->start_bridge("10.9.9.9", "denon");
  h.barrier();
  EXPECT_EQ(h.log_count("Bridge started"), 2u);
  EXPECT_EQ(h.gui->of<InterfaceAddressChanged>().size(), 1u);
}

// A restart the watchdog decided for a new address, and the address moved again before the
// restart could probe it: the restart follows the adapter again, or, with the adapter gone,
// says in the window that it waits for it and follows it when it is back.
TEST(CommandLoop, ARestartWhoseAddressMovedAgainFollowsTheAdapterOrSaysItWaits) {
  const struct {
    const char* what;
    std::string moved_again;  // empty: the adapter is gone
  } cases[] = {{"moved again", "10.5.5.3"}, {"adapter gone", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MovingAdapter eth9;
    eth9.set("10.5.5.1");
    BridgeHarness h(eth9.probes(std::chrono::milliseconds(10)));
    h.bridge->start_bridge("10.5.5.1", "denon");
    h.barrier();
    ASSERT_EQ(h.log_count("Bridge started"), 1u);
    {
      LoopHold hold;
      h.send(LoopHold::command());
      ASSERT_TRUE(hold.wait_held());
      eth9.set("10.5.5.2");
      ASSERT_TRUE(h.gui->wait_count<InterfaceAddressChanged>(1));
      eth9.set(c.moved_again);
      std::this_thread::sleep_for(50ms);  // the watchdog's restart follows its line
    }
    h.barrier();
    if (!c.moved_again.empty()) {
      EXPECT_EQ(h.log_count("Bridge started"), 2u);
      EXPECT_EQ(h.stagelinq->last()->ip, "10.5.5.3");
      EXPECT_EQ(h.gui->of<InterfaceAddressChanged>().back(),
                (InterfaceAddressChanged{"10.5.5.2", "10.5.5.3", "denon"}));
      continue;
    }
    EXPECT_EQ(h.log_count("Bridge started"), 1u);
    EXPECT_EQ(h.gui->of<InterfaceLost>(), (std::vector<InterfaceLost>{{"10.5.5.2", "denon"}}));
    eth9.set("10.5.5.4");
    ASSERT_TRUE(eventually([&] { return h.log_count("Bridge started") == 2; }));
    EXPECT_EQ(h.stagelinq->last()->ip, "10.5.5.4");
    EXPECT_EQ(h.gui->of<InterfaceAddressChanged>().back(),
              (InterfaceAddressChanged{"10.5.5.2", "10.5.5.4", "denon"}));
    EXPECT_EQ(h.gui->of<InterfaceRestored>().size(), 1u);
  }
}

// Port free for a moment: bound and released by the test.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

TEST(CommandLoop, ARestartWaitsForTheAbortedTasksToReleaseTheirPorts) {
  BridgeHarness h;
  // Each run's task holds a port without reuse and lets it go only 300 ms
  // after its abort; a start that did not wait would fail to bind it.
  h.stagelinq->plan = {free_udp_port(), 300ms};
  const auto bound = [&](std::size_t run) {
    return eventually(
        [&] { return h.stagelinq->count() > run && !h.stagelinq->made[run]->bind_results().empty(); });
  };
  h.bridge->start_bridge("10.1.1.1", "denon");
  ASSERT_TRUE(bound(0));
  h.bridge->stop_bridge();  // aborts; the next start waits for the task
  h.bridge->start_bridge("10.1.1.1", "denon");
  ASSERT_TRUE(bound(1));
  h.bridge->start_bridge("10.1.1.1", "denon");  // a restart while running
  ASSERT_TRUE(bound(2));
  h.barrier();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(h.stagelinq->made[i]->bind_results().at(0)) << "run " << i;
  }
  EXPECT_EQ(h.logs.count_containing("did not end within"), 0u);
}

TEST(CommandLoop, ARestartGivesUpWaitingAtTheTimeLimit) {
  BridgeHarness h([](BridgeConfig& c) { c.timings.restart_join_limit = 100ms; });
  h.stagelinq->plan = {free_udp_port(), 10s};  // ignores its abort for far too long
  h.bridge->start_bridge("10.1.1.1", "denon");
  ASSERT_TRUE(
      eventually([&] { return h.stagelinq->count() == 1 && !h.stagelinq->last()->bind_results().empty(); }));
  h.bridge->start_bridge("10.1.1.1", "denon");
  h.barrier();
  EXPECT_EQ(h.log_count("Bridge started"), 2u);
  EXPECT_EQ(h.log_count("Starting although 1 task(s) did not end within 100 ms: stagelinq discovery"), 1u);
}

}  // namespace
