// The StateMap, BeatInfo and FileTransfer rules, driven without a device.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "prolink/deck_verdict.h"
#include "rt/clock.h"
#include "rt/crc32.h"
#include "rt/limits.h"
#include "stagelinq-sim/sl_sim.h"
#include "stagelinq/beatinfo.h"
#include "stagelinq/deck_claim.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/saturate.h"
#include "stagelinq/statemap.h"
#include "stagelinq/stream.h"

namespace stagelinq {
namespace {

using B = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void be32(B& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void be_f64(B& b, double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(u >> s));
}

// A StateMap value message from its layout.
B value_frame(std::string_view path, std::string_view json) {
  B b = {'s', 'm', 'a', 'a', 0, 0, 0, 0};
  for (const auto& part : {slsim::network_string(path), slsim::network_string(json)}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(Saturate, ConversionsFromDoubles) {
  struct Case {
    double v;
    std::uint32_t u32;
    std::uint8_t u8;
  } cases[] = {
      {0.0, 0, 0},
      {-2.5, 0, 0},
      {10.7, 10, 10},
      {255.0, 255, 255},
      {256.0, 256, 255},
      {4294967295.0, 4294967295u, 255},
      {4294967296.0, 4294967295u, 255},
      {kInf, 4294967295u, 255},
      {-kInf, 0, 0},
      {kNaN, 0, 0},
      {-kNaN, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_u32(c.v), c.u32) << c.v;
    EXPECT_EQ(saturate_u8(c.v), c.u8) << c.v;
  }
  EXPECT_EQ(rt::crc32("123456789"), 0xCBF43926u);
}

struct Device {
  DeviceContext ctx;
  std::vector<std::string> logs;
  std::vector<std::string> connected;
  std::vector<std::uint8_t> changed;

  explicit Device(prolink::SharedObserverState state, DownloadSender tx, std::uint64_t id,
                  const char* ip = "169.254.0.2") {
    ctx.device.ip = asio::ip::make_address_v4(ip);
    ctx.state = std::move(state);
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.deck_base = std::make_shared<std::atomic<std::uint8_t>>(0);
    ctx.download_tx = std::move(tx);
    ctx.connection_id = id;
    ctx.callbacks.on_log = [this](const std::string& l) { logs.push_back(l); };
    ctx.callbacks.on_device_connected = [this](const std::string& i, std::uint8_t d, const std::string& n) {
      connected.push_back(i + " " + std::to_string(d) + " " + n);
    };
    ctx.callbacks.on_deck_changed = [this](std::uint8_t d) { changed.push_back(d); };
  }
};

struct StateMap : ::testing::Test {
  prolink::SharedObserverState state = prolink::make_shared_state();
  DownloadSender tx = make_download_channel();
  DownloadReceiver rx = tx.subscribe();
  Device dev{state, tx, 1};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  StateMapSession session{dev.ctx, clock};

  void send(std::string_view path, std::string_view json) { session.handle_frame(value_frame(path, json)); }
  // The moment a load over a loaded deck is gathered for passes.
  void settle() {
    clock->advance(dev.ctx.timings.load_gather);
    session.handle_quiet();
  }
  prolink::DeckState deck(std::uint8_t d) { return state->read()->decks.at(d); }
  std::vector<FileDownloadRequest> requests() {
    std::vector<FileDownloadRequest> out;
    while (auto r = rx.try_receive()) out.push_back(*r);
    return out;
  }
};

TEST_F(StateMap, TheRulesForOneValue) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  ASSERT_TRUE(session.assigned());
  struct Case {
    const char* path;
    const char* json;
    std::function<void(prolink::DeckState&)> before;
    std::function<bool(const prolink::DeckState&)> holds;
    bool wrote;
  };
  const auto none = [](prolink::DeckState&) {};
  const Case cases[] = {
      {"/Engine/Deck1/Track/CurrentBPM", R"({"value":128})", none,
       [](auto& d) { return d.bpm == 128 && d.effective_bpm == 128; }, true},
      {"/Engine/Deck1/Track/CurrentBPM", R"({"value":128})", [](auto& d) { d.effective_bpm = 130; },
       [](auto& d) { return d.bpm == 128 && d.effective_bpm == 130; }, true},
      {"/Engine/Deck2/Track/SongName", R"({"string":"Song"})", none,
       [](auto& d) { return d.title == "Song" && d.track_id == rt::crc32("Song"); }, true},
      {"/Engine/Deck2/Track/SongName", R"({"string":"Song"})", [](auto& d) { d.title = "Song"; },
       [](auto& d) { return d.title == "Song"; }, false},
      {"/Engine/Deck1/Track/SongNameOriginal", R"({"string":"X"})", none,
       [](auto& d) { return d.title.empty(); }, false},
      {"/Engine/Deck1/Track/TrackName", R"({"string":"/a.mp3"})", [](auto& d) { d.play_status = "/b.mp3"; },
       [](auto& d) { return d.play_status == "/b.mp3"; }, false},
      {"/Engine/Deck1/Track/TrackNetworkPath", R"({"string":"/a.mp3"})",
       [](auto& d) { d.play_status = "/b.mp3"; }, [](auto& d) { return d.play_status == "/a.mp3"; }, true},
      {"/Engine/Deck1/Track/ArtistName", R"({"string":""})", [](auto& d) { d.artist = "A"; },
       [](auto& d) { return d.artist.empty(); }, true},
      {"/Engine/Deck1/Track/SampleRate", R"({"value":44100})", none,
       [](auto& d) { return d.sample_rate == 44100; }, true},
      {"/Engine/Deck1/Track/TrackLength", R"({"value":215.5})", none,
       [](auto& d) { return d.track_length_ms == 215500; }, true},
      {"/Engine/Deck1/Track/TrackLength", R"({"value":-3})", [](auto& d) { d.track_length_ms = 9; },
       [](auto& d) { return d.track_length_ms == 0; }, true},
      {"/Engine/Deck1/Track/TrackLength", R"({"value":1e300})", none,
       [](auto& d) { return d.track_length_ms == 4294967295u; }, true},
      {"/Engine/Deck1/Play", R"({"state":true})", none,
       [](auto& d) { return d.playing && d.play_state == 122; }, true},
      {"/Engine/Deck1/Play", R"({"value":0})", [](auto& d) { d.playing = true; },
       [](auto& d) { return !d.playing && d.play_state == 110; }, true},
      {"/Engine/Deck1/PlayState", R"({"value":3})", none,
       [](auto& d) { return d.playing && d.play_state == 3; }, true},
      // A player's PlayState is a boolean: it says what Play says.
      {"/Engine/Deck1/PlayState", R"({"state":true,"type":1})", none,
       [](auto& d) { return d.playing && d.play_state == 122; }, true},
      {"/Engine/Deck1/PlayState", R"({"state":false,"type":1})", [](auto& d) { d.playing = true; },
       [](auto& d) { return !d.playing && d.play_state == 110; }, true},
      // Speed is the pitch fader's position, 0.5 at zero pitch, within the
      // range of SpeedRange (8 % until it is known). Its centre detent is
      // zero pitch exactly: the QTN is told a pitch of 1.0.
      {"/Engine/Deck1/Speed", R"({"type":0,"value":0.500030517578125})", [](auto& d) { d.bpm = 124; },
       [](auto& d) { return d.pitch_percent == 0 && d.effective_bpm == 124; }, true},
      {"/Engine/Deck1/Speed", R"({"type":0,"value":1.0})", none,
       [](auto& d) { return std::abs(d.pitch_percent - 8) < 1e-9; }, true},
      {"/Engine/Deck1/Speed", R"({"type":0,"value":0.0})", none,
       [](auto& d) { return std::abs(d.pitch_percent + 8) < 1e-9; }, true},
      {"/Engine/Deck1/Speed", R"({"type":0,"value":0.25})", [](auto& d) { d.speed_range_percent = 100; },
       [](auto& d) { return std::abs(d.pitch_percent + 50) < 1e-9; }, true},
      // Without BeatInfo, StateMap's speed is the word on the tempo played.
      {"/Engine/Deck1/Speed", R"({"value":0.79})", [](auto& d) { d.bpm = d.effective_bpm = 118; },
       [](auto& d) { return std::abs(d.effective_bpm - 118 * 1.0464) < 1e-9; }, true},
      // A range that comes after the fader reads the fader again.
      {"/Engine/Deck1/SpeedRange", R"({"string":"50","type":4})", [](auto& d) { d.speed_fader = 0.75; },
       [](auto& d) { return std::abs(d.pitch_percent - 25) < 1e-9; }, true},
      {"/Engine/Deck1/SpeedRange", R"({"string":"100","type":4})", none,
       [](auto& d) { return d.speed_range_percent == 100 && d.pitch_percent == 0; }, true},
      {"/Engine/Deck1/SpeedRange", R"({"string":"8","type":4})", none, [](auto&) { return true; }, false},
      {"/Engine/Deck1/SpeedRange", R"({"string":"fast","type":4})", none,
       [](auto& d) { return d.speed_range_percent == 8; }, false},
      {"/Engine/Deck1/SpeedRange", R"({"value":-4})", none,
       [](auto& d) { return d.speed_range_percent == 8; }, false},
      {"/Engine/Deck1/DeckIsMaster", R"({"state":true})", none, [](auto& d) { return d.master; }, true},
      {"/Engine/Deck1/BeatNumber", R"({"value":9})", none,
       [](auto& d) { return d.beat_number == 9 && d.beat_in_bar == 1; }, true},
      {"/Engine/Deck1/BeatNumber", R"({"value":0})", [](auto& d) { d.beat_in_bar = 3; },
       [](auto& d) { return d.beat_number == 0 && d.beat_in_bar == 3; }, true},
      {"/Engine/Deck1/Track/SongLoaded", R"({"state":false})",
       [](auto& d) {
         d.title = "T";
         d.artist = "A";
         d.track_id = 5;
         d.bpm = d.effective_bpm = 120;
         prolink::measure_position(d, 10, rt::Instant{} + 1h);
         d.play_status = "/a.mp3";
         d.sample_rate = 48000;
         d.track_length_ms = 332000;
       },
       [](auto& d) {
         return d.title.empty() && d.artist.empty() && d.track_id == 0 && d.bpm == 0 &&
                d.effective_bpm == 0 && !prolink::own_playhead(d) && d.play_status.empty() &&
                d.sample_rate == 48000 && d.track_length_ms == 0;
       },
       true},
      {"/Engine/Deck1/Track/SongLoaded", R"({"state":true})", [](auto& d) { d.title = "T"; },
       [](auto& d) { return d.title == "T"; }, false},
      {"/Engine/Deck1/ExternalMixerVolume", R"({"value":0.5})", none, [](auto&) { return true; }, false},
      {"/Engine/Deck1/Track/CurrentBPM", "not json", none, [](auto& d) { return d.bpm == 0; }, false},
  };
  for (const auto& c : cases) {
    const std::uint8_t d = std::string_view(c.path).starts_with("/Engine/Deck2") ? 2 : 1;
    {
      auto st = state->write();
      prolink::DeckState fresh = st->decks.at(d);
      fresh.title.clear();
      fresh.artist.clear();
      fresh.play_status.clear();
      fresh.track_id = 0;
      fresh.bpm = fresh.effective_bpm = fresh.pitch_percent = 0;
      fresh.playing = fresh.master = false;
      fresh.play_state = 0;
      fresh.beat_number = 0;
      fresh.beat_in_bar = 1;
      fresh.track_length_ms = 0;
      fresh.sample_rate = 0;
      fresh.speed_fader.reset();
      fresh.speed_range_percent = 8;
      c.before(fresh);
      st->decks[d] = fresh;
    }
    dev.changed.clear();
    send(c.path, c.json);
    settle();
    EXPECT_TRUE(c.holds(deck(d))) << c.path << " " << c.json;
    EXPECT_EQ(dev.changed == std::vector<std::uint8_t>{d}, c.wrote) << c.path << " " << c.json;
  }
}

TEST_F(StateMap, PlayerNumberAssignsDecksAndReplaysWhatCameBefore) {
  send("/Engine/Deck1/Track/SongName", R"({"string":"First"})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"Second"})");
  send("/Engine/Deck2/Track/TrackNetworkPath", R"({"string":"net://dev/Music/a.mp3"})");
  send("/Engine/Deck3/Play", R"({"state":true})");  // a deck the device does not own
  send("/Client/Preferences/Player", R"({"value":0})");
  send("/Client/Preferences/Player", R"({"string":"5"})");
  EXPECT_FALSE(session.assigned());
  EXPECT_EQ(session.pending(), 2u) << "latest value per path, and no Deck3";
  EXPECT_TRUE(state->read()->decks.empty());

  send("/Client/Preferences/Player", R"({"string":"2"})");
  ASSERT_EQ(session.deck_base(), 3);
  EXPECT_EQ(dev.ctx.deck_base->load(), 3);
  EXPECT_EQ(dev.connected, (std::vector<std::string>{"169.254.0.2 3 sc5000m", "169.254.0.2 4 sc5000m"}));
  EXPECT_EQ(deck(3).title, "Second");
  EXPECT_EQ(deck(3).name, "sc5000m");
  EXPECT_EQ(deck(3).track_type, 0xFF);
  EXPECT_FALSE(deck(4).playing);
  EXPECT_EQ(state->read()->player_by_ip.at("169.254.0.2"), 3);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u) << "the track loaded before the number is fetched";
  EXPECT_EQ(reqs[0].deck, 4);
  EXPECT_EQ(reqs[0].path, "/Music/a.mp3");
  EXPECT_EQ(reqs[0].title, "a.mp3");
  send("/Client/Preferences/Player", R"({"string":"1"})");
  EXPECT_EQ(session.deck_base(), 3) << "assigned once";
}

TEST_F(StateMap, PendingValuesAreBounded) {
  for (int i = 0; i < 200; ++i) send("/Engine/Deck1/X" + std::to_string(i), R"({"value":1})");
  EXPECT_EQ(session.pending(), kMaxPendingPaths);
}

TEST_F(StateMap, PendingValuesAreBoundedInBytes) {
  const std::string big(60 * 1024, 'x');
  send("/Engine/Deck1/Track/SongName", R"({"string":")" + std::string(70 * 1024, 'y') + R"("})");
  EXPECT_EQ(session.pending(), 0u) << "a value above 64 KiB is not kept";
  for (int i = 0; i < 40; ++i) send("/Engine/Deck1/X" + std::to_string(i), R"({"string":")" + big + R"("})");
  EXPECT_LE(session.pending_bytes(), kMaxPendingBytes);
  EXPECT_GE(session.pending(), 15u);
  EXPECT_LT(session.pending(), 40u);
  // The newest value of a kept path replaces the old one's bytes.
  const auto before = session.pending_bytes();
  send("/Engine/Deck1/X0", R"({"value":1})");
  EXPECT_LT(session.pending_bytes(), before);
}

// Frames that cannot be read count against the first lines' bound like any
// other; after it, their lines are rate-limited.
TEST_F(StateMap, AFloodOfUnreadableFramesWritesBoundedLines) {
  for (int i = 0; i < 50'000; ++i) session.handle_frame(i % 2 ? B{} : B{'s', 'm', 'a', 'a', 0, 0, 0, 9});
  const auto count = [&](std::string_view start) {
    return std::count_if(dev.logs.begin(), dev.logs.end(),
                         [&](const auto& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(count("StageLinQ StateMap frame #"), 20);
  EXPECT_EQ(count("StageLinQ StateMap: failed to parse frame"), 21) << "20, then one a period";
  EXPECT_LE(dev.logs.size(), 41u);
  // Values after the flood are still read and shown.
  send("/Client/Preferences/Player", R"({"string":"1"})");
  EXPECT_TRUE(session.assigned());
  EXPECT_EQ(dev.logs.back().substr(0, 21), "StageLinQ: device 169");
}

// The player subscribes on our connection as on a mixer's: its frame is
// read, left unanswered, and no error is said of it.
TEST_F(StateMap, ThePlayersOwnSubscriptionIsNoError) {
  B sub = {'s', 'm', 'a', 'a', 0, 0, 0x07, 0xD2};
  const auto path = slsim::network_string("/Mixer/NumberOfChannels");
  sub.insert(sub.end(), path.begin(), path.end());
  be32(sub, 0xFFFFFFFF);
  ASSERT_EQ(sub.size(), 62u);
  session.handle_frame(sub);
  for (const auto& l : dev.logs) EXPECT_FALSE(l.starts_with("StageLinQ StateMap: failed to parse")) << l;
  send("/Client/Preferences/Player", R"({"string":"1"})");
  EXPECT_TRUE(session.assigned());
}

// A track path longer than 4096 bytes is refused with one line; none reaches
// the deck, the download channel or more lines.
TEST_F(StateMap, OverlongTrackPathsAreRefused) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  dev.logs.clear();
  const std::string at_limit = "net://d/" + std::string(kMaxTrackPathBytes - 8, 'a');
  const std::string over = "net://d/" + std::string(kMaxTrackPathBytes - 7, 'b');
  for (int i = 0; i < 50; ++i) {
    send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":")" + over + R"("})");
    send("/Engine/Deck2/Track/TrackName", R"({"string":")" + over + R"("})");
  }
  EXPECT_TRUE(deck(1).play_status.empty());
  EXPECT_TRUE(deck(2).play_status.empty());
  EXPECT_TRUE(requests().empty());
  const auto refused = std::count_if(dev.logs.begin(), dev.logs.end(), [](const auto& l) {
    return l.starts_with("StageLinQ: refused a track path");
  });
  EXPECT_EQ(refused, 1);
  for (const auto& l : dev.logs) EXPECT_LT(l.size(), 2000u) << l.substr(0, 80);
  send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":")" + at_limit + R"("})");
  settle();  // a load onto an empty deck is written whole
  EXPECT_EQ(deck(1).play_status, at_limit);
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, at_limit.substr(7));
}

// A document `depth` containers deep that carries the string `s`.
std::string nested(std::string_view s, std::size_t depth) {
  return R"({"string":")" + std::string(s) + R"(","x":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// A value nested 64 deep is read; one deeper is refused with one line a
// period that names the device, and reaches no deck.
TEST_F(StateMap, DeeplyNestedValuesAreRefused) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  dev.logs.clear();
  send("/Engine/Deck1/Track/ArtistName", nested("at the bound", 64));
  settle();
  EXPECT_EQ(deck(1).artist, "at the bound");
  for (int i = 0; i < 20; ++i) {
    send("/Engine/Deck1/Track/ArtistName", nested("too deep", 65));
    send("/Engine/Deck2/Track/SongName", nested("too deep", 65));
  }
  EXPECT_EQ(deck(1).artist, "at the bound");
  EXPECT_TRUE(deck(2).title.empty());
  const auto refused = std::count_if(dev.logs.begin(), dev.logs.end(), [](const auto& l) {
    return l.starts_with("StageLinQ: refused a state value nested deeper than 64 levels") &&
           l.find("169.254.0.2") != std::string::npos;
  });
  EXPECT_EQ(refused, 1);
  // Brackets inside a string are text, not nesting.
  send("/Engine/Deck1/Track/ArtistName", R"({"string":")" + std::string(100, '[') + R"("})");
  settle();
  EXPECT_EQ(deck(1).artist, std::string(100, '['));
}

// A frame of the largest size that is nothing but opening brackets is
// refused without a stack or memory in step with its depth: it is read here
// on a thread with a small stack.
TEST(StateMapValue, AFrameOfBracketsIsRefusedUnbuilt) {
  const std::string brackets((kMaxFrameBytes - 100) / 2, '[');
  const auto frame = value_frame("/Engine/Deck1/Track/ArtistName", brackets);
  ASSERT_LE(frame.size(), kMaxFrameBytes);
  std::vector<std::string> logs;
  bool done = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  struct Job {
    const B* frame;
    const std::string* brackets;
    std::vector<std::string>* logs;
    bool* done;
  } job{&frame, &brackets, &logs, &done};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto& j = *static_cast<Job*>(p);
                  auto state = prolink::make_shared_state();
                  Device dev(state, make_download_channel(), 1);
                  StateMapSession session(dev.ctx);
                  session.handle_frame(value_frame("/Client/Preferences/Player", R"({"string":"1"})"));
                  session.handle_frame(*j.frame);
                  *j.logs = dev.logs;
                  *j.done = state->read()->decks.at(1).artist.empty() &&
                            !parse_state_value_string(*j.brackets) && !parse_state_value_bool(*j.brackets) &&
                            !parse_state_value_f64(*j.brackets);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(done);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const auto& l) {
                            return l.starts_with("StageLinQ: refused a state value nested deeper than 64");
                          }),
            1);
}

