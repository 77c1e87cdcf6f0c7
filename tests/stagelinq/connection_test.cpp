// The device connection against simulated devices on the loopback interface.

#include "stagelinq/connection.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <thread>

#include "rt/blocking.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "stagelinq-sim/sl_sim.h"
#include "stagelinq/observer.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace stagelinq {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

// Adapts the connection to the awaitable<void> that rt::spawn is given in these tests; the result
// is dropped, since they judge a connection by its log lines and shared state. The context is
// taken by value, so the coroutine frame owns it for the whole run.
asio::awaitable<void> connection_body(DeviceContext c) {
  (void)co_await handle_device_connection(std::move(c));
}

// What the directory phase frames of a greeting: its messages, whole or
// begun, up to the first that cannot be followed.
TEST(Greeting, ItsDirectoryMessagesAreKeptUpToOneThatCannotBeFollowed) {
  // The kept lengths below follow from these sizes: the timestamp takes 44 bytes and the request
  // 20, so the two together give 64. A change to either message in the simulator moves the
  // expected numbers.
  const Token t{};
  const B ts = slsim::timestamp_message(t, 5);
  const B req = slsim::service_request(t);
  const B ann = slsim::service_announcement(t, "StateMap", 9);
  auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // An announcement starts with a 4-byte id and a 16-byte token, so byte 22 falls into the name
  // length behind them. With 0xFF there the length is at least 0xFF00, that is 65280, far over the
  // limit of 1000, and framing stops before this message: 20 bytes are kept, the request alone.
  B long_name = slsim::service_announcement(t, "x", 1);
  long_name[22] = 0xFF;  // 1000 < name length
  struct Case {
    const char* what;
    B bytes;
    // Number of leading bytes that count as framed. A message that has merely begun counts with
    // what is there: 64 + 10 = 74, and two bytes of an id give 44 + 2 = 46. An unknown id counts
    // for nothing and ends the walk, so the valid request behind it is left out too and 44 remain.
    std::size_t kept;
  } cases[] = {
      {"timestamp and request", cat({ts, req}), 64},
      {"then ten bytes of an announcement", cat({ts, req, B(ann.begin(), ann.begin() + 10)}), 74},
      {"then 30 bytes of an announcement", cat({ts, req, B(ann.begin(), ann.begin() + 30)}), 94},
      {"a request and the services, unasked", cat({req, ann, ann}), 20 + 2 * ann.size()},
      {"two bytes of an id", cat({ts, {0, 0}}), 46},
      {"an unknown id", cat({ts, {0, 0, 0, 42}, req}), 44},
      {"a name too long", cat({req, long_name}), 20},
  };
  for (const auto& c : cases) EXPECT_EQ(greeting_framed_length(c.bytes), c.kept) << c.what;
}

struct Connection : ::testing::Test {
  rt::Runtime runtime{2, 1};
  // Guards lines and started, which are filled from runtime threads while the test thread polls
  // them. Tests touch the two without it when no connection is running, before the spawn or after
  // the wait for its end.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Captures what goes to the program's log, which is separate from the on_log lines above: a
  // failed connect shows up here and not there.
  test_support::LogCapture log;
  std::vector<std::string> started;  // services whose client was started, with their ports

  // The connect error of a retry is logged at debug level and would be filtered out at info. The
  // level outlives a single test, hence the reset in TearDown.
  void SetUp() override { rt::set_level(spdlog::level::debug); }
  void TearDown() override { rt::set_level(spdlog::level::info); }

  // Short limits whose proportions matter. A read limit of 250 ms lies well below its phase's
  // deadline of 600 ms, so a silent device ends by the read time-out, while one that sends
  // something every 130 ms gets past each read and runs into the deadline. Tests that need the
  // other order override single values.
  Timings fast() {
    Timings t;
    t.connect_timeout = 500ms;
    t.greeting_deadline = 600ms;
    t.greeting_read = 250ms;
    t.directory_deadline = 600ms;
    t.directory_read = 250ms;
    t.keepalive_every = 30ms;
    t.keepalive_read = 20ms;
    return t;
  }

