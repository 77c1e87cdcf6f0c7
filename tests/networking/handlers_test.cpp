// The observer event handlers, called directly as an observer would call them.

#include "networking/handlers.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "bridge_support.h"
#include "listener_fixture.h"
#include "rt/runtime.h"

namespace {

using namespace networking;
using namespace bridge_support;

// Gives each test its own channel: tx goes into the handlers under test and gui collects what they
// send. logs is the first member, so it is constructed before the others and destroyed after them.
struct Handlers : ::testing::Test {
  Handlers() {
    auto [t, r] = rt::make_channel<GuiCommand>();
    tx = t;
    gui = std::make_unique<GuiLog>(std::move(r));
  }
  test_support::LogCapture logs;
  rt::Sender<GuiCommand> tx;
  std::unique_ptr<GuiLog> gui;
};

struct DeviceCase {
  std::uint8_t number;
  bool player;
};

// Each case makes two messages, so case i is found at 2 * i and 2 * i + 1: number 7, the third
// case, at 4 and 5. The numbers sit on both sides of the player range, with 1 and 6 inside and 0
// and 7 just outside. std::get throws on a message of the wrong type, which fails the test.
TEST_F(Handlers, ProDjLinkDevicesNumberedOneToSixArePlayersTheRestMixers) {
  const auto connected = make_prolink_device_connected_handler(tx);
  const auto disconnected = make_prolink_device_disconnected_handler(tx);
  const DeviceCase cases[] = {{1, true}, {6, true}, {7, false}, {33, false}, {0, false}};
  for (const auto& c : cases) {
    connected("169.254.1.20", c.number, "CDJ-2000NXS2");
    disconnected("169.254.1.20", c.number, "dropped");
  }
  const auto all = gui->all();
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto n = cases[i].number;
    if (cases[i].player) {
      EXPECT_EQ(std::get<DeviceConnected>(all[2 * i]), (DeviceConnected{n, "169.254.1.20", "CDJ-2000NXS2"}));
      EXPECT_EQ(std::get<DeviceDisconnected>(all[2 * i + 1]), (DeviceDisconnected{n, "169.254.1.20"}));
    } else {
      EXPECT_EQ(std::get<MixerConnected>(all[2 * i]), (MixerConnected{n, "169.254.1.20", "CDJ-2000NXS2"}));
      EXPECT_EQ(std::get<MixerDisconnected>(all[2 * i + 1]), (MixerDisconnected{n, "169.254.1.20"}));
    }
  }
  EXPECT_TRUE(logs.lines().empty()) << "device handlers log nothing";
}

// No number range applies here, unlike the handlers above: deck 200 still gives DeviceConnected.
// The last argument of the disconnect, "Engine", does not show up in the message.
TEST_F(Handlers, EveryStageLinqDeckIsAPlayer) {
  const auto connected = make_stagelinq_device_connected_handler(tx);
  const auto disconnected = make_stagelinq_device_disconnected_handler(tx);
  connected("10.0.0.5", 3, "sc5000m");
  connected("10.0.0.5", 4, "sc5000m");
  connected("10.0.0.5", 200, "sc5000m");
  disconnected("10.0.0.5", 3, "Engine");
  const auto all = gui->all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::get<DeviceConnected>(all[0]), (DeviceConnected{3, "10.0.0.5", "sc5000m"}));
  EXPECT_EQ(std::get<DeviceConnected>(all[1]), (DeviceConnected{4, "10.0.0.5", "sc5000m"}));
  EXPECT_EQ(std::get<DeviceConnected>(all[2]), (DeviceConnected{200, "10.0.0.5", "sc5000m"}));
  EXPECT_EQ(std::get<DeviceDisconnected>(all[3]), (DeviceDisconnected{3, "10.0.0.5"}));
}

TEST_F(Handlers, LogWarningAndPortBindLinesComeUnchangedUnderTheBridgeTarget) {
  const std::string what = "ProDJ Link beat/position (CDJ timecodes will stay at 00:00:00:000)";
  // The log handler takes no sender, so the four calls give four lines but two messages. An empty
  // text is still logged as a line of its own.
  make_log_handler()("");
  make_log_handler()("Player 2: CDJ-3000 at 169.254.1.2");
  make_warning_handler(tx)("Another bridge uses Link ID 1");
  make_port_bind_failed_handler(tx)(50001, what, "Address already in use");

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.target, "VelmaridonBridge::networking");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "");
  EXPECT_EQ(lines[1].text, "Player 2: CDJ-3000 at 169.254.1.2");
  EXPECT_EQ(lines[2].level, spdlog::level::warn);
  EXPECT_EQ(lines[2].text, "Another bridge uses Link ID 1");
  EXPECT_EQ(lines[3].level, spdlog::level::warn);
  EXPECT_EQ(lines[3].text, "Link port 50001 bind failed: " + what + " (Address already in use)");

  const auto all = gui->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<Warning>(all[0]).text, "Another bridge uses Link ID 1");
  EXPECT_EQ(std::get<PortBindFailed>(all[1]), (PortBindFailed{50001, what, "Address already in use"}));
}