TEST_F(StateMap, ANewTrackRequestsItsOwnPathAndTitle) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"Old"})");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(dev.logs.back(), "StageLinQ state: path=/Engine/Deck1/Track/SongName value={\"string\":\"Old\"}");
  send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":"net://d/old.mp3"})");
  send("/Engine/Deck1/Track/TrackName", R"({"string":"old.mp3"})");
  EXPECT_TRUE(requests().empty()) << "a load onto an empty deck is gathered too";
  settle();
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].title, "Old");
  EXPECT_EQ(r[0].path, "/old.mp3");
  // The title of the next track comes before its path: no request for the old file.
  send("/Engine/Deck1/Track/SongName", R"({"string":"New"})");
  EXPECT_TRUE(requests().empty());
  send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":"net://d/new.mp3"})");
  EXPECT_TRUE(requests().empty()) << "the load is gathered";
  settle();
  r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].title, "New");
  EXPECT_EQ(r[0].path, "/new.mp3");
  // Unloaded, then the same file again: a change, so a request.
  send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
  send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":"net://d/new.mp3"})");
  settle();
  EXPECT_EQ(requests().size(), 1u);
}

// A track loaded over a loaded deck comes without "SongLoaded false" as a
// burst of the values that changed, one a message, in any order; a value
// that did not change is not sent again, or is. Until the burst is written
// the deck holds the old track whole; then the new track whole, in one
// write, with no position or tempo of the old one.
TEST_F(StateMap, ATrackLoadedOverALoadedDeckGetsEveryValueOfTheNewOneAtOnce) {
  struct Track {
    const char* title;
    const char* artist;
    const char* path;  // TrackNetworkPath, or TrackName when it has no "net://"
    double seconds;
    double bpm;
  };
  const Track old_track{"Old", "Old Artist", "net://d/Music/old.mp3", 300, 124};
  enum Field { Title, Artist, Path, Length, Bpm };
  struct Case {
    const char* name;
    Track before, after;
    bool resend_unchanged;
  };
  const Case kinds[] = {
      {"every value another", old_track, {"New", "New Artist", "net://d/Music/new.mp3", 200, 128}, false},
      {"the same artist", old_track, {"New", "Old Artist", "net://d/Music/new.mp3", 200, 128}, false},
      {"the same artist, sent again",
       old_track,
       {"New", "Old Artist", "net://d/Music/new.mp3", 200, 128},
       true},
      {"the same length", old_track, {"New", "New Artist", "net://d/Music/new.mp3", 300, 128}, false},
      {"the same artist, length and tempo",
       old_track,
       {"New", "Old Artist", "net://d/Music/new.mp3", 300, 124},
       false},
      {"the same artist, length and tempo, sent again",
       old_track,
       {"New", "Old Artist", "net://d/Music/new.mp3", 300, 124},
       true},
      {"the same title by another artist",
       old_track,
       {"Old", "New Artist", "net://d/Music/new.mp3", 300, 124},
       false},
      {"a device that names its files",
       {"Old", "Old Artist", "old.mp3", 300, 124},
       {"New", "Old Artist", "new.mp3", 300, 128},
       false},
      {"the same track sent again", old_track, old_track, true},
  };
  send("/Client/Preferences/Player", R"({"string":"1"})");
  const auto value = [](const Track& t, Field f) -> std::pair<std::string, std::string> {
    const auto text = [](std::string_view v) { return R"({"string":")" + std::string(v) + R"("})"; };
    switch (f) {
      case Title:
        return {"/Engine/Deck1/Track/SongName", text(t.title)};
      case Artist:
        return {"/Engine/Deck1/Track/ArtistName", text(t.artist)};
      case Path:
        return {std::string_view(t.path).starts_with("net://") ? "/Engine/Deck1/Track/TrackNetworkPath"
                                                               : "/Engine/Deck1/Track/TrackName",
                text(t.path)};
      case Length:
        return {"/Engine/Deck1/Track/TrackLength", fmt::format(R"({{"value":{}}})", t.seconds)};
      case Bpm:
        return {"/Engine/Deck1/Track/CurrentBPM", fmt::format(R"({{"value":{}}})", t.bpm)};
    }
    return {};
  };
  const auto same = [](const Track& a, const Track& b, Field f) {
    switch (f) {
      case Title:
        return std::string_view(a.title) == b.title;
      case Artist:
        return std::string_view(a.artist) == b.artist;
      case Path:
        return std::string_view(a.path) == b.path;
      case Length:
        return a.seconds == b.seconds;
      case Bpm:
        return a.bpm == b.bpm;
    }
    return false;
  };
  // The tempo is a live value: one that comes before the load's first other
  // value is written at once.
  const auto holds_track = [](const prolink::DeckState& d, const Track& t) {
    return d.title == t.title && d.track_id == rt::crc32(t.title) && d.artist == t.artist &&
           d.play_status == t.path && d.track_length_ms == t.seconds * 1000;
  };
  const auto holds = [&](const prolink::DeckState& d, const Track& t) {
    return holds_track(d, t) && d.bpm == t.bpm;
  };
  const rt::Instant cued = rt::Instant{} + std::chrono::hours(1);
  std::size_t loads = 0;
  // A slow device spreads a load's values over up to a second.
  for (const auto spread : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)})
    for (const auto& c : kinds) {
      std::vector<Field> order = {Title, Artist, Path, Length, Bpm};
      do {
        std::string name = std::string(c.name) + ", " + std::to_string(spread.count()) + " ms apart, order ";
        for (Field f : order) name += "TAPLB"[f];
        send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
        for (Field f : {Title, Artist, Path, Length, Bpm}) {
          clock->advance(spread);
          const auto [path, json] = value(c.before, f);
          send(path, json);
          if (f != Bpm) {
            EXPECT_TRUE(deck(1).title.empty() && deck(1).artist.empty())
                << name << ": nothing of a load onto an empty deck before it is whole";
          }
        }
        settle();
        ASSERT_TRUE(holds(deck(1), c.before)) << name << ": a load onto an empty deck is written whole";
        {
          auto st = state->write();
          prolink::measure_position(st->decks.at(1), 13960, cued);
        }
        requests();
        const auto generation = deck(1).track_gen;
        // A track that differs in every value is whole with its last one, and written at once.
        const bool whole = !same(c.before, c.after, Title) && !same(c.before, c.after, Artist) &&
                           !same(c.before, c.after, Path) && !same(c.before, c.after, Length) &&
                           !same(c.before, c.after, Bpm) && order.front() != Bpm;
        for (Field f : order) {
          if (same(c.before, c.after, f) && !c.resend_unchanged) continue;
          // A value sent again unchanged comes between the others: a slow device's gaps are between changes.
          if (!same(c.before, c.after, f)) clock->advance(spread);
          const auto [path, json] = value(c.after, f);
          send(path, json);
          if (whole && f == order.back()) break;
          EXPECT_TRUE(holds_track(deck(1), c.before))
              << name << ", after " << path << ": the old track, whole";
          EXPECT_TRUE(requests().empty()) << name << ", after " << path;
        }
        const bool another = !same(c.before, c.after, Title) || !same(c.before, c.after, Artist) ||
                             !same(c.before, c.after, Path);
        if (another && !whole) {
          EXPECT_TRUE(deck(1).loading) << name << ": held back while gathered";
        }
        if (whole) {
          EXPECT_TRUE(holds(deck(1), c.after)) << name << ": written with its last value";
        }
        settle();
        const auto d = deck(1);
        EXPECT_FALSE(d.loading) << name;
        EXPECT_TRUE(holds(d, c.after)) << name << ": " << d.title << " / " << d.artist << " / "
                                       << d.play_status << " / " << d.track_length_ms << " / " << d.bpm;
        EXPECT_EQ(d.track_gen - generation, another ? 1u : 0u) << name << ": one track change";
        EXPECT_EQ(prolink::own_playhead(d) != nullptr, !another) << name << ": the old track's playhead";
        EXPECT_EQ(d.playhead.position_ms, 13960) << name;
        if (another) {
          EXPECT_EQ(d.effective_bpm, c.after.bpm) << name;
        }
        const auto r = requests();
        if (same(c.before, c.after, Path)) {
          EXPECT_TRUE(r.empty()) << name;
        } else {
          EXPECT_EQ(r.size(), 1u) << name;
          for (const auto& one : r) {
            EXPECT_EQ(one.path, strip_net_prefix(c.after.path)) << name;
            EXPECT_EQ(one.title, c.after.title) << name;
          }
        }
        ++loads;
      } while (std::next_permutation(order.begin(), order.end()));
    }
  EXPECT_EQ(loads, 2 * std::size(kinds) * 120);
}