  DeviceContext context(const slsim::Device& d) {
    DeviceContext c;
    c.device.ip = asio::ip::make_address_v4(d.profile().address);
    c.device.port = d.directory_port();
    c.device.software_name = d.profile().software_name;
    c.token = client_token();
    c.interface_ip = asio::ip::make_address_v4("127.0.0.1");
    c.state = prolink::make_shared_state();
    c.running = std::make_shared<std::atomic<bool>>(true);
    c.deck_base = std::make_shared<std::atomic<std::uint8_t>>(0);
    c.download_tx = make_download_channel();
    c.connected = std::make_shared<std::atomic<bool>>(false);
    c.slot = 1;
    c.connection_id = 7;
    c.callbacks.on_log = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
    c.timings = fast();
    // Copied into both client factories below. An entry joins name and port, as in
    // "BeatInfo:4000", so a test can check that a client got the announced port as well as that it
    // was started.
    auto record = [this](std::string name, std::uint16_t port) {
      std::lock_guard lock(mutex);
      started.push_back(name + ":" + std::to_string(port));
    };
    c.clients.beatinfo = [this, record](const DeviceContext&, std::uint16_t port) {
      record("BeatInfo", port);
      return idle_client();
    };
    c.clients.filetransfer = [this, record](const DeviceContext&, std::uint16_t port, DownloadReceiver) {
      record("FileTransfer", port);
      return idle_client();
    };
    return c;
  }

  // Waits an hour, far longer than a test lasts, so this client ends by being aborted and not by
  // itself. The lambda captures nothing on purpose: the coroutine outlives the lambda object, and
  // a capture would be read after that object is gone. The other spawned coroutines pass what they
  // need as parameters, which are copied into the frame.
  rt::Task idle_client() {
    return rt::spawn(runtime.executor(), "idle client", []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }());
  }

  // Runs one connection to its end.
  bool run(DeviceContext c, std::chrono::milliseconds limit = 5s) {
    // True means the connection came to its end within the limit. Nothing clears running here, so
    // this suits connections that end by themselves, through a fault or a failed connect.
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
    return t.wait_for(limit);
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Matches the start of a line, for those whose tail varies with ports, byte counts or the
  // system's error text. count above wants the whole line.
  std::size_t count_starting(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(part); }));
  }
};

TEST_F(Connection, LearnsServicesAcrossAGreetingThatEndsInsideAMessageThenKeepsAliveAndTearsDown) {
  auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x20);
  profile.opening = slsim::Opening::GreetsFirst;
  slsim::three_services(profile);
  slsim::Device device(sim::local_sockets(), profile);
  // Guards the premise of the test: without a greeting that breaks off inside a message, the check
  // that the begun announcement is read whole would pass without testing anything.
  ASSERT_TRUE(device.profile().greeting_partial_tail);
  auto c = context(device);
  auto state = c.state;
  auto running = c.running;
  auto connected = c.connected;
  // A StateMap client that assigns player 2 and, as it ends, still writes its deck.
  c.clients.statemap = [this](const DeviceContext& ctx, std::uint16_t) {
    // The context goes in as a parameter, so the coroutine has its own copy. The lambda object and
    // the factory's reference are both gone by the time it resumes.
    return rt::spawn(runtime.executor(), "statemap", [](DeviceContext ctx) -> asio::awaitable<void> {
      {
        // The write access is confined to this block. Held across the hour-long wait below, it
        // would shut out everyone else who needs the state, the removal of the decks included.
        auto st = ctx.state->write();
        st->deck(3);
        st->deck(4);
        st->deck_owner[3] = st->deck_owner[4] = ctx.connection_id;
        st->player_by_ip[ctx.device.ip.to_string()] = 3;
      }
      ctx.deck_base->store(3);
      // Its destructor runs when the aborted coroutine's frame is destroyed. The 50 ms pause gives
      // a teardown that does not wait for its clients time to remove the decks first; the late
      // write would then bring deck 3 back, and the check for empty decks would fail.
      struct LastWrite {
        prolink::SharedObserverState state;
        ~LastWrite() {
          std::this_thread::sleep_for(50ms);
          state->write()->deck(3).title = "late";
        }
      } last{ctx.state};
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }(ctx));
  };
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  // Three timestamps received mean that the keep-alive is under way, so the directory phase is
  // over and the clients have been started before running is cleared.
  ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 3; }));
  EXPECT_FALSE(t.finished());
  running->store(false);
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));

  EXPECT_TRUE(connected->load());
  // The greeting, and with it what the device answered meanwhile.
  EXPECT_EQ(count_starting("StageLinQ device initial: msg_id=0x1 "), 1u);
  // The simulator lists the services in the order StateMap, BeatInfo, FileTransfer, while the log
  // line sorts them by name. That is why the indices below run 1, 2, 0.
  const auto& s = device.services();
  EXPECT_EQ(count("StageLinQ: discovered 3 services from JP11: [BeatInfo:" + std::to_string(s[1].second) +
                  ", FileTransfer:" + std::to_string(s[2].second) +
                  ", StateMap:" + std::to_string(s[0].second) + "]"),
            1u);
  EXPECT_EQ(count("StageLinQ service: StateMap on port " + std::to_string(s[0].second)), 1u)
      << "the announcement begun in the greeting is read whole";
  EXPECT_EQ(count_starting("StageLinQ: WARNING"), 0u);
  // BeatInfo and FileTransfer. The StateMap client of this test replaces the factory without
  // recording itself.
  EXPECT_EQ(started.size(), 2u);
  const auto st = state->read();
  EXPECT_TRUE(st->decks.empty()) << "the client ended before the decks were removed";
  EXPECT_TRUE(st->player_by_ip.empty());
  EXPECT_EQ(device.counts().service_requests, 1u);
}