// The handler has two outputs, the log and the channel. With the GUI side closed it must neither
// throw nor lose the log line.
TEST_F(Handlers, WarningStillLogsWhenTheUiIsGone) {
  gui->close();
  const auto warn = make_warning_handler(tx);
  EXPECT_NO_THROW(warn("late"));
  EXPECT_EQ(logs.count("late"), 1u);
}

// Reports that come while the deck's task is busy are taken together by its
// next pass: every report is acted on, the last one with the deck as it then
// stands, and the new track is sent once.
TEST_F(Handlers, EveryDeckChangeIsActedOnButANewTrackIsSentOnce) {
  rt::Runtime runtime(2);
  auto qtn = fake_qtn::FakeQtn::start().value();
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value();
  auto state = prolink::make_shared_state();
  {
    // The block ends this write access before the handler's task needs the same state.
    auto s = state->write();
    auto& d = s->deck(2);
    d.title = "Night Drive";
    d.track_id = 77;
    d.track_type = 0xff;  // stops after the metadata step
  }
  DeckUpdateContext ctx{runtime.executor(),
                        state,
                        sender,
                        nullptr,
                        std::make_shared<MetaSentMap>(),
                        std::make_shared<TrackIdMap>(),
                        std::make_shared<MixerRoutingTable>(),
                        rt::steady_clock()};
  const auto changed = make_deck_changed_handler(ctx);
  // The number of passes depends on timing: reports that arrive during a pass are merged into the
  // next, so five reports give one to five type 1 packets. Type 2 carries the new track and must
  // come once however many passes there are.
  for (int i = 0; i < 5; ++i) changed(2);
  // One stopped deck packet a pass, at least one pass and at most one a report.
  ASSERT_TRUE(qtn->wait_for(1, 1, 2s));
  ASSERT_TRUE(qtn->wait_for(2, 1, 2s));
  // An upper bound cannot be waited for, so further passes get a little time to show up before the
  // packets are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(qtn->count(1), 5u);
  EXPECT_EQ(qtn->count(2), 1u);

  // A report after the passes: acted on, with the deck's newest state.
  state->write()->deck(2).play_state = 5;
  // Taken before the call, so that the wait below is for a packet beyond those already counted.
  const auto before = qtn->count(1);
  changed(2);
  ASSERT_TRUE(qtn->wait_for(1, before + 1, 2s));
  EXPECT_EQ(qtn->of_type(1).back().field("State")->as_uint(), 5u);
  EXPECT_EQ(qtn->count(2), 1u);
}

TEST_F(Handlers, AReadyCueListIsConvertedAndSentInChunks) {
  rt::Runtime runtime(2);
  auto qtn = fake_qtn::FakeQtn::start().value();
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", qtn->port(), false).value();
  const auto callbacks = make_waveform_callbacks(runtime.executor(), sender);
  // The time is divided by 1000 and sent as float32: 20000 arrives as 20.0. Both names are empty,
  // so names are made up: "1" for the first cue and "B" for the second, which has the 2 and
  // arrives with Hotcue set. The list is not put in time order, as 20000 stays ahead of 1500.
  callbacks.on_cues_ready("e8a0b8d9544debaa77560715c0efc479",
                          {{"", 20000, 0, 0, false, false}, {"", 1500, 0, 2, true, false}}, nullptr);
  ASSERT_TRUE(qtn->wait_for(5, 1, 2s));
  const auto chunk = qtn->of_type(5).at(0);
  EXPECT_EQ(chunk.field("Type")->as_text(), "cues");
  EXPECT_EQ(chunk.field("TotalPackets")->as_uint(), 1u);
  // The chunk's data is the payload map; decode it on its own.
  fake_qtn::Bytes data = {0};
  // The 0 at the front takes the place of the type byte, which decode_datagram removes before it
  // reads the map.
  const auto& bin = chunk.field("Data")->bin;
  data.insert(data.end(), bin.begin(), bin.end());
  const auto payload = fake_qtn::decode_datagram(data);
  ASSERT_TRUE(payload) << payload.error();
  const auto* cues = payload->second.field("Cues");
  ASSERT_TRUE(cues);
  ASSERT_EQ(cues->array.size(), 2u);
  EXPECT_EQ(cues->array[0].field("Name")->as_text(), "1");
  EXPECT_EQ(cues->array[0].field("Time")->kind, fake_qtn::Value::Kind::float32);
  EXPECT_FLOAT_EQ(static_cast<float>(cues->array[0].field("Time")->number), 20.0f);
  EXPECT_EQ(cues->array[0].field("Hotcue")->boolean, false);
  EXPECT_EQ(cues->array[1].field("Name")->as_text(), "B");
  EXPECT_EQ(cues->array[1].field("Hotcue")->boolean, true);
}