// A slow device spreads a load over a second or more, in any order, and some
// send every value again every 100 ms. Read as the stream is (a quiet read
// when a gathered load is due), every load is one track change, the deck holds
// one track whole at every moment (so no packet pairs one track's title,
// artist, length or tempo with another's, nor with another's playhead), is
// held back while the load is gathered, and holds the new track within half a
// second of the load's last value: at once when that value made it whole.
TEST_F(StateMap, ALoadSpreadOverASecondOrMoreIsOneLoadWrittenWhole) {
  struct Track {
    std::string title, artist, name, path;  // no TrackName value when `name` is empty
    double seconds, bpm;
  };
  const Track old_track{"Old", "Old Artist", "old.mp3", "net://d/Music/old.mp3", 300, 124};
  enum Field { Title, Artist, Name, Path, Length, Bpm };
  const auto value = [](const Track& t, Field f) -> std::optional<std::pair<std::string, std::string>> {
    const auto text = [](std::string_view v) { return R"({"string":")" + std::string(v) + R"("})"; };
    switch (f) {
      case Title:
        return std::pair{"/Engine/Deck1/Track/SongName", text(t.title)};
      case Artist:
        return std::pair{"/Engine/Deck1/Track/ArtistName", text(t.artist)};
      case Name:
        if (t.name.empty()) return std::nullopt;
        return std::pair{"/Engine/Deck1/Track/TrackName", text(t.name)};
      case Path:
        return std::pair{"/Engine/Deck1/Track/TrackNetworkPath", text(t.path)};
      case Length:
        return std::pair{"/Engine/Deck1/Track/TrackLength", fmt::format(R"({{"value":{}}})", t.seconds)};
      case Bpm:
        return std::pair{"/Engine/Deck1/Track/CurrentBPM", fmt::format(R"({{"value":{}}})", t.bpm)};
    }
    return std::nullopt;
  };
  const auto take = [](Track& device, const Track& next, Field f) {
    switch (f) {
      case Title:
        device.title = next.title;
        break;
      case Artist:
        device.artist = next.artist;
        break;
      case Name:
        device.name = next.name;
        break;
      case Path:
        device.path = next.path;
        break;
      case Length:
        device.seconds = next.seconds;
        break;
      case Bpm:
        device.bpm = next.bpm;
        break;
    }
  };
  struct Row {
    Track next;
    std::chrono::milliseconds spread;  // from the load's first value to its last
    bool every_value_another;          // the load can be known whole
  };
  const Track whole_one{"New", "New Artist", "new.mp3", "net://d/Music/new.mp3", 200, 128};
  const Track same_artist{"New", "Old Artist", "new.mp3", "net://d/Music/new.mp3", 200, 128};
  // Four values 450 ms apart; the tempo is the old track's, so never known whole.
  const Track four{"Third", "Third Artist", "", "net://d/Music/third.mp3", 200, 124};
  const Row rows[] = {{whole_one, 1000ms, true},
                      {whole_one, 1500ms, true},
                      {same_artist, 1000ms, false},
                      {same_artist, 1500ms, false},
                      {four, 1350ms, false}};
  const auto holds = [](const prolink::DeckState& d, const Track& t) {
    return d.title == t.title && d.artist == t.artist && d.play_status == t.path &&
           d.track_length_ms == t.seconds * 1000 && d.effective_bpm == t.bpm;
  };
  send("/Client/Preferences/Player", R"({"string":"1"})");
  constexpr auto kResendEvery = 100ms;
  std::size_t loads = 0;
  for (const auto& row : rows)
    for (const bool resend : {false, true}) {
      // The values that differ, in every order.
      std::vector<Field> order;
      for (Field f : {Title, Artist, Name, Path, Length, Bpm})
        if (value(old_track, f) != value(row.next, f) && value(row.next, f)) order.push_back(f);
      do {
        std::string name = fmt::format("{} / {} over {} ms{}, order ", row.next.title, row.next.artist,
                                       row.spread.count(), resend ? ", every value again every 100 ms" : "");
        for (Field f : order) name += "TANPLB"[f];
        // The old track, loaded onto the empty deck at once.
        send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
        for (Field f : {Title, Artist, Name, Path, Length, Bpm})
          if (const auto v = value(old_track, f)) send(v->first, v->second);
        settle();
        ASSERT_TRUE(holds(deck(1), old_track)) << name;
        prolink::measure_position(state->write()->decks.at(1), 100000, clock->now());
        const auto generation = deck(1).track_gen;

        // What the device holds as it goes: its values change one by one.
        Track device = old_track;
        const auto gap = row.spread / static_cast<int>(order.size() - 1);
        const rt::Instant start = clock->now();
        const rt::Instant end = start + row.spread + 1s;
        const rt::Instant last_value = start + row.spread;
        // A TrackName after the TrackNetworkPath names nothing new: the track can be whole before it.
        std::size_t last_named = order.size() - 1;
        if (order.back() == Name) --last_named;
        const rt::Instant last_naming = start + gap * static_cast<int>(last_named);
        std::optional<rt::Instant> told;
        std::size_t sent = 0;
        rt::Instant next_resend = start + kResendEvery;
        for (rt::Instant t = start; t <= end;) {
          clock->set(t);
          bool read = false;
          if (sent < order.size() && t == start + gap * static_cast<int>(sent)) {
            take(device, row.next, order[sent]);
            const auto v = value(device, order[sent]);
            send(v->first, v->second);
            ++sent;
            read = true;
          }
          if (resend && t == next_resend) {
            for (Field f : {Title, Artist, Name, Path, Length, Bpm})
              if (const auto v = value(device, f)) send(v->first, v->second);
            send("/Engine/Deck1/Play", R"({"state":true})");
            next_resend += kResendEvery;
            read = true;
          }
          if (!read) session.handle_quiet();
          const auto d = deck(1);
          const bool old_held = holds(d, old_track), new_held = holds(d, row.next);
          ASSERT_TRUE(old_held || new_held)
              << name << " at " << rt::ms_between(start, t) << " ms: " << d.title << " / " << d.artist
              << " / " << d.play_status << " / " << d.track_length_ms << " / " << d.effective_bpm;
          if (old_held) {
            // A tempo alone is a live value, written at once.
            const bool gathering =
                std::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sent),
                            [](Field f) { return f != Bpm; });
            EXPECT_EQ(d.loading, gathering) << name << " at " << rt::ms_between(start, t) << " ms: held back";
            EXPECT_TRUE(prolink::own_playhead(d)) << name << ": the old track's playhead";
          } else {
            if (!told) told = t;
            EXPECT_FALSE(d.loading) << name;
            EXPECT_FALSE(prolink::own_playhead(d)) << name << ": not the old track's playhead";
          }
          // On to the next moment anything is read: a value, a value sent again, a load due.
          rt::Instant next = end + 1ms;
          if (sent < order.size()) next = std::min(next, start + gap * static_cast<int>(sent));
          if (resend) next = std::min(next, next_resend);
          if (const auto due = session.next_load_in()) next = std::min(next, t + std::max(*due, 1ms));
          t = next;
        }
        ASSERT_EQ(sent, order.size()) << name;
        ASSERT_TRUE(told) << name << ": the new track is written";
        EXPECT_GE(*told, last_naming) << name << ": not before the load's last value that names it";
        EXPECT_LE(*told - last_value, 500ms) << name << ": told within half a second of its last value";
        // A tempo before the load began was written at once: the load cannot be known whole.
        if (row.every_value_another && order.front() != Bpm) {
          EXPECT_EQ(*told, last_naming) << name << ": whole with its last value";
        }
        EXPECT_EQ(deck(1).track_gen - generation, 1u) << name << ": one track change";
        ++loads;
      } while (std::next_permutation(order.begin(), order.end()));
    }
  EXPECT_EQ(loads, 2u * (2 * 720 + 2 * 120 + 24));
}