TEST_F(Connection, WithoutFileTransferItWarnsAndStartsTheOthers) {
  auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x30);
  profile.services = {{"StateMap", 0}, {"BeatInfo", 0}, {"Broadcast", 0}};
  slsim::Device device(sim::local_sockets(), profile);
  auto c = context(device);
  auto running = c.running;
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 1; }));
  running->store(false);
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  EXPECT_EQ(count("StageLinQ: WARNING \u2014 no FileTransfer service from device, waveforms unavailable"),
            1u);
  EXPECT_EQ(started, (std::vector<std::string>{"BeatInfo:" + std::to_string(device.port_of("BeatInfo"))}));
}

// A device whose BeatInfo or FileTransfer service starts after it answered:
// once it offers it, it is started as if it had been there from the first
// answer. Without BeatInfo the directory waits for more; with StateMap and
// BeatInfo it ends at once, and FileTransfer comes later.
TEST_F(Connection, AServiceOfferedLateIsStarted) {
  for (const std::string name : {"BeatInfo", "FileTransfer"}) {
    lines.clear();
    started.clear();
    auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x34);
    profile.late_services = {name};
    // The fixture's directory deadline is 600 ms, so at 1 s the phase is over and the service has
    // to be picked up during the keep-alive.
    profile.late_after = 1s;  // past the directory's deadline
    slsim::Device device(sim::local_sockets(), profile);
    auto c = context(device);
    auto running = c.running;
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
    const std::string service = name + ":" + std::to_string(device.port_of(name));
    const auto until = std::chrono::steady_clock::now() + test_support::patient(10s);
    // Also called after the connection has ended, so it takes the lock itself and expects the
    // caller not to hold it.
    const auto has_started = [&] {
      std::lock_guard lock(mutex);
      return std::find(started.begin(), started.end(), service) != started.end();
    };
    while (!has_started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    running->store(false);
    ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
    EXPECT_TRUE(has_started()) << name;
    // Exactly one start: a late announcement must not start the client a second time in a later
    // keep-alive round.
    EXPECT_EQ(std::count(started.begin(), started.end(), service), 1) << name;
    EXPECT_EQ(count("StageLinQ service: " + name + " on port " + std::to_string(device.port_of(name))), 1u)
        << name;
    // Without BeatInfo the phase runs into a limit and says so in one line. Without FileTransfer
    // it ends early, and no such line may appear.
    EXPECT_EQ(count_starting("StageLinQ directory: "), name == "BeatInfo" ? 1u : 0u)
        << name << ": waited for in the directory or not";
  }
}

// However the device opens its directory, the bridge asks at once and takes
// every service it announces: a player that speaks only when asked, one that
// greets first, one that sends its services unasked in its greeting's
// segment. None waits for a deadline or a time-out.
TEST_F(Connection, EveryOpeningOfTheDirectoryGivesTheServicesAtOnce) {
  for (const auto opening :
       {slsim::Opening::AnswersWhenAsked, slsim::Opening::GreetsFirst, slsim::Opening::Unasked}) {
    lines.clear();
    auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x36);
    profile.opening = opening;
    slsim::Device device(sim::local_sockets(), profile);
    auto c = context(device);
    // Raised to 10 s, well beyond the 3 s asked for below: a directory that finished by running
    // into one of these limits would list its services too late for the check.
    c.timings.greeting_read = c.timings.directory_read = c.timings.directory_deadline = 10s;
    auto running = c.running;
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
    const bool listed = test_support::within(test_support::patient(3s), [&] {
      return count_starting("StageLinQ: discovered 6 services from JP11: ") == 1;
    });
    running->store(false);
    ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
    EXPECT_TRUE(listed) << static_cast<int>(opening);
    EXPECT_EQ(count_starting("StageLinQ directory: "), 0u) << static_cast<int>(opening);
    EXPECT_EQ(count_starting("StageLinQ initial read"), 0u) << static_cast<int>(opening);
    EXPECT_EQ(started.size(), 2u) << static_cast<int>(opening);
    EXPECT_EQ(device.counts().service_requests, 1u);
    // The next opening expects exactly two starts again, so the entries of this one must go. The
    // lines are cleared at the top of the loop.
    started.clear();
  }
}