// A QTN address the machine cannot reach: every payload fails, and each is a warning at most
// once a period, never an ERROR (an ERROR is a crash report).
TEST_F(Handlers, PayloadsThatCannotReachTheQtnAreRateLimitedWarnings) {
  struct Unreachable final : qtn::DatagramSocket {
    std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override {
      return {ENETUNREACH, std::system_category()};
    }
  };
  // The test thread itself runs this context, in run() below, so failed can be a plain int.
  asio::io_context runtime;
  auto sender = qtn::QtnSender::with_socket(std::make_shared<Unreachable>(), "239.1.2.3:3650");
  const auto callbacks = make_waveform_callbacks(runtime.get_executor(), sender);
  int failed = 0;
  // Five rounds with a cue list and a beat grid each give ten failures. The two kinds are limited
  // separately: the cue warning does not use up the one for beat grids.
  for (int i = 0; i < 5; ++i) {
    callbacks.on_cues_ready("e8a0b8d9544debaa77560715c0efc479", {{"", 20000, 0, 0, false, false}},
                            [&] { ++failed; });
    callbacks.on_beat_grid_ready("e8a0b8d9544debaa77560715c0efc479", {{120.0f, 0.0f, 0, true}}, 4,
                                 [&] { ++failed; });
  }
  runtime.run();
  EXPECT_EQ(failed, 10) << "the manager still hears of every failure";
  std::size_t cue_warnings = 0, grid_warnings = 0;
  for (const auto& l : logs.lines()) {
    EXPECT_NE(l.level, spdlog::level::err) << l.text;
    if (l.text.starts_with("[CUE] Send error: ")) ++cue_warnings;
    if (l.text.starts_with("[BG] Send error: ")) ++grid_warnings;
  }
  EXPECT_EQ(cue_warnings, 1u);
  EXPECT_EQ(grid_warnings, 1u);
}

// A large waveform's chunk identity (a SHA-256 over all of it) is computed on
// the pool for blocking work: one io_context stands for the runtime, another
// for the pool, and until the pool has run nothing leaves. The chunks are the
// same bytes as those of a send that computes it in place.
TEST_F(Handlers, ALargeWaveformsChunkIdentityIsComputedOnThePool) {
  const std::string key = "e8a0b8d9544debaa77560715c0efc479";
  // In eight bits i * 131 repeats every 256 bytes. Adding i >> 11 shifts the pattern every 2048
  // bytes, so byte 0 is 0 and byte 2048 is 1, and distant stretches of the waveform do not all
  // look the same.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(600000);
  for (std::size_t i = 0; i < bytes->size(); ++i)
    (*bytes)[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  const waveform::WaveformBytes waveform = bytes;

  asio::io_context runtime;
  asio::io_context pool;
  auto socket = std::make_shared<listener_test::RecordingSocket>();
  auto sender = qtn::QtnSender::with_socket(socket, "127.0.0.1:1");
  const auto callbacks = make_waveform_callbacks(runtime.get_executor(), sender, pool.get_executor());
  std::atomic<int> ended{0};
  bool delivered = false;
  callbacks.on_waveform_ready(key, waveform, true, [&](bool ok) {
    delivered = ok;
    ++ended;
  });
  // poll() runs what is ready without blocking, and restart() is needed because a context that ran
  // out of work stays stopped. Twenty rounds let follow-up handlers run too, so an early send
  // would have had its chance.
  for (int i = 0; i < 20; ++i) {
    runtime.restart();
    runtime.poll();
  }
  EXPECT_TRUE(socket->sent().empty()) << "a chunk left before the pool ran";
  pool.run();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // Both contexts are driven in turn on this thread, as work on one may post to the other. run_for
  // also lets timers expire, and the limit turns a send that never ends into a failed ASSERT
  // instead of a hang.
  while (ended == 0 && std::chrono::steady_clock::now() < limit) {
    runtime.restart();
    runtime.run_for(10ms);
    pool.restart();
    pool.poll();
  }
  ASSERT_EQ(ended, 1);
  EXPECT_TRUE(delivered);
  const auto sent = socket->sent();

  // The same waveform through a sender that computes the identity itself.
  auto reference_socket = std::make_shared<listener_test::RecordingSocket>();
  auto reference = qtn::QtnSender::with_socket(reference_socket, "127.0.0.1:1");
  asio::io_context io;
  bool reference_ok = false;
  // The lambda has no captures: arguments are kept in the coroutine frame, whereas captures would
  // live in the temporary lambda, which is gone before io.run() runs the body. reference_ok is
  // reached by pointer and outlives the run.
  asio::co_spawn(
      io,
      [](std::shared_ptr<qtn::QtnSender> s, std::string k, waveform::WaveformBytes w,
         bool* ok) -> asio::awaitable<void> {
        *ok = (co_await s->send_waveform(k, w, true)).has_value();
      }(reference, key, waveform, &reference_ok),
      asio::detached);
  io.run();
  ASSERT_TRUE(reference_ok);
  // Makes sure the comparison covers a long send; two empty lists would be equal as well.
  ASSERT_GT(sent.size(), 500u);
  EXPECT_TRUE(sent == reference_socket->sent()) << "the chunks differ from those of the sender alone";
}

}  // namespace