// The values of a gathered load that are due are written before the next
// frame or by a quiet read; an unload ends the load with its track; a
// displacement keeps them for the replay.
TEST_F(StateMap, AGatheredLoadIsWrittenWhenItsMomentEnds) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"Old"})");
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"Artist"})");
  settle();
  send("/Engine/Deck1/Track/SongName", R"({"string":"New"})");
  EXPECT_EQ(session.next_load_in(), dev.ctx.timings.load_gather);
  clock->advance(dev.ctx.timings.load_gather / 2);
  send("/Engine/Deck1/Play", R"({"state":true})");  // not a track value: written at once
  EXPECT_TRUE(deck(1).playing);
  EXPECT_EQ(deck(1).title, "Old");
  clock->advance(dev.ctx.timings.load_gather / 2);
  send("/Engine/Deck2/Play", R"({"state":true})");
  EXPECT_EQ(deck(1).title, "New") << "due before the frame";
  EXPECT_EQ(deck(1).artist, "Artist");
  EXPECT_EQ(session.next_load_in(), std::nullopt);
  // An unload ends the load in hand, with its track.
  send("/Engine/Deck1/Track/SongName", R"({"string":"Next"})");
  send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
  EXPECT_TRUE(deck(1).title.empty());
  EXPECT_EQ(session.next_load_in(), std::nullopt);
  // A path first taken from TrackName, then given as TrackNetworkPath, is the
  // same track's: written at once, and the position stays.
  send("/Engine/Deck1/Track/SongName", R"({"string":"Named"})");
  send("/Engine/Deck1/Track/TrackName", R"({"string":"named.mp3"})");
  settle();
  prolink::measure_position(state->write()->decks.at(1), 5000, clock->now());
  send("/Engine/Deck1/Track/TrackNetworkPath", R"({"string":"net://d/Music/named.mp3"})");
  EXPECT_EQ(deck(1).play_status, "net://d/Music/named.mp3");
  EXPECT_TRUE(prolink::own_playhead(deck(1)));
  // A device that sends track values under ever new paths has them written
  // in bounded batches, not held.
  for (int i = 0; i < 200; ++i) {
    send(fmt::format("/Engine/Deck2/Track/SongName{}", i), fmt::format(R"({{"string":"T{}"}})", i));
  }
  EXPECT_NE(deck(2).title, "T0");
}