// A device that announces StateMap and BeatInfo and fewer than six services
// is connected once no further announcement came, not at the deadline.
TEST_F(Connection, FewerThanSixServicesEndTheDirectoryOnceTheyPause) {
  for (const std::size_t n : {3, 5}) {
    lines.clear();
    auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x38);
    // The player profile announces six services unless it is cut down, as the preceding test
    // shows, so each case replaces its list.
    if (n == 3) slsim::three_services(profile);
    if (n == 5) slsim::five_services(profile);
    slsim::Device device(sim::local_sockets(), profile);
    auto c = context(device);
    // With both limits at 10 s, the pause after the last announcement is what can bring the
    // listing within the wait below.
    c.timings.directory_read = c.timings.directory_deadline = 10s;
    auto running = c.running;
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
    const std::string line = "StageLinQ: discovered " + std::to_string(n) + " services from JP11: ";
    const bool listed =
        test_support::within(test_support::patient(3s), [&] { return count_starting(line) == 1; });
    running->store(false);
    ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
    EXPECT_TRUE(listed) << n;
    EXPECT_EQ(count_starting("StageLinQ directory: "), 0u) << n;
    started.clear();
  }
}

// A device that answers each of our timestamps (its token beside ours) gets
// no answer to its answers: the two sides would echo each other for ever,
// one more message in flight every keep-alive round.
TEST_F(Connection, AnAnswerToOurTimestampIsNotAnswered) {
  slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x3A));
  auto c = context(device);
  // Slower than the fixture's 30 ms, so that rounds are easy to tell from extra messages. In 1200
  // ms there are 12 rounds and the bound is 13; answers to answers would add to the count round
  // after round and pass it.
  c.timings.keepalive_every = 100ms;
  auto running = c.running;
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 1; }));
  const auto from = device.counts().timestamps;
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1200ms);
  const auto sent = device.counts().timestamps - from;
  // Taken from the time that really went by and read after the count, so a sleep that lasts longer
  // on a busy machine raises the bound along with the number of timestamps. The extra one in the
  // check covers a round at the edge of the interval.
  const auto rounds = (std::chrono::steady_clock::now() - began) / 100ms;
  running->store(false);
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  EXPECT_LE(sent, static_cast<std::size_t>(rounds) + 1) << "one of ours a round, no answers to answers";
}

TEST_F(Connection, ScriptedFaultsEndTheConnection) {
  struct Case {
    slsim::Fault fault;
    std::vector<std::string> lines;  // each must appear once
    // Start of a line that must not appear. It keeps neighbouring outcomes apart: a device that
    // closes at once must not be reported as a read time-out, and one that sent nothing must not
    // be reported as having sent too little.
    std::string absent;
  } cases[] = {
      {slsim::Fault::Silence, {"StageLinQ initial read timeout (got 0 bytes)"}, "StageLinQ: only got"},
      {slsim::Fault::TwelveBytes,
       {"StageLinQ initial read timeout (got 12 bytes)",
        "StageLinQ: only got 12 bytes: 000000014041424344454647"},
       "StageLinQ device initial"},
      {slsim::Fault::CloseAtOnce,
       {"StageLinQ: device closed connection (got 0 bytes)"},
       "StageLinQ initial read"},
      {slsim::Fault::StallMidMessage,
       {"StageLinQ: no services discovered from device"},
       "StageLinQ directory: timeout waiting for services"},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x40);
    profile.opening = slsim::Opening::GreetsFirst;  // the faults of a greeting
    profile.fault = c.fault;
    slsim::Device device(sim::local_sockets(), profile);
    auto ctx = context(device);
    auto connected = ctx.connected;
    ASSERT_TRUE(run(std::move(ctx))) << static_cast<int>(c.fault);
    // Set although the connection failed later: it tells that TCP reached the device, not that the
    // greeting made sense. The test with the refused connect sees it stay false.
    EXPECT_TRUE(connected->load());
    for (const auto& l : c.lines) EXPECT_EQ(count_starting(l), 1u) << l;
    EXPECT_EQ(count_starting(c.absent), 0u) << static_cast<int>(c.fault);
  }
}

TEST_F(Connection, ATricklingGreetingStopsAtTheDeadline) {
  auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x50);
  profile.fault = slsim::Fault::Trickle;
  // A piece every 130 ms arrives within the 250 ms read limit, so no single read times out. Pieces
  // at about 130, 260, 390 and 520 ms pass, and the 600 ms deadline ends the greeting.
  profile.trickle_every = 130ms;
  slsim::Device device(sim::local_sockets(), profile);
  ASSERT_TRUE(run(context(device)));
  EXPECT_EQ(count_starting("StageLinQ: only got "), 1u);
  EXPECT_EQ(count_starting("StageLinQ initial read timeout"), 0u);
}

// A device that keeps sending timestamps never lets an id read time out: the
// directory phase ends at its deadline with the services it has.
TEST_F(Connection, ADirectoryThatKeepsTalkingEndsAtItsDeadline) {
  auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x58);
  profile.fault = slsim::Fault::Timestamping;
  profile.trickle_every = 40ms;
  profile.services = {{"StateMap", 0}, {"FileTransfer", 0}, {"Broadcast", 0}};  // no BeatInfo: no settling
  slsim::Device device(sim::local_sockets(), profile);
  auto c = context(device);
  c.timings.directory_deadline = 300ms;
  // Ten times the deadline, and a timestamp comes every 40 ms besides, so the deadline at 300 ms
  // is what can end the phase.
  c.timings.directory_read = 3s;
  auto running = c.running;
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  const auto until = std::chrono::steady_clock::now() + test_support::patient(5s);
  while (count_starting("StageLinQ: discovered ") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  running->store(false);
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  EXPECT_EQ(count("StageLinQ directory: deadline reached, have 3 services"), 1u);
  EXPECT_EQ(count_starting("StageLinQ directory: timeout"), 0u);
  EXPECT_EQ(count_starting("StageLinQ: discovered 3 services from JP11: "), 1u);
  EXPECT_EQ(started.size(), 1u) << "the clients start after the deadline";
}

TEST_F(Connection, ALostDeviceEndsTheKeepAlive) {
  slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x60));
  auto c = context(device);
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 2; }));
  // running stays true, so the end awaited next can come only from the connection noticing the
  // loss.
  device.close_connections();
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  EXPECT_EQ(count_starting("StageLinQ directory connection lost: "), 1u);
}

// However many services it announced, a device that leaves during the
// keep-alive ends the connection as lost, its decks removed.
TEST_F(Connection, ADeviceThatLeavesIsLostWhateverItAnnounced) {
  struct Case {
    const char* what;
    bool six;
    // With just the device's sending side closed, keep-alive writes still succeed. The loss has to
    // be noticed by reading the end of the stream, which a connection that watches its writes
    // alone would miss.
    bool half_close;  // only its sending side: our writes still go through
  } cases[] = {
      {"three services, closed", false, false},
      {"six services, closed", true, false},
      {"three services, its side closed", false, true},
      {"six services, its side closed", true, true},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto profile = slsim::DeviceProfile::player("127.0.0.1", 0x64);
    if (!c.six) slsim::three_services(profile);
    slsim::Device device(sim::local_sockets(), profile);
    auto ctx = context(device);
    auto state = ctx.state;
    ctx.clients.statemap = [this](const DeviceContext& ctx, std::uint16_t) {
      return rt::spawn(runtime.executor(), "statemap", [](DeviceContext ctx) -> asio::awaitable<void> {
        {
          auto st = ctx.state->write();
          st->deck(1);
          st->deck(2);
          st->deck_owner[1] = st->deck_owner[2] = ctx.connection_id;
        }
        ctx.deck_base->store(1);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }(ctx));
    };
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(ctx)));
    ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 3; })) << c.what;
    if (c.half_close) {
      device.half_close_connections();
    } else {
      device.close_connections();
    }
    EXPECT_TRUE(t.wait_for(test_support::patient(3s))) << c.what;
    EXPECT_EQ(count_starting("StageLinQ directory connection lost: "), 1u) << c.what;
    EXPECT_TRUE(state->read()->decks.empty()) << c.what;
    // After a half close the device's other side is still open. Closing it fully and waiting again
    // lets a connection that missed the loss end before the next case clears the shared lines.
    device.close_connections();
    t.wait_for(test_support::patient(5s));
  }
}