// Values that came before the player number are replayed once it comes, as
// the live path would have written them: an unload in between takes the
// unloaded track's values with it.
TEST_F(StateMap, ValuesKeptForTheReplayLeaveWithTheTrackAnUnloadEnded) {
  send("/Engine/Deck1/Track/SongName", R"({"string":"A"})");
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"Artist of A"})");
  send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
  send("/Engine/Deck1/Track/SongLoaded", R"({"state":true})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"B"})");
  send("/Client/Preferences/Player", R"({"string":"1"})");
  EXPECT_EQ(deck(1).title, "B");
  EXPECT_EQ(deck(1).artist, "") << "B came without an artist";
}

// A load whose rest waited in the socket while the bridge stalled past the
// gather's cap is
// still one load: the new title never goes out with the old artist.
TEST_F(StateMap, ALoadReadAcrossAStallOfTheBridgeIsWrittenWhole) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"Old"})");
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"Old Artist"})");
  settle();
  send("/Engine/Deck1/Track/SongName", R"({"string":"New"})");
  clock->advance(dev.ctx.timings.load_gather_cap);
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"New Artist"})");
  EXPECT_EQ(deck(1).title, "Old") << "not the new title alone";
  session.handle_quiet();
  EXPECT_EQ(deck(1).title, "New");
  EXPECT_EQ(deck(1).artist, "New Artist");
}

// A device that answers with values of decks it does not have (a path with
// another deck number than 1 or 2) writes none of them into its own decks.
TEST_F(StateMap, APathNamesADeckOnlyByItsWholeNumber) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  struct Case {
    const char* deck;
    std::uint8_t written;  // the bridge's deck, 0 for none
  } cases[] = {
      {"Deck1", 1},  {"Deck2", 2}, {"Deck10", 0}, {"Deck12", 0}, {"Deck11", 0},
      {"Deck01", 0}, {"Deck3", 0}, {"Deck1x", 0}, {"Deck", 0},
  };
  std::size_t passed_over = 0;
  for (const auto& c : cases) {
    const std::string title = fmt::format("Title of {}", c.deck);
    const std::string prefix = fmt::format("/Engine/{}/Track/", c.deck);
    send("/Engine/Deck1/Track/SongLoaded", R"({"state":false})");
    send("/Engine/Deck2/Track/SongLoaded", R"({"state":false})");
    requests();
    dev.changed.clear();
    send(prefix + "SongName", R"({"string":")" + title + R"("})");
    send(prefix + "TrackNetworkPath", R"({"string":"net://d/)" + std::string(c.deck) + R"(.mp3"})");
    settle();
    for (std::uint8_t d : {1, 2}) {
      EXPECT_EQ(deck(d).title, d == c.written ? title : "") << c.deck << " into deck " << int(d);
    }
    const auto reqs = requests();
    if (c.written != 0) {
      ASSERT_EQ(reqs.size(), 1u) << c.deck;
      EXPECT_EQ(reqs[0].deck, c.written) << c.deck;
    } else {
      EXPECT_TRUE(reqs.empty()) << c.deck;
      EXPECT_TRUE(dev.changed.empty()) << c.deck;
      ++passed_over;
    }
  }
  const auto lines = std::count_if(dev.logs.begin(), dev.logs.end(), [](const std::string& l) {
    return l.starts_with("StageLinQ: passed over /Engine/Deck");
  });
  EXPECT_GE(lines, 1);
  EXPECT_LT(static_cast<std::size_t>(lines), passed_over * 2) << "not a line for each value";
}

TEST_F(StateMap, ADeviceWithTheSameNumberTakesTheDecksOverAndTheFirstWritesNoMore) {
  Device other(state, tx, 2, "169.254.0.3");
  StateMapSession second(other.ctx);
  send("/Client/Preferences/Player", R"({"string":"1"})");
  second.handle_frame(value_frame("/Client/Preferences/Player", R"({"string":"1"})"));
  EXPECT_NE(std::find(other.logs.begin(), other.logs.end(),
                      "StageLinQ ERROR: Player 1 (decks 1,2) already assigned to another device!"),
            other.logs.end());
  dev.changed.clear();
  send("/Engine/Deck1/Track/SongName", R"({"string":"Mine"})");
  EXPECT_TRUE(deck(1).title.empty());
  EXPECT_TRUE(dev.changed.empty());
  EXPECT_EQ(deck(1).ip, "169.254.0.3");
  EXPECT_TRUE(owns_deck(*state->read(), 1, 2));
}

// A displaced device that stays connected gets its decks back once the
// device that took them has left and been reported gone: on its next value
// or on a quiet read, with everything it sent meanwhile.
TEST_F(StateMap, ADisplacedDeviceTakesItsDecksBackOnceTheOtherHasLeft) {
  struct Trigger {
    const char* what;
    bool value;  // a new value, else a quiet read
  } triggers[] = {{"a value", true}, {"a quiet read", false}};
  for (const auto& t : triggers) {
    auto shared = prolink::make_shared_state();
    Device holder(shared, tx, 11, "169.254.0.2");
    Device taker(shared, tx, 12, "169.254.0.3");
    StateMapSession first(holder.ctx, clock);
    StateMapSession second(taker.ctx, clock);
    const auto value = [](StateMapSession& s, std::string_view path, std::string_view json) {
      s.handle_frame(value_frame(path, json));
    };
    value(first, "/Client/Preferences/Player", R"({"string":"1"})");
    value(first, "/Engine/Deck1/Track/SongName", R"({"string":"Mine"})");
    value(first, "/Engine/Deck1/Play", R"({"state":true})");
    value(second, "/Client/Preferences/Player", R"({"string":"1"})");
    value(second, "/Engine/Deck1/Track/SongName", R"({"string":"Theirs"})");
    clock->advance(dev.ctx.timings.load_gather);  // a load onto an empty deck, written whole
    second.handle_quiet();
    using IpMap = std::map<std::string, std::uint8_t, std::less<>>;
    EXPECT_EQ(shared->read()->player_by_ip, (IpMap{{"169.254.0.3", 1}})) << t.what;

    // Displaced: kept, written nowhere, and the pair is not free.
    value(first, "/Engine/Deck1/Track/ArtistName", R"({"string":"Meanwhile"})");
    first.handle_quiet();
    EXPECT_TRUE(first.displaced()) << t.what;
    EXPECT_EQ(shared->read()->decks.at(1).title, "Theirs") << t.what;
    EXPECT_EQ(shared->read()->decks.at(1).artist, "") << t.what;

    // The taker's connection ends: its decks go, its marks stay until it was reported.
    std::vector<std::uint8_t> removed;
    {
      auto st = shared->write();
      removed = remove_owned_decks(*st, 1, 12, "169.254.0.3");
    }
    EXPECT_EQ(removed, (std::vector<std::uint8_t>{1, 2})) << t.what;
    holder.connected.clear();
    first.handle_quiet();
    EXPECT_TRUE(shared->read()->decks.empty()) << t.what << ": not before the leaver was reported";
    EXPECT_TRUE(holder.connected.empty()) << t.what;
    release_decks(*shared->write(), 12);

    if (t.value) {
      value(first, "/Engine/Deck2/Track/SongName", R"({"string":"Other deck"})");
      clock->advance(dev.ctx.timings.load_gather);
      first.handle_quiet();
    } else {
      first.handle_quiet();
    }
    EXPECT_FALSE(first.displaced()) << t.what;
    EXPECT_EQ(holder.connected, (std::vector<std::string>{"169.254.0.2 1 sc5000m", "169.254.0.2 2 sc5000m"}))
        << t.what;
    const auto st = shared->read();
    ASSERT_TRUE(st->decks.contains(1) && st->decks.contains(2)) << t.what;
    const auto& d1 = st->decks.at(1);
    EXPECT_EQ(d1.ip, "169.254.0.2") << t.what;
    EXPECT_EQ(d1.title, "Mine") << t.what;
    EXPECT_EQ(d1.artist, "Meanwhile") << t.what;
    EXPECT_TRUE(d1.playing) << t.what;
    EXPECT_EQ(st->decks.at(2).title, t.value ? "Other deck" : "") << t.what;
    EXPECT_TRUE(owns_deck(*st, 1, 11) && owns_deck(*st, 2, 11)) << t.what;
    EXPECT_EQ(st->player_by_ip, (IpMap{{"169.254.0.2", 1}})) << t.what;
  }
}

// A connection's end: only the decks it still owns go, with its address's
// entry; its marks go only at the release.
TEST(DeckClaim, AnEndingConnectionRemovesOnlyWhatItOwns) {
  prolink::ObserverState st;
  claim_deck_pair(st, 1, 5, "169.254.0.2", rt::Instant{});
  claim_deck_pair(st, 3, 6, "169.254.0.3", rt::Instant{});
  claim_deck_pair(st, 3, 7, "169.254.0.4", rt::Instant{});  // takes player 2 over
  EXPECT_FALSE(st.player_by_ip.contains("169.254.0.3"));
  EXPECT_TRUE(remove_owned_decks(st, 3, 6, "169.254.0.3").empty()) << "the displaced one owns nothing";
  EXPECT_TRUE(st.decks.contains(3));
  EXPECT_EQ(remove_owned_decks(st, 3, 7, "169.254.0.4"), (std::vector<std::uint8_t>{3, 4}));
  EXPECT_FALSE(st.player_by_ip.contains("169.254.0.4"));
  EXPECT_FALSE(deck_pair_free(st, 3));
  release_decks(st, 7);
  EXPECT_TRUE(deck_pair_free(st, 3));
  EXPECT_FALSE(deck_pair_free(st, 1));
  EXPECT_EQ(st.player_by_ip.at("169.254.0.2"), 1);
}

B beat_frame(std::uint32_t n, const std::vector<std::array<double, 2>>& entries,
             const std::vector<double>& pos) {
  B b(12, 0);
  be32(b, n);
  for (const auto& e : entries) {
    be_f64(b, e[0]);
    be_f64(b, 99);
    be_f64(b, e[1]);
  }
  for (double p : pos) be_f64(b, p);
  return b;
}