// A StateMap stand-in that gives the device decks 1 and 2 and holds them.
rt::Task holding_statemap(rt::Runtime& runtime, const DeviceContext& ctx) {
  // The decks carry the connection's id as owner and the address is mapped to player 1, which is
  // what the end of the connection has to clear away. The write access ends with the inner block,
  // before the long wait.
  return rt::spawn(runtime.executor(), "statemap", [](DeviceContext ctx) -> asio::awaitable<void> {
    {
      auto st = ctx.state->write();
      st->deck(1);
      st->deck(2);
      st->deck_owner[1] = st->deck_owner[2] = ctx.connection_id;
      st->player_by_ip[ctx.device.ip.to_string()] = 1;
    }
    ctx.deck_base->store(1);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  }(ctx));
}

// The discovery run tells a connection its device stopped announcing itself,
// or came back on another address: the stream still looks fine (a frozen
// player's kernel acknowledges everything), but the connection ends with one
// line saying why, and the decks go.
TEST_F(Connection, ToldTheDeviceIsGoneItEndsWithOneLineAndRemovesTheDecks) {
  struct Case {
    EndSignal::Why why;
    const char* line;
  } cases[] = {
      {EndSignal::Why::Silent,
       "neither announced itself nor streamed for over 5000 ms, closing its connection"},
      {EndSignal::Why::Moved, "now announces itself from 127.0.0.9, closing the old connection"},
  };
  for (const auto& c : cases) {
    lines.clear();
    slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x62));
    auto ctx = context(device);
    // The test keeps a second reference to the signal, because the context with the first one is
    // moved into the connection.
    ctx.end = std::make_shared<EndSignal>();
    auto end = ctx.end;
    auto state = ctx.state;
    ctx.clients.statemap = [this](const DeviceContext& ctx, std::uint16_t) {
      return holding_statemap(runtime, ctx);
    };
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(ctx)));
    ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 3; })) << c.line;
    EXPECT_FALSE(t.finished());
    // The address is passed for both reasons, but just the Moved line names it. The stream itself
    // is healthy at this point, so the end comes from the signal and no "connection lost" line may
    // be written.
    end->request(c.why, asio::ip::make_address_v4("127.0.0.9"));
    ASSERT_TRUE(t.wait_for(test_support::patient(3s))) << c.line;
    EXPECT_EQ(
        count("StageLinQ device at 127.0.0.1:" + std::to_string(device.directory_port()) + " " + c.line), 1u);
    EXPECT_EQ(count_starting("StageLinQ directory connection lost"), 0u) << c.line;
    EXPECT_TRUE(state->read()->decks.empty()) << c.line;
    EXPECT_TRUE(device.wait_until([](const auto& n) { return n.open == 0; })) << "closed at our end";
  }
}

// A device whose timestamp answer cannot be written in the directory phase
// is lost there: no client is started on a broken stream.
TEST_F(Connection, AFailedAnswerInTheDirectoryPhaseEndsTheConnectionAsLost) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const Token tok{};
  // A hand-written device using blocking calls, so the io_context is never run. It borrows the
  // acceptor and the token by reference and is joined before they go out of scope.
  std::thread device([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    asio::write(s, asio::buffer(slsim::timestamp_message(tok, 1)));  // the greeting
    std::uint8_t request[20];
    asio::read(s, asio::buffer(request));
    // The announcement and the timestamp go out in one write, so a service is already known when
    // the answer to the timestamp fails. This makes the check that no client was started
    // meaningful.
    B reply = slsim::service_announcement(tok, "BeatInfo", 4000);
    const B ts = slsim::timestamp_message(tok, 2);
    reply.insert(reply.end(), ts.begin(), ts.end());
    asio::write(s, asio::buffer(reply));
    // Gone at once, with a reset: the answer to that timestamp cannot go out.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  // Serves to fill in a context; the port is then redirected to the acceptor above, so this device
  // is not contacted.
  slsim::Device unused(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x68));
  auto c = context(unused);
  c.device.port = acceptor.local_endpoint().port();
  ASSERT_TRUE(run(std::move(c)));
  device.join();
  EXPECT_EQ(count_starting("StageLinQ directory connection lost: "), 1u);
  EXPECT_EQ(count_starting("StageLinQ: discovered"), 0u);
  EXPECT_TRUE(started.empty());
}