TEST(BeatInfo, FramesWriteTheDevicesTwoDecks) {
  struct Case {
    const char* what;
    B frame;
    int reported;
    std::uint32_t beat1, beat2;
    std::uint8_t bar1, bar2;
    double bpm1, bpm2, pos1, pos2;
  } cases[] = {
      {"two decks", beat_frame(2, {{8.0, 120}, {10.7, 128}}, {96000, 44100}), 2, 8, 10, 1, 3, 120, 128, 2000,
       1000},
      // A position of 0 is a measurement: a deck cued at the start.
      {"one deck", beat_frame(1, {{-2.5, 0}}, {0}), 1, 0, 5, 1, 1, 100, 100, 0, 50},
      {"four entries: the later ones are not deck 2", beat_frame(4, {{1, 1}, {2, 2}, {30, 30}, {40, 40}}, {}),
       2, 1, 2, 2, 3, 1, 2, 50, 50},
      {"N larger than the payload", beat_frame(4, {{4, 0}, {6, 0}}, {}), 2, 4, 6, 1, 3, 100, 100, 50, 50},
      {"not finite", beat_frame(2, {{kNaN, kInf}, {kInf, kNaN}}, {kNaN, kInf}), 2, 5, 5, 1, 1, 100, 100, 50,
       50},
      {"short", B(15, 0), 0, 5, 5, 1, 1, 100, 100, 50, 50},
      {"huge N", beat_frame(0xFFFFFFFF, {{7, 0}}, {}), 2, 7, 5, 4, 1, 100, 100, 50, 50},
  };
  for (const auto& c : cases) {
    auto state = prolink::make_shared_state();
    {
      auto st = state->write();
      for (std::uint8_t d : {3, 4, 5}) {
        auto& deck = st->deck(d);
        deck.beat_number = 5;
        deck.beat_in_bar = 1;
        deck.effective_bpm = 100;
        prolink::measure_position(deck, 50, rt::Instant{});
        deck.sample_rate = d == 3 ? 48000 : 0;
        st->deck_owner[d] = 9;
      }
    }
    EXPECT_EQ(apply_beat_frame(c.frame, 3, 9, state, rt::Instant{}, rt::Instant{}), c.reported) << c.what;
    const auto st = state->read();
    const auto& a = st->decks.at(3);
    const auto& b = st->decks.at(4);
    EXPECT_EQ(a.beat_number, c.beat1) << c.what;
    EXPECT_EQ(b.beat_number, c.beat2) << c.what;
    EXPECT_EQ(a.beat_in_bar, c.bar1) << c.what;
    EXPECT_EQ(b.beat_in_bar, c.bar2) << c.what;
    EXPECT_EQ(a.effective_bpm, c.bpm1) << c.what;
    EXPECT_EQ(b.effective_bpm, c.bpm2) << c.what;
    EXPECT_NEAR(a.playhead.position_ms, c.pos1, 1e-6) << c.what;
    EXPECT_NEAR(b.playhead.position_ms, c.pos2, 0.01) << c.what;
    EXPECT_EQ(st->decks.at(5).beat_number, 5u) << c.what;
  }
}

// A deck played backwards counts its tempo below 0: it is told at the tempo
// played, and between frames its playhead runs back, down to the track's
// start and no further.
TEST(BeatInfo, ADeckPlayedBackwardsRunsBackBetweenFrames) {
  auto state = prolink::make_shared_state();
  {
    auto st = state->write();
    for (std::uint8_t d : {3, 4}) {
      auto& deck = st->deck(d);
      deck.bpm = 124;
      deck.playing = true;
      deck.sample_rate = 48000;
      st->deck_owner[d] = 9;
    }
  }
  const rt::Instant at = rt::Instant{} + 1h;
  ASSERT_EQ(apply_beat_frame(beat_frame(2, {{8, -124}, {8, 124}}, {96000, 96000}), 3, 9, state, at, at), 2);
  const auto st = state->read();
  const auto& back = st->decks.at(3);
  const auto& ahead = st->decks.at(4);
  EXPECT_EQ(back.effective_bpm, 124);
  ASSERT_TRUE(prolink::own_playhead(back));
  EXPECT_NEAR(prolink::extrapolated_position_ms(back.playhead, at + 500ms), 1500, 1e-6);
  EXPECT_NEAR(prolink::extrapolated_position_ms(ahead.playhead, at + 500ms), 2500, 1e-6);
  EXPECT_EQ(prolink::extrapolated_position_ms(back.playhead, at + 3s), 0) << "not before the start";
}

TEST(BeatInfo, DecksOfAnotherConnectionAreLeftAlone) {
  auto state = prolink::make_shared_state();
  {
    auto st = state->write();
    st->deck(1);
    st->deck(2);
    st->deck_owner[1] = st->deck_owner[2] = 4;
  }
  EXPECT_EQ(
      apply_beat_frame(beat_frame(2, {{8, 120}, {8, 120}}, {}), 1, 3, state, rt::Instant{}, rt::Instant{}),
      2);
  EXPECT_EQ(state->read()->decks.at(1).beat_number, 0u);
}

// A frame is applied as measured by the device: one measured before the
// deck's position (a backlog behind a newer frame) or longer ago than a
// position may be extrapolated tells nothing of the present.
TEST(BeatInfo, AFrameOlderThanTheDecksPositionOrTheExtrapolationCapChangesNothing) {
  const rt::Instant known = rt::Instant{} + 1h;
  const struct {
    const char* what;
    rt::Duration measured;  // after the deck's position
    rt::Duration age;       // when it is read
    bool applied;
    int reported;                                // 0: no deck is reported changed
    std::optional<rt::Duration> track_loaded{};  // StateMap said another track was loaded
  } cases[] = {
      {"newer, read at once", 20ms, 0ms, true, 1},
      {"newer, read 3 s late", 20ms, 3s, true, 1},
      {"measured before the deck's position", -20ms, 0ms, false, 1},
      {"older than the extrapolation cap", 20ms, prolink::kDeckLimits.run_on + 1ms, false, 0},
      {"measured before the track was loaded, read after a break", 20ms, 3s, false, 1, 30ms},
      {"measured after the track was loaded", 40ms, 0ms, true, 1, 30ms},
  };
  for (const auto& c : cases) {
    auto state = prolink::make_shared_state();
    {
      auto st = state->write();
      auto& d = st->deck(1);
      d.beat_number = 5;
      prolink::measure_position(d, 50, known);
      if (c.track_loaded) d.track_since = known + *c.track_loaded;
      st->deck_owner[1] = 3;
    }
    const auto measured = known + c.measured;
    const int reported =
        apply_beat_frame(beat_frame(1, {{8, 120}}, {44100}), 1, 3, state, measured, measured + c.age);
    EXPECT_EQ(reported, c.reported) << c.what;
    const auto st = state->read();
    const auto& d = st->decks.at(1);
    EXPECT_EQ(d.beat_number, c.applied ? 8u : 5u) << c.what;
    EXPECT_NEAR(d.playhead.position_ms, c.applied ? 1000 : 50, 1e-6) << c.what;
    EXPECT_EQ(d.playhead.at, c.applied ? measured : known) << c.what;
  }
}

// Values that waited in the socket while the bridge was paused are the
// device's as of then: the decks are held back until the stream is read
// empty since the pause, as a quiet read tells.
TEST_F(StateMap, AfterAPauseTheDecksCountOnceTheStreamIsReadEmpty) {
  using namespace std::chrono_literals;
  send("/Client/Preferences/Player", R"({"string":"1"})");
  send("/Engine/Deck1/Play", R"({"state":true})");
  session.handle_quiet();
  for (std::uint8_t n : {1, 2}) EXPECT_EQ(deck(n).status.drained_at, clock->now()) << int{n};
  EXPECT_TRUE(session.read_empty_since_pause());
  clock->advance(10s);
  prolink::note_pause_end(*state->write(), clock->now());
  EXPECT_FALSE(session.read_empty_since_pause());
  const auto verdict = [&] {
    const auto st = state->read();
    return prolink::tell(st->decks.at(1), st->devices, st->pause, clock->now() + 2s, prolink::kDeckLimits)
        .verdict;
  };
  EXPECT_EQ(verdict(), prolink::DeckVerdict::NotYet) << "what the socket held at the wake";
  send("/Engine/Deck1/Play", R"({"state":true})");  // read at once: it waited
  EXPECT_EQ(verdict(), prolink::DeckVerdict::NotYet);
  dev.changed.clear();
  session.handle_quiet();
  EXPECT_TRUE(session.read_empty_since_pause());
  EXPECT_EQ(verdict(), prolink::DeckVerdict::Current);
  // Nothing else need change for what waited to be told now.
  EXPECT_EQ(dev.changed, (std::vector<std::uint8_t>{1, 2})) << "both decks reported at the first read empty";
  dev.changed.clear();
  session.handle_quiet();
  EXPECT_TRUE(dev.changed.empty()) << "and once";

  // A load during a pause: its values waited in the socket and are read at
  // the wake; the deck is told of once the load is whole and the stream read empty.
  send("/Engine/Deck1/Track/SongName", R"({"string":"Before"})");
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"Before Artist"})");
  settle();
  clock->advance(10s);
  prolink::note_pause_end(*state->write(), clock->now());
  send("/Engine/Deck1/Track/SongName", R"({"string":"During"})");
  send("/Engine/Deck1/Track/ArtistName", R"({"string":"During Artist"})");
  EXPECT_EQ(verdict(), prolink::DeckVerdict::NotYet) << "the old track's values, the new one loaded";
  EXPECT_EQ(deck(1).title, "Before");
  settle();
  EXPECT_EQ(verdict(), prolink::DeckVerdict::Current);
  EXPECT_EQ(deck(1).title, "During");
  EXPECT_EQ(deck(1).artist, "During Artist");
}

// Every value StateMap says belongs to another track starts the track's
// instant: a BeatInfo frame measured before it is the old track's.
TEST_F(StateMap, ANewTrackStartsTheTracksInstant) {
  send("/Client/Preferences/Player", R"({"string":"1"})");
  send("/Engine/Deck1/Track/SongName", R"({"string":"Old"})");
  send("/Engine/Deck1/Track/TrackLength", R"({"value":300})");
  settle();
  const auto first = deck(1).track_since;
  clock->advance(std::chrono::milliseconds(20));
  const auto before = clock->now();
  send("/Engine/Deck1/Track/SongName", R"({"string":"New"})");
  settle();  // the load gathered, then written
  const auto d = deck(1);
  ASSERT_TRUE(d.track_since) << "another track";
  EXPECT_GE(*d.track_since, before);
  EXPECT_NE(d.track_since, first);
  EXPECT_FALSE(deck(2).track_since) << "the other deck's track stays";
  // The old track's frame, read after the new track's title: it changes nothing.
  apply_beat_frame(beat_frame(2, {{8, 120}, {8, 120}}, {44100, 44100}), 1, dev.ctx.connection_id, state,
                   before - 10ms, before + 5ms);
  EXPECT_FALSE(prolink::own_playhead(deck(1)));
  EXPECT_EQ(deck(1).effective_bpm, 0) << "nor its BPM";
  EXPECT_NEAR(deck(2).playhead.position_ms, 1000, 1e-6);
}

// However the stream stopped, a device that gave positions is never told as
// one without them while they may come back: its playing decks are held
// back (the QTN keeps its last word) up to the stream's loss, then go out at
// position 0, until its next frame.
TEST(BeatInfo, AStreamThatStoppedHoldsItsDecksBackUpToItsLoss) {
  prolink::ObserverState st;
  const rt::Instant t0 = rt::Instant{} + 1h;
  claim_deck_pair(st, 1, 3, "169.254.0.2", t0);
  for (std::uint8_t n : {1, 2}) {
    auto& d = st.decks.at(n);
    d.playing = true;
    prolink::note_position(st, d, 1000, t0 + 2s, t0 + 2s);
  }
  prolink::note_pause_end(st, t0);
  const auto& limits = prolink::kDeckLimits;
  // The device announces itself on the link throughout.
  const auto verdict = [&](std::uint8_t n, rt::Instant at) {
    prolink::note_announced(st, {}, at);
    return prolink::tell(st.decks.at(n), st.devices, st.pause, at, limits);
  };
  // Within the lapse: run on. Past it: held, the announcements notwithstanding.
  const auto lapsed = t0 + 2s + limits.beatinfo.silence + 10ms;
  const auto lost = t0 + 2s + limits.beatinfo.loss + 10ms;
  for (std::uint8_t n : {1, 2}) {
    EXPECT_EQ(verdict(n, lapsed - 20ms).verdict, prolink::DeckVerdict::Current) << int{n};
    EXPECT_EQ(verdict(n, lapsed).verdict, prolink::DeckVerdict::NotYet) << int{n} << ": held, not position 0";
    EXPECT_EQ(verdict(n, lost - 20ms).verdict, prolink::DeckVerdict::NotYet) << int{n};
    EXPECT_EQ(verdict(n, lost).verdict, prolink::DeckVerdict::Current) << int{n};
    EXPECT_EQ(verdict(n, lost).position_ms, 0) << int{n} << ": nothing measured it";
  }
  prolink::note_position(st, st.decks.at(1), 9000, lost, lost);
  EXPECT_TRUE(prolink::gives_positions_now(prolink::device_of(st, st.decks.at(1)), st.pause, lost, limits))
      << "the next frame says so again";
  EXPECT_EQ(verdict(1, lost).position_ms, 9000);
}

Chunk chunk(std::uint32_t offset, std::uint32_t size, std::size_t data, std::uint8_t fill) {
  return Chunk{offset, size, B(data, fill)};
}

TEST(ChunkAssembler, CompletesWhenEveryChunkArrivedWhole) {
  auto file = ChunkAssembler::create(10000);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->chunk_count(), 3u);
  struct Step {
    Chunk c;
    bool taken;
  } steps[] = {
      {chunk(8192, 1808, 1808, 3), true},                                      // the last one first
      {chunk(4096, 4096, 4000, 9), false},                                     // short
      {chunk(4096, 4000, 4096, 9), false},                                     // says short
      {chunk(9000, 4096, 4096, 9), false},                                     // off the grid
      {chunk(12288, 4096, 4096, 9), false},                                    // beyond the file
      {chunk(0, 4096, 4096, 1), true},      {chunk(0, 4096, 4096, 7), false},  // a duplicate
  };
  for (const auto& s : steps) {
    EXPECT_EQ(file->add(s.c), s.taken) << s.c.offset;
    EXPECT_FALSE(file->complete());
  }
  EXPECT_TRUE(file->add(chunk(4096, 4096, 5000, 2)));
  EXPECT_TRUE(file->complete());
  const auto bytes = file->take();
  ASSERT_EQ(bytes.size(), 10000u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4095], 1);
  EXPECT_EQ(bytes[4096], 2);
  EXPECT_EQ(bytes[8191], 2);
  EXPECT_EQ(bytes[8192], 3);
  EXPECT_EQ(bytes[9999], 3);
}

TEST(ChunkAssembler, SizesAboveTheCapAreRefused) {
  EXPECT_TRUE(ChunkAssembler::create(static_cast<std::uint32_t>(rt::kMaxAudioFileBytes)));
  const auto big = ChunkAssembler::create(static_cast<std::uint32_t>(rt::kMaxAudioFileBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file too large: 536870913 bytes");
  EXPECT_EQ(ChunkAssembler::create(0xFFFFFFFF).error(), "file too large: 4294967295 bytes");
}

TEST(FileTransfer, CandidatePaths) {
  const std::vector<std::string> sources = {"SD", "USB 1"};
  EXPECT_EQ(
      candidate_paths("/media/SD/Engine Library/Music/a.mp3", sources, "net://x/Music/a.mp3"),
      (std::vector<std::string>{"/media/SD/Engine Library/Music/a.mp3", "/SD/Engine Library/Music/a.mp3",
                                "/SD/media/SD/Engine Library/Music/a.mp3",
                                "/USB 1/media/SD/Engine Library/Music/a.mp3", "net://x/Music/a.mp3"}));
  EXPECT_EQ(candidate_paths("/SD/Music/a.mp3", sources, "/SD/Music/a.mp3"),
            (std::vector<std::string>{"/SD/Music/a.mp3", "/USB 1/SD/Music/a.mp3"}));
  EXPECT_EQ(candidate_paths("/media/SD", sources, ""),
            (std::vector<std::string>{"/media/SD", "/SD/media/SD", "/USB 1/media/SD"}));
}

}  // namespace
}  // namespace stagelinq