// A BeatInfo client that ends while the device stays connected is started
// again, after the back-off of a failed connect; a run that reached its
// service and lasted starts the count afresh, one that a device drops at once
// does not.
TEST_F(Connection, AServiceClientThatEndsIsStartedAgainWithBackOff) {
  // With a unit of 40 ms, failed runs wait 40, 80 and 160 ms and then stay at the 160 ms cap. A
  // run that reached its service and lasted 200 ms resets the count, so each wait is 40. The last
  // two cases repeat the first and the third with an admission cap of 10 s and expect the same
  // waits: BeatInfo's own cap applies.
  struct Case {
    const char* what;
    bool reaches;
    std::chrono::milliseconds runs;  // before it ends
    std::vector<std::string> waits;  // the first restart lines, in order
    // The longest wait of a device's admission; BeatInfo's own is 160 ms.
    std::chrono::milliseconds admission_cap = 160ms;
  } cases[] = {
      {"never reaching", false, 0ms, {"40", "80", "160", "160"}},
      {"dropped at once", true, 0ms, {"40", "80", "160", "160"}},
      {"reaching and lasting", true, 200ms, {"40", "40", "40", "40"}},
      {"never reaching, admission waiting longer", false, 0ms, {"40", "80", "160", "160"}, 10s},
      {"reaching and lasting, admission waiting longer", true, 200ms, {"40", "40", "40", "40"}, 10s},
  };
  for (const auto& c : cases) {
    lines.clear();
    slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x6A));
    auto ctx = context(device);
    ctx.timings.admission.backoff_unit = 40ms;
    ctx.timings.admission.backoff_cap = c.admission_cap;
    ctx.timings.beatinfo_retry_cap = 160ms;
    auto running = ctx.running;
    auto starts = std::make_shared<std::atomic<int>>(0);
    ctx.clients.beatinfo = [this, starts, c](const DeviceContext& ctx, std::uint16_t) {
      ++*starts;
      // Stands for a client that got through to its service. Together with the length of the run,
      // this decides whether the back-off starts over; reaching it with a run of 0 ms does not.
      if (c.reaches && ctx.client_reached) ctx.client_reached->store(true);
      return rt::spawn(runtime.executor(), "ending beatinfo",
                       [](std::chrono::milliseconds runs) -> asio::awaitable<void> {
                         asio::steady_timer t(co_await asio::this_coro::executor, runs);
                         co_await t.async_wait(asio::use_awaitable);
                       }(c.runs));
    };
    auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(ctx)));
    const auto until = std::chrono::steady_clock::now() + test_support::patient(10s);
    while (*starts < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    running->store(false);
    ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
    // The first start and four restarts, which gives at least the four waiting lines that are
    // compared below.
    ASSERT_GE(*starts, 5) << "started again and again while connected";
    std::vector<std::string> waits;
    {
      std::lock_guard lock(mutex);
      for (const auto& l : lines) {
        const std::string head = "StageLinQ BeatInfo ended, starting it again in ";
        // Cuts off the fixed beginning and the three characters after the number, leaving for
        // example "40".
        if (l.starts_with(head)) waits.push_back(l.substr(head.size(), l.size() - head.size() - 3));
      }
    }
    // A further restart may have been announced before running was cleared, so the list is cut to
    // four. The min keeps a shorter list from being padded with empty strings.
    waits.resize(std::min<std::size_t>(waits.size(), 4));
    EXPECT_EQ(waits, c.waits) << c.what;
    EXPECT_EQ(count_starting("StageLinQ directory connection lost"), 0u) << "the device stays connected";
  }
}

// A client that its abort cannot end at once (held in blocking work) must not
// keep the connection, and with it the device's decks, from ending.
TEST_F(Connection, TheEndDoesNotWaitForeverForAClient) {
  slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x66));
  auto c = context(device);
  c.timings.client_end = 200ms;
  auto running = c.running;
  auto release = std::make_shared<std::atomic<bool>>(false);
  c.clients.beatinfo = [this, release](const DeviceContext&, std::uint16_t) {
    // Aborting the coroutine cannot interrupt a job that already occupies a thread of the blocking
    // pool. The job polls release, which it shares with the test, and holds the client until the
    // test lets go.
    return rt::spawn(runtime.executor(), "stuck", [](auto pool, auto release) -> asio::awaitable<void> {
      auto job = [release] {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return 0;
      };
      (void)co_await rt::run_blocking(pool, std::move(job));
    }(runtime.blocking_executor(), release));
  };
  auto t = rt::spawn(runtime.executor(), "connection", connection_body(std::move(c)));
  ASSERT_TRUE(device.wait_until([](const auto& n) { return n.timestamps >= 1; }));
  running->store(false);
  // An EXPECT and not an ASSERT: a return at this point would skip the release below and leave the
  // job looping in the blocking pool.
  EXPECT_TRUE(t.wait_for(test_support::patient(3s)));
  release->store(true);
  t.wait_for(test_support::patient(5s));
}

// A peer that stops reading: once the socket's buffers are full, the write
// ends at its time limit instead of waiting for ever.
TEST(Writes, APeerThatStopsReadingTimesTheWriteOut) {
  rt::Runtime runtime{2, 1};
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  struct Case {
    const char* what;
    bool framed;
    const char* error;
  } cases[] = {
      {"write_all", false, "write timed out"},
      {"write_frame", true, "write frame payload: write timed out"},
  };
  for (const auto& c : cases) {
    auto ours = std::make_shared<asio::ip::tcp::socket>(runtime.executor());
    ours->open(asio::ip::tcp::v4());
    // A small send buffer against a payload of 8 << 20 bytes, 8 MiB, makes sure that the write
    // cannot finish into the kernel's buffers and has to wait for the peer.
    ours->set_option(asio::socket_base::send_buffer_size(4096));
    ours->connect(acceptor.local_endpoint());
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);  // never read
    // Switched on after the plain blocking connect. That connect succeeds before accept is called,
    // because the listening socket's backlog completes the handshake.
    ours->non_blocking(true);
    // Shared with the coroutine, which may still be writing to it if the wait below fails and the
    // test returns early.
    auto result = std::make_shared<std::optional<std::string>>();
    auto t = rt::spawn(runtime.executor(), "writer",
                       [](SharedStream s, bool framed, auto result) -> asio::awaitable<void> {
                         const Bytes big(8 << 20, 0x55);
                         if (framed) {
                           *result = co_await write_frame(*s, big, 150ms);
                         } else {
                           *result = co_await write_all(*s, big, 150ms);
                         }
                       }(ours, c.framed, result));
    ASSERT_TRUE(t.wait_for(test_support::patient(5s))) << c.what;
    EXPECT_EQ(*result, std::optional<std::string>(c.error)) << c.what;
  }
  runtime.shutdown();
}

TEST_F(Connection, ConnectErrorsGoToTheLog) {
  slsim::Device device(sim::local_sockets(), slsim::DeviceProfile::player("127.0.0.1", 0x70));
  auto c = context(device);
  asio::io_context io;
  // Binds to port 0 to be given a free port and is closed again at once, so that nothing listens
  // there and the connect is refused.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  c.device.port = probe.local_endpoint().port();
  probe.close();
  const std::string where = "127.0.0.1:" + std::to_string(c.device.port);
  for (bool retry : {false, true}) {
    lines.clear();
    log.clear();
    auto ctx = c;
    ctx.is_retry = retry;
    // The copy of the context shares its pointers with c, so each round gets a fresh flag and
    // cannot see a value left by the other.
    ctx.connected = std::make_shared<std::atomic<bool>>(false);
    auto connected = ctx.connected;
    ASSERT_TRUE(run(std::move(ctx)));
    EXPECT_FALSE(connected->load());
    // A first attempt announces itself through on_log and logs its error as a warning. A retry
    // says nothing there and logs at debug level, so an unreachable device does not fill the
    // output.
    EXPECT_EQ(lines, retry ? std::vector<std::string>{}
                           : std::vector<std::string>{"Connecting to StageLinQ device at " + where});
    const std::string text =
        std::string(retry ? "StageLinQ TCP connect error (retry): " : "StageLinQ TCP connect error: ") +
        "connect " + where + ": Connection refused";
    bool found = false;
    for (const auto& l : log.lines()) {
      if (l.text == text) {
        found = true;
        EXPECT_EQ(l.target, "VelmaridonBridge::stagelinq");
        EXPECT_EQ(l.level, retry ? spdlog::level::debug : spdlog::level::warn);
      }
    }
    EXPECT_TRUE(found) << text;
  }
}

}  // namespace
}  // namespace stagelinq
