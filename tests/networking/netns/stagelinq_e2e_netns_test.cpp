// bridge-harness in mode "denon" against simulated StageLinQ devices in a
// peer namespace: the real observer admits and connects them, a device that
// leaves frees its slot, and a playing player's decks and its track's
// waveform reach the fake QTN.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "../../waveform/audio_files.h"
#include "fake-qtn/fake_qtn.h"
#include "harness_process.h"
#include "prolink/deck_verdict.h"
#include "stagelinq-sim/sl_beatinfo.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_player.h"
#include "stagelinq-sim/sl_sim.h"
#include "stagelinq-sim/sl_statemap.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(StageLinqE2E, TheHarnessConnectsSimulatedDevicesAndSeesThemLeave) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2", "169.254.0.3"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  slsim::Device a(sockets, slsim::DeviceProfile::player("169.254.0.2", 0x10));
  slsim::Device b(sockets, slsim::DeviceProfile::player("169.254.0.3", 0x30));
  a.start_announcing();
  b.start_announcing();
  ASSERT_TRUE(h.wait_err("StageLinQ: discovered 6 services from JP11", 2, 15s));
  EXPECT_TRUE(a.wait_until([](const auto& c) { return c.timestamps >= 1; }, 5s)) << "keep-alive";

  a.stop_announcing();
  a.send_exit();
  a.close_connections();
  ASSERT_TRUE(h.wait_err("StageLinQ directory connection lost", 1, 10s));
  // Its slot is free again: announced anew, it is connected a second time.
  a.start_announcing();
  EXPECT_TRUE(a.wait_until([](const auto& c) { return c.connections == 2; }, 10s));
  EXPECT_EQ(h.err_count("StageLinQ is not available"), 0u);
  EXPECT_EQ(h.err_count("StageLinQ observer error"), 0u);
  for (const auto& j : h.gui()) EXPECT_NE(j.value("type", ""), "Warning") << j.dump();
  EXPECT_EQ(h.stop(), 0);
}

std::size_t count_deck(std::uint64_t deck, const std::vector<fake_qtn::Datagram>& all) {
  std::size_t n = 0;
  for (const auto& d : all) n += d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck;
  return n;
}

// The waveform payload for `track_key` among the QTN's datagrams, reassembled
// from its chunks (each chunk names its payload by the payload's digest).
std::optional<fake_qtn::Value> waveform_payload(const std::vector<fake_qtn::Datagram>& all,
                                                const std::string& track_key) {
  std::map<std::string, std::map<std::uint64_t, fake_qtn::Bytes>> parts;
  std::map<std::string, std::uint64_t> totals;
  for (const auto& d : all) {
    if (d.type != 5 || !d.field("Type") || d.field("Type")->as_text() != "waveform") continue;
    const auto& digest = d.field("Hash")->bin;
    const std::string id(digest.begin(), digest.end());
    parts[id][d.field("Order")->as_uint().value_or(0)] = d.field("Data")->bin;
    totals[id] = d.field("TotalPackets")->as_uint().value_or(0);
  }
  for (const auto& [id, pieces] : parts) {
    if (pieces.size() != totals[id]) continue;
    fake_qtn::Bytes whole = {5};  // the decoder takes a type byte before the value
    for (const auto& [order, piece] : pieces) whole.insert(whole.end(), piece.begin(), piece.end());
    auto v = fake_qtn::decode_datagram(whole);
    if (!v || !v->second.field("Hash")) continue;
    const auto& hash = v->second.field("Hash")->bin;
    if (std::string(hash.begin(), hash.end()) == track_key) return v->second;
  }
  return std::nullopt;
}

// The harness's log, when the test failed: the road has many steps.
struct DumpOnFailure {
  const bridge_netns::HarnessProcess& h;
  ~DumpOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : h.err_lines()) std::fprintf(stderr, "harness: %s\n", l.c_str());
  }
};

TEST(StageLinqE2E, APlayingPlayersDecksStreamAndItsTrackGetsTheBridgesOwnWaveform) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  const auto mp3 =
      waveform_test::encode(waveform_test::sox_signal("e2e tone", "sine 440", 44100, 3, 0.5), "mp3");
  const auto cache = waveform_test::scratch_dir() / "stagelinq cache";
  std::filesystem::create_directories(cache);

  // Player 2: deck 1 (the bridge's deck 3) plays a track from the SD card, deck 2 (deck 4) is stopped.
  auto player = std::make_shared<slsim::PlayerState>(2);
  player->set(slsim::track_path(1, "SongName"), slsim::json_text("Tone"));
  player->set(slsim::track_path(1, "ArtistName"), slsim::json_text("Sim Artist"));
  player->set(
      slsim::track_path(1, "TrackNetworkPath"),
      slsim::json_text("net://8f0c6e1d-31b2-4f55-9a3e-0d3b7c1e2a90/media/SD/Engine Library/Music/Tone.mp3"));
  player->set(slsim::track_path(1, "SongLoaded"), slsim::json_bool(true));
  player->set(slsim::track_path(1, "CurrentBPM"), slsim::json_number(128));
  player->set(slsim::deck_path(1, "Speed"), slsim::json_fader(0));
  player->set(slsim::deck_path(1, "Play"), slsim::json_bool(true));
  player->set(slsim::track_path(2, "SongName"), slsim::json_text("Waiting"));
  player->set(slsim::deck_path(2, "Play"), slsim::json_bool(false));
  auto tree = std::make_shared<slsim::VirtualTree>();
  tree->put_file("/SD/Engine Library/Music/Tone.mp3", mp3);
  tree->put("/SD/Engine Library/Database2/m.db", slsim::Bytes(3000, 0x5A));
  slsim::FileTransferOptions files;
  auto transfers = files.record;
  auto profile = slsim::DeviceProfile::player("169.254.0.2", 0x10);
  // BeatInfo reports deck 1 only, so deck 2 changes only through StateMap.
  auto beats = std::make_shared<slsim::BeatState>(1);
  beats->set(0, slsim::BeatDeck{.beat = 1, .total_beats = 600, .bpm = 128, .playing = true});
  profile.handlers["StateMap"] = slsim::statemap_service(player);
  profile.handlers["BeatInfo"] = slsim::beatinfo_service(beats);
  profile.handlers["FileTransfer"] = slsim::filetransfer_service(tree, files);

  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port()), "--cache-dir",
                                  cache.string()});
  const DumpOnFailure dump{h};
  slsim::Device device(sockets, profile);
  device.start_announcing(200ms);

  // 1. Decks 3 and 4 appear, with a MetaPacket for the loaded track.
  for (int deck : {3, 4}) {
    EXPECT_TRUE(h.wait_gui(
        json{{"type", "DeviceConnected"}, {"deck", deck}, {"ip", "169.254.0.2"}, {"name", "sc5000m"}}, 15s))
        << deck;
  }
  // The artist comes as a value of its own after the title: the track is sent again with it.
  EXPECT_TRUE(qtn->wait_for_match(
      [](const fake_qtn::Datagram& d) {
        return d.type == 2 && d.field("Deck")->as_uint() == 3u && d.field("Title")->as_text() == "Tone" &&
               d.field("Artist")->as_text() == "Sim Artist";
      },
      5s));

  // 2. The playing deck streams from the 5 ms push loop; the stopped one only
  // has the per-deck task's packets, sent when it changes.
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(3, all) >= 20; }, 5s));
  const auto before = qtn->datagrams();
  std::this_thread::sleep_for(1s);
  const auto after = qtn->datagrams();
  const std::size_t playing = count_deck(3, after) - count_deck(3, before);
  const std::size_t stopped = count_deck(4, after) - count_deck(4, before);
  EXPECT_GE(playing, 50u) << "about 200 a second";
  EXPECT_LE(playing, 400u);
  EXPECT_GE(count_deck(4, after), 1u);
  EXPECT_LE(stopped, 5u) << "nothing changed on deck 4";
  const auto& last = [&] {
    const fake_qtn::Datagram* found = nullptr;
    for (const auto& d : after)
      if (d.type == 1 && d.field("Deck")->as_uint() == 3u) found = &d;
    return *found;
  }();
  EXPECT_NEAR(last.field("BPM")->as_double().value_or(0), 128.0, 1e-6);
  EXPECT_EQ(last.field("Pitch")->as_double().value_or(0), 1.0) << "the pitch fader at its centre";
  EXPECT_GT(last.field("Position")->as_double().value_or(0), 0.0) << "the playhead from BeatInfo";
  // A change of the stopped deck reaches the QTN through the task.
  const std::size_t quiet = count_deck(4, qtn->datagrams());
  player->set(slsim::track_path(2, "CurrentBPM"), slsim::json_number(99));
  EXPECT_TRUE(qtn->wait_until([&](const auto& all) { return count_deck(4, all) > quiet; }, 5s));

  // 3. The file's bytes reach the analysis unchanged: the cached waveform is
  // what the analysis tool makes of the same file.
  ASSERT_TRUE(h.wait_err("Cached StageLinQ waveform: ", 1, 30s));
  std::vector<std::filesystem::path> cached;
  for (const auto& e : std::filesystem::directory_iterator(cache))
    if (e.path().extension() == ".rwf") cached.push_back(e.path());
  ASSERT_EQ(cached.size(), 1u);
  const auto expected = waveform_test::scratch_dir() / "e2e tone.rwf";
  const char* build_dir = std::getenv("VELMARIDON_BUILD_DIR");
  waveform_test::run("'" + std::string(build_dir ? build_dir : ".") +
                     "/tools/waveform-analyze/waveform-analyze' '" + mp3.string() + "' --out '" +
                     expected.string() + "' > /dev/null");
  const auto form = waveform_test::read_bytes(cached[0]);
  EXPECT_EQ(form, waveform_test::read_bytes(expected));
  // The device served the player's /media path under its SD source.
  const auto paths = transfers->transfer_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/SD/Engine Library/Music/Tone.mp3"), paths.end());

  // 4. The QTN receives that waveform, under the track's key.
  const std::string key = cached[0].stem().string();
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return waveform_payload(all, key).has_value(); }, 10s));
  const auto payload = waveform_payload(qtn->datagrams(), key);
  EXPECT_EQ(payload->field("Data")->bin, form);

  // 5. The player leaves: its decks go, each reported disconnected.
  device.stop_announcing();
  device.send_exit();
  device.close_connections();
  for (int deck : {3, 4}) {
    EXPECT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", deck}, {"ip", "169.254.0.2"}}, 10s))
        << deck;
  }
  const std::size_t streamed = count_deck(3, qtn->datagrams());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_deck(3, qtn->datagrams()), streamed) << "no deck packets once the decks are gone";
  EXPECT_EQ(h.err_count("StageLinQ observer error"), 0u);
  EXPECT_EQ(h.stop(), 0);
}

// Three players play; one player's cable is pulled. It is reported gone
// (both decks) while the other two stream on from the 5 ms push loop. The
// periods that decide how soon are the product's own; the figures go to the
// test's output.
// The harness in mode "denon" and `count` playing players (player p at
// 169.254.0.(p + 1), secondary addresses past the first, so that one can go
// alone), once each of their decks has streamed.
struct PlayingPlayers {
  explicit PlayingPlayers(std::uint8_t count)
      : peer("169.254.0.1", addresses(count)),
        qtn(fake_qtn::FakeQtn::start().value()),
        h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip", "127.0.0.1", "--qtn-port",
           std::to_string(qtn->port())}) {
    const sim::SocketFactory sockets = [this](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
    for (std::uint8_t p = 1; p <= count; ++p) {
      const auto player = slsim::playing_player("169.254.0." + std::to_string(p + 1), p);
      devices.push_back(std::make_unique<slsim::Device>(sockets, player.profile));
      devices.back()->start_announcing();
    }
    streaming = qtn->wait_until(
        [count](const auto& all) {
          for (std::uint64_t deck = 1; deck <= 2u * count; ++deck)
            if (count_deck(deck, all) < 20) return false;
          return true;
        },
        30s);
  }
  static std::vector<std::string> addresses(std::uint8_t count) {
    std::vector<std::string> out;
    for (std::uint8_t p = 1; p <= count; ++p) out.push_back("169.254.0." + std::to_string(p + 1));
    return out;
  }
  // Pulls the cable of the player at `ip`.
  void pull(const std::string& ip) const {
    ASSERT_EQ(test_support::run_command(
                  {"ip", "-n", peer.name(), "addr", "del", ip + "/16", "dev", peer.peer_if()}),
              0);
  }

  test_support::NetnsPeer peer;
  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  bridge_netns::HarnessProcess h;
  const DumpOnFailure dump{h};
  std::vector<std::unique_ptr<slsim::Device>> devices;
  bool streaming = false;
};

TEST(StageLinqE2E, APulledCableReportsThePlayerGoneWhileTheOthersStreamOn) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  using Clock = std::chrono::steady_clock;
  PlayingPlayers run(3);
  ASSERT_TRUE(run.streaming);
  auto& qtn = run.qtn;
  auto& h = run.h;

  // Player 2 at 169.254.0.3 (a secondary address, so it goes alone).
  const auto cut = Clock::now();
  run.pull("169.254.0.3");
  for (int deck : {3, 4}) {
    ASSERT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", deck}, {"ip", "169.254.0.3"}}, 30s))
        << deck;
  }
  const auto gone = Clock::now();
  std::this_thread::sleep_for(1s);
  const auto all = qtn->datagrams();

  // The other decks' packets from the cut to a second after the report, and
  // for comparison in the two seconds before the cut.
  std::map<std::uint64_t, std::vector<Clock::time_point>> arrivals;
  std::map<std::uint64_t, std::vector<Clock::time_point>> before;
  for (const auto& d : all) {
    if (d.type != 1 || !d.field("Deck")) continue;
    const auto deck = d.field("Deck")->as_uint().value_or(0);
    if (d.arrived >= cut) arrivals[deck].push_back(d.arrived);
    if (d.arrived < cut && d.arrived >= cut - 2s) before[deck].push_back(d.arrived);
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto median_gap = [&](const std::vector<Clock::time_point>& at) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(ms(at[i] - at[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    return gaps.empty() ? 0.0 : gaps[gaps.size() / 2];
  };
  std::printf("[ figure ] player 2 reported gone %.0f ms after its cable was pulled\n", ms(gone - cut));
  for (std::uint64_t deck : {1, 2, 5, 6}) {
    const auto& at = arrivals[deck];
    ASSERT_GE(at.size(), 2u) << "deck " << deck << " streams on";
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(ms(at[i] - at[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    std::printf(
        "[ figure ] deck %llu: %zu packets in %.0f ms, median interval %.2f ms (%.2f ms before the cut), p99 "
        "%.2f ms, max %.2f ms\n",
        static_cast<unsigned long long>(deck), at.size(), ms(at.back() - at.front()), gaps[gaps.size() / 2],
        median_gap(before[deck]), gaps[gaps.size() * 99 / 100], gaps.back());
    EXPECT_GT(at.back(), gone) << "deck " << deck << " still streams after the report";
  }
  for (const auto& j : h.gui()) {
    if (j.value("type", "") == "DeviceDisconnected") {
      EXPECT_EQ(j.value("ip", ""), "169.254.0.3") << j.dump();
    }
  }
  EXPECT_EQ(count_deck(3, qtn->datagrams()), count_deck(3, all)) << "no packets of the gone decks";
  EXPECT_EQ(h.stop(), 0);
}

// The bridge's process stopped (a suspended terminal, a laptop asleep) for
// 7 s while player 1 plays on and player 2's cable is pulled 2 s into the
// stop. What waited meanwhile in the sockets (BeatInfo frames, announcements)
// is not news: player 1 stays connected and every packet of its decks after
// the stop carries its present playhead; player 2 is reported gone, is not
// brought back by its queued announcements, and none of its decks is sent as
// playing again.
TEST(StageLinqE2E, AfterTheProcessWasStoppedNothingQueuedMeanwhileIsSentAsCurrent) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kPlaying = 122;
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2", "169.254.0.3"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  const DumpOnFailure dump{h};
  const auto live = slsim::playing_player("169.254.0.2", 1);
  const auto leaving = slsim::playing_player("169.254.0.3", 2);
  slsim::Device live_device(sockets, live.profile);
  slsim::Device leaving_device(sockets, leaving.profile);
  live_device.start_announcing();
  leaving_device.start_announcing();
  ASSERT_TRUE(qtn->wait_until(
      [](const auto& all) {
        for (std::uint64_t deck = 1; deck <= 4; ++deck)
          if (count_deck(deck, all) < 20) return false;
        return true;
      },
      30s));
  // Long enough for the bridge to have learnt both players' clocks.
  for (const auto* p : {&live, &leaving})
    ASSERT_TRUE(
        p->beats->wait_until([](const auto& c) { return !c.empty() && c[0].frames_sent > 300; }, 30s));

  auto stopped = h.stop_process();
  ASSERT_TRUE(stopped);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(test_support::run_command(
                {"ip", "-n", peer.name(), "addr", "del", "169.254.0.3/16", "dev", peer.peer_if()}),
            0);
  std::this_thread::sleep_for(5s);
  const std::size_t sent_before = qtn->datagrams().size();
  const std::size_t gui_before = h.gui().size();
  const auto discovered = [&] {
    std::size_t n = 0;
    for (const auto& l : h.err_lines())
      n += l.find("StageLinQ device discovered: ") != std::string::npos &&
           l.find(" at 169.254.0.3:") != std::string::npos;
    return n;
  };
  const std::size_t discovered_before = discovered();
  ASSERT_TRUE(stopped.resume());

  for (int deck : {3, 4})
    EXPECT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", deck}, {"ip", "169.254.0.3"}}, 20s))
        << deck;
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        const std::vector<fake_qtn::Datagram> after(all.begin() + static_cast<std::ptrdiff_t>(sent_before),
                                                    all.end());
        return count_deck(1, after) >= 100 && count_deck(2, after) >= 100;
      },
      10s))
      << "player 1 streams on";
  // The word that player 2's decks no longer play follows their report as
  // gone by a cycle of the push loop, which a slow build makes long.
  const auto told_not_playing = [&](const std::vector<fake_qtn::Datagram>& all, std::uint64_t deck) {
    const auto last = std::find_if(all.rbegin(), all.rend(), [&](const fake_qtn::Datagram& d) {
      return d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck;
    });
    return last != all.rend() && last->field("State")->as_uint() != kPlaying;
  };
  EXPECT_TRUE(qtn->wait_until(
      [&](const auto& all) { return told_not_playing(all, 3) && told_not_playing(all, 4); }, 5s));
  const auto now = Clock::now();
  const auto playheads = live.beats->now();
  const auto all = qtn->datagrams();
  std::size_t off = 0;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(sent_before); it != all.end(); ++it) {
    const auto& d = *it;
    if (d.type != 1 || !d.field("Deck")) continue;
    const auto deck = d.field("Deck")->as_uint().value_or(0);
    const bool playing = d.field("State")->as_uint() == kPlaying;
    const double position = d.field("Position")->as_double().value_or(0);
    if (deck == 3 || deck == 4) {
      if (playing && ++off <= 5)
        ADD_FAILURE() << "player 2 left during the stop, deck " << deck << " sent playing at " << position
                      << " s";
    } else if (playing) {
      // The player's playhead when the packet arrived.
      const double truth =
          playheads[deck - 1].samples / 44100.0 - std::chrono::duration<double>(now - d.arrived).count();
      // Half a second, stretched where the build is slowed down (sanitizers).
      const double tolerance = std::chrono::duration<double>(test_support::patient(500ms)).count();
      if (std::abs(position - truth) > tolerance && ++off <= 5)
        ADD_FAILURE() << "deck " << deck << " sent at " << position << " s while its player was at " << truth
                      << " s";
    }
  }
  // The QTN's last word for each of player 2's decks: not playing.
  for (std::uint64_t deck : {3, 4}) EXPECT_TRUE(told_not_playing(all, deck)) << "deck " << deck;
  const auto gui = h.gui();
  for (std::size_t i = gui_before; i < gui.size(); ++i) {
    const auto type = gui[i].value("type", "");
    EXPECT_FALSE(type == "DeviceDisconnected" && gui[i].value("ip", "") == "169.254.0.2")
        << "player 1 never left: " << gui[i].dump();
    EXPECT_FALSE(type == "DeviceConnected" && gui[i].value("ip", "") == "169.254.0.3")
        << "player 2 revived: " << gui[i].dump();
  }
  EXPECT_EQ(discovered(), discovered_before) << "player 2 discovered again from its queued announcements";
  EXPECT_EQ(h.stop(), 0);
}

// One player whose clock counts nanoseconds, playing on both decks, its
// decks streaming to the QTN and its clock learnt by the bridge.
struct OnePlayer {
  OnePlayer()
      : peer("169.254.0.1", {"169.254.0.2"}),
        qtn(fake_qtn::FakeQtn::start().value()),
        h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip", "127.0.0.1", "--qtn-port",
           std::to_string(qtn->port())}),
        dump{h},
        player(slsim::playing_player("169.254.0.2", 1, {}, slsim::BeatInfoOptions::clock(1e9))),
        device([this](int d, int t, int p) { return peer.socket_in_peer(d, t, p); }, player.profile) {
    device.start_announcing();
    streaming =
        qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 20 && count_deck(2, all) >= 20; },
                        30s) &&
        player.beats->wait_until([](const auto& c) { return !c.empty() && c[0].frames_sent > 400; }, 30s);
  }

  test_support::NetnsPeer peer;
  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  bridge_netns::HarnessProcess h;
  const DumpOnFailure dump;
  const slsim::PlayingPlayer player;
  slsim::Device device;
  bool streaming = false;
};

// A player as it speaks, however it opens its directory: its decks reach the
// QTN within half a second of the directory's accept, the bridge run as root
// and as an ordinary user (no capabilities, none to gain).
struct Opening {
  const char* name;
  slsim::Opening opening;
  bool as_user;
};

class StageLinqOpenings : public ::testing::TestWithParam<Opening> {};

TEST_P(StageLinqOpenings, APlayersDecksGoOutWithinHalfASecondOfTheAccept) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  const auto& o = GetParam();
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  auto qtn = fake_qtn::FakeQtn::start().value();
  std::vector<std::string> command;
  if (o.as_user) command = test_support::as_ordinary_user({bridge_netns::HarnessProcess::program()});
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())},
                                 false, command);
  const DumpOnFailure dump{h};
  auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::add_other_services(player.profile);
  player.profile.opening = o.opening;
  slsim::Device device([&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); }, player.profile);
  device.start_announcing();
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 1; }, 20s));
  const auto accepted = device.counts().accepted_at;
  ASSERT_TRUE(accepted);
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& d : qtn->datagrams())
    if (d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == 1u && !first) first = d.arrived;
  ASSERT_TRUE(first);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*first - *accepted);
  std::printf("[ figure ] %s: deck 1 at the QTN %lld ms after the accept\n", o.name,
              static_cast<long long>(ms.count()));
  EXPECT_LE(ms, test_support::patient(500ms));
  EXPECT_EQ(device.counts().connections, 1u);
  EXPECT_EQ(h.err_count("StageLinQ StateMap: failed to parse frame"), 0u);
  EXPECT_EQ(h.err_count("StageLinQ directory: "), 0u);
  EXPECT_EQ(h.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StageLinqE2E, StageLinqOpenings,
    ::testing::Values(Opening{"AnswersWhenAsked", slsim::Opening::AnswersWhenAsked, false},
                      Opening{"GreetsFirst", slsim::Opening::GreetsFirst, false},
                      Opening{"SendsItsServicesUnasked", slsim::Opening::Unasked, false},
                      Opening{"AnswersWhenAskedAsAnOrdinaryUser", slsim::Opening::AnswersWhenAsked, true},
                      Opening{"SendsItsServicesUnaskedAsAnOrdinaryUser", slsim::Opening::Unasked, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The bridge stopped for a minute while its player, whose clock counts
// nanoseconds, played on: the backlog that waited in BeatInfo is read past
// at once, the decks go out playing at the player's own playhead from the
// wake, and neither is ever told it stopped.
TEST(StageLinqE2E, AfterAMinutesStopThePlayingDecksStreamOnAtTheirTruePosition) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kPlaying = 122;
  OnePlayer run;
  ASSERT_TRUE(run.streaming);
  auto& [peer, qtn, h, dump, player, device, streaming] = run;

  auto stopped = h.stop_process();
  ASSERT_TRUE(stopped);
  std::this_thread::sleep_for(60s);
  const std::size_t sent_before = qtn->datagrams().size();
  const auto woke = Clock::now();
  ASSERT_TRUE(stopped.resume());
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        const std::vector<fake_qtn::Datagram> after(all.begin() + static_cast<std::ptrdiff_t>(sent_before),
                                                    all.end());
        return count_deck(1, after) >= 400 && count_deck(2, after) >= 400;
      },
      20s));
  const auto now = Clock::now();
  const auto playheads = player.beats->now();
  const auto all = qtn->datagrams();
  std::size_t off = 0;
  std::map<std::uint64_t, Clock::time_point> first_playing;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(sent_before); it != all.end(); ++it) {
    const auto& d = *it;
    if (d.type != 1 || !d.field("Deck")) continue;
    const auto deck = d.field("Deck")->as_uint().value_or(0);
    if (deck != 1 && deck != 2) continue;
    if (d.field("State")->as_uint() != kPlaying) {
      if (++off <= 5)
        ADD_FAILURE() << "deck " << deck << " played throughout, sent State " << *d.field("State")->as_uint();
      continue;
    }
    first_playing.emplace(deck, d.arrived);
    const double position = d.field("Position")->as_double().value_or(0);
    const double truth =
        playheads[deck - 1].samples / 44100.0 - std::chrono::duration<double>(now - d.arrived).count();
    // Half a second, stretched where the build is slowed down (sanitizers).
    const double tolerance = std::chrono::duration<double>(test_support::patient(500ms)).count();
    if (std::abs(position - truth) > tolerance && ++off <= 5)
      ADD_FAILURE() << "deck " << deck << " sent at " << position << " s while its player was at " << truth
                    << " s";
  }
  for (std::uint64_t deck : {1u, 2u}) {
    ASSERT_TRUE(first_playing.contains(deck)) << deck;
    std::printf(
        "[ figure ] deck %llu playing again %lld ms after the wake\n", static_cast<unsigned long long>(deck),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(first_playing[deck] - woke).count()));
  }
  EXPECT_EQ(h.stop(), 0);
}

// Start pressed while the adapter's address is still coming: once it comes,
// the bridge connects the player and streams its decks, as after a Start with
// the address there, and tells the window the address is there.
TEST(StageLinqE2E, AStartBeforeTheAddressCameConnectsAndStreamsOnceItComes) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  const auto address = [&](const char* verb) {
    return test_support::run_command({"ip", "addr", verb, "169.254.0.1/16", "dev", peer.local_if()});
  };
  ASSERT_EQ(address("del"), 0);
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port()), "--probe-period-ms",
                                  "1000"});
  const DumpOnFailure dump{h};
  const auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::Device device(sockets, player.profile);
  device.start_announcing(200ms);
  // The address comes 4 s after the Start, before five missed probes (5 s) would pause the bridge.
  std::this_thread::sleep_for(4s);

  ASSERT_EQ(address("add"), 0);
  EXPECT_TRUE(device.wait_until([](const auto& c) { return c.connections >= 1; }, 3s)) << "connected";
  EXPECT_TRUE(
      h.wait_gui(json{{"type", "InterfaceRestored"}, {"ip", "169.254.0.1"}, {"protocol", "denon"}}, 3s));
  EXPECT_TRUE(qtn->wait_until(
      [](const auto& all) { return count_deck(1, all) >= 20 && count_deck(2, all) >= 20; }, 10s));
  EXPECT_EQ(
      h.err_count("[NET] network adapter 169.254.0.1 is not present — the bridge starts when it appears"),
      1u);
  EXPECT_EQ(h.stop(), 0);
}

// A player switched off (its cable pulled: nothing more comes, and nothing
// is refused) while it plays: once its positions have lapsed (a second), no
// packet says "playing"; once it is lost, its decks get one packet that says
// they no longer play; no packet says "playing" at a playhead that no longer
// moves. The other player streams on.
TEST(StageLinqE2E, APlayerSwitchedOffIsNotPlayingOnAFrozenPosition) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  PlayingPlayers run(2);
  ASSERT_TRUE(run.streaming);
  auto& qtn = run.qtn;
  auto& h = run.h;

  const std::size_t cut = qtn->datagrams().size();
  const auto pulled = std::chrono::steady_clock::now();
  run.pull("169.254.0.3");
  for (int deck : {3, 4})
    ASSERT_TRUE(h.wait_gui(json{{"type", "DeviceDisconnected"}, {"deck", deck}, {"ip", "169.254.0.3"}}, 30s))
        << deck;
  const std::size_t streamed = count_deck(1, qtn->datagrams());
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return count_deck(1, all) >= streamed + 20; }, 5s))
      << "deck 1 streams on";
  const auto all = qtn->datagrams();
  for (const std::uint64_t deck : {3u, 4u}) {
    std::optional<double> previous;
    std::size_t frozen = 0, stops = 0, sent = 0, late = 0;
    std::uint64_t last_state = 3;
    for (std::size_t i = cut; i < all.size(); ++i) {
      const auto& d = all[i];
      if (d.type != 1 || !d.field("Deck") || d.field("Deck")->as_uint() != deck) continue;
      ++sent;
      last_state = d.field("State")->as_uint().value_or(0);
      late += last_state != 0 &&
              d.arrived > pulled + prolink::kDeckLimits.beatinfo.silence + test_support::patient(300ms);
      const double position = d.field("Position")->as_double().value_or(0);
      if (last_state == 0) {
        ++stops;
        continue;
      }
      frozen += previous && *previous == position;
      previous = position;
    }
    ASSERT_GT(sent, 0u) << "deck " << deck;
    EXPECT_EQ(frozen, 0u) << "deck " << deck << " said playing at a playhead that no longer moved";
    EXPECT_EQ(late, 0u) << "deck " << deck << " said playing after its positions had lapsed";
    EXPECT_EQ(stops, 1u) << "deck " << deck;
    EXPECT_EQ(last_state, 0u) << "deck " << deck << ": the last word is that it no longer plays";
  }
  EXPECT_EQ(h.stop(), 0);
}

// A player sends only the values that change: a track by the same artist and
// of the same length loaded over a playing deck comes as its title and path
// alone. The QTN hears the new title with that artist, never without it, and
// the deck packets keep the length.
TEST(StageLinqE2E, ATrackByTheSameArtistLoadedOverAPlayingDeckGoesOutWithItsArtistAndLength) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  const DumpOnFailure dump{h};
  const auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::Device device(sockets, player.profile);
  device.start_announcing();
  const auto meta = [](const std::string& title) {
    return [title](const fake_qtn::Datagram& d) {
      return d.type == 2 && d.field("Deck")->as_uint() == 1u && d.field("Title")->as_text() == title;
    };
  };
  const std::string first = slsim::playing_title(1, 1);
  ASSERT_TRUE(qtn->wait_for_match(
      [&](const fake_qtn::Datagram& d) {
        return meta(first)(d) && d.field("Artist")->as_text() == "Simulated Artist";
      },
      30s));
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 20; }, 10s));

  player.state->set(slsim::track_path(1, "SongName"), slsim::json_text("Second Track"));
  player.state->set(slsim::track_path(1, "TrackNetworkPath"),
                    slsim::json_text("net://5e1f0c2a-sim/Engine Library/Music/second.mp3"));
  ASSERT_TRUE(qtn->wait_for_match(meta("Second Track"), 10s));
  const auto at_meta = qtn->datagrams().size();
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return all.size() >= at_meta + 50; }, 10s));
  const auto all = qtn->datagrams();
  std::size_t metas = 0;
  for (const auto& d : all) {
    if (!meta("Second Track")(d)) continue;
    ++metas;
    EXPECT_EQ(d.field("Artist")->as_text(), "Simulated Artist");
  }
  EXPECT_GE(metas, 1u);
  std::size_t decks = 0;
  for (std::size_t i = at_meta; i < all.size(); ++i) {
    const auto& d = all[i];
    if (d.type != 1 || d.field("Deck")->as_uint() != 1u) continue;
    ++decks;
    EXPECT_EQ(d.field("Length")->as_double(), 240.0);
  }
  EXPECT_GE(decks, 1u);
  EXPECT_EQ(h.stop(), 0);
}

// A slow device sends a load's values one by one, 300 ms apart: the QTN
// hears the new title only with its own artist, never one track's title with
// the other's artist, and the deck packets from the new track's first
// MetaPacket on carry its length. The first MetaPacket of the first load has
// its artist too.
TEST(StageLinqE2E, ALoadWhoseValuesComeSlowlyGoesOutWhole) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  const DumpOnFailure dump{h};
  const auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::Device device(sockets, player.profile);
  device.start_announcing();
  const std::string first = slsim::playing_title(1, 1);
  const auto metas_of = [](const std::vector<fake_qtn::Datagram>& all) {
    std::vector<fake_qtn::Datagram> out;
    for (const auto& d : all)
      if (d.type == 2 && d.field("Deck")->as_uint() == 1u) out.push_back(d);
    return out;
  };
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) { return !metas_of(all).empty() && count_deck(1, all) >= 20; }, 30s));
  EXPECT_EQ(metas_of(qtn->datagrams()).front().field("Artist")->as_text(), "Simulated Artist")
      << "the first MetaPacket of a load onto an empty deck";

  const std::pair<const char*, std::string> values[] = {
      {"SongName", slsim::json_text("Slow Track")},
      {"ArtistName", slsim::json_text("Slow Artist")},
      {"TrackLength", R"({"value":180})"},
      {"TrackNetworkPath", slsim::json_text("net://5e1f0c2a-sim/Engine Library/Music/slow.mp3")},
  };
  for (const auto& [name, json] : values) {
    player.state->set(slsim::track_path(1, name), json);
    std::this_thread::sleep_for(300ms);
  }
  const auto slow = [](const fake_qtn::Datagram& d) {
    return d.type == 2 && d.field("Deck")->as_uint() == 1u && d.field("Title")->as_text() == "Slow Track";
  };
  ASSERT_TRUE(qtn->wait_for_match(slow, 10s));
  const auto at_meta = qtn->datagrams().size();
  ASSERT_TRUE(qtn->wait_until([&](const auto& all) { return all.size() >= at_meta + 50; }, 10s));
  const auto all = qtn->datagrams();
  for (const auto& m : metas_of(all)) {
    const auto title = m.field("Title")->as_text();
    const auto artist = m.field("Artist")->as_text();
    if (title == "Slow Track") {
      EXPECT_EQ(artist, "Slow Artist");
    }
    if (artist == "Slow Artist") {
      EXPECT_EQ(title, "Slow Track");
    }
  }
  const auto first_slow =
      std::find_if(all.begin(), all.end(), [&](const fake_qtn::Datagram& d) { return slow(d); });
  for (auto it = first_slow; it != all.end(); ++it)
    if (it->type == 1 && it->field("Deck")->as_uint() == 1u) {
      EXPECT_EQ(it->field("Length")->as_double(), 180.0);
    }
  EXPECT_EQ(h.stop(), 0);
}

// Slow devices spread a load over a second or more, in a random order, and
// some send every value again every 100 ms. Four loads over a playing deck:
// every value another over 1 s and over 1.5 s, the same artist over 1.5 s,
// and four values 420 ms apart. The QTN hears each one as one whole track:
// no MetaPacket pairs one track's title with another's artist, no DeckPacket
// pairs one track's Length with another's Position or BPM, and the new title
// goes out within half a second of the load's last value.
class StageLinqLoads : public ::testing::TestWithParam<bool> {};

TEST_P(StageLinqLoads, ALoadSpreadOutGoesOutAsOneWholeTrack) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  const bool resend = GetParam();
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  const sim::SocketFactory sockets = [&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  auto qtn = fake_qtn::FakeQtn::start().value();
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  const DumpOnFailure dump{h};
  slsim::StateMapOptions statemap;
  if (resend) statemap.resend_every = 100ms;
  const auto player = slsim::playing_player("169.254.0.2", 1, statemap);
  player.state->set(slsim::track_path(1, "TrackName"), slsim::json_text("player-1-deck-1.mp3"));
  slsim::Device device(sockets, player.profile);
  device.start_announcing();

  // Track k plays from 1000 k s on, 200 s at most here, in a track of 1000 k + 500 s:
  // a packet's Length names its track, and so does its Position.
  struct Track {
    std::string title, artist;
    double seconds, bpm;
    double from_s;
  };
  std::vector<Track> tracks = {{slsim::playing_title(1, 1), "Simulated Artist", 240, slsim::kPlayingBpm, 0}};
  struct Load {
    std::string artist;  // empty: its own
    bool same_bpm = false;
    bool track_name = true;  // a TrackName value too
    std::chrono::milliseconds spread;
  };
  const Load loads[] = {{"", false, true, 1000ms},
                        {"", false, true, 1500ms},
                        {"Artist 2", false, true, 1500ms},
                        {"", true, false, 1260ms}};  // 420 ms apart
  std::mt19937 random(resend ? 67 : 76);

  const auto deck1 = [](const fake_qtn::Datagram& d, std::uint8_t type) {
    return d.type == type && d.field("Deck") && d.field("Deck")->as_uint() == 1u;
  };
  ASSERT_TRUE(qtn->wait_until(
      [&](const auto& all) {
        return count_deck(1, all) >= 20 && std::any_of(all.begin(), all.end(), [&](const auto& d) {
                 return deck1(d, 2) && d.field("Artist")->as_text() == "Simulated Artist";
               });
      },
      30s));
  const auto from = qtn->datagrams().size();
  std::vector<std::chrono::steady_clock::time_point> firsts, lasts;
  for (std::size_t i = 0; i < std::size(loads); ++i) {
    const Load& load = loads[i];
    const std::size_t k = tracks.size();
    Track t{"Load " + std::to_string(k), load.artist.empty() ? "Artist " + std::to_string(k) : load.artist,
            1000.0 * k + 500, load.same_bpm ? tracks.back().bpm : tracks.back().bpm + 2, 1000.0 * k};
    tracks.push_back(t);
    const std::string file = "load-" + std::to_string(k) + ".mp3";
    std::vector<std::pair<std::string, std::string>> values = {
        {slsim::track_path(1, "SongName"), slsim::json_text(t.title)},
        {slsim::track_path(1, "TrackNetworkPath"),
         slsim::json_text("net://5e1f0c2a-sim/Engine Library/Music/" + file)},
        {slsim::track_path(1, "TrackLength"), slsim::json_number(t.seconds)},
    };
    if (t.artist != tracks[k - 1].artist)
      values.emplace_back(slsim::track_path(1, "ArtistName"), slsim::json_text(t.artist));
    if (t.bpm != tracks[k - 1].bpm)
      values.emplace_back(slsim::track_path(1, "CurrentBPM"), slsim::json_number(t.bpm));
    if (load.track_name) values.emplace_back(slsim::track_path(1, "TrackName"), slsim::json_text(file));
    std::shuffle(values.begin(), values.end(), random);
    std::string order;
    for (const auto& v : values) order += v.first.substr(v.first.rfind('/') + 1) + " ";
    SCOPED_TRACE(t.title + " over " + std::to_string(load.spread.count()) + " ms: " + order);
    // The device's beats turn to the new track 100 ms after the load's first
    // value that names it (a tempo alone is a live value), once the bridge
    // has read that value: new positions read before it are not the gather's
    // to hold back.
    firsts.push_back(std::chrono::steady_clock::now());
    bool turned = false;
    lasts.push_back(player.state->set_spread(values, load.spread, [&](std::size_t v) {
      if (turned || values[v].first == slsim::track_path(1, "CurrentBPM")) return;
      turned = true;
      std::this_thread::sleep_for(100ms);  // each value comes 200 ms or more after the one before
      player.beats->set(0, slsim::BeatDeck{.beat = 1,
                                           .total_beats = t.seconds * t.bpm / 60,
                                           .bpm = t.bpm,
                                           .samples = t.from_s * 44100,
                                           .playing = true});
    }));
    const auto told = qtn->wait_for_match(
        [&](const fake_qtn::Datagram& d) { return deck1(d, 2) && d.field("Title")->as_text() == t.title; },
        5s);
    ASSERT_TRUE(told);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(told->arrived - lasts.back());
    // The gather's 470 ms after the last value, and the way to the QTN, which a slow build stretches.
    EXPECT_LE(late, 470ms + test_support::patient(30ms))
        << "the new title within half a second of the load's last value";
    // Its deck packets stream again before the next load.
    const auto streamed = qtn->datagrams().size();
    ASSERT_TRUE(qtn->wait_until(
        [&](const auto& all) {
          std::size_t n = 0;
          for (std::size_t j = streamed; j < all.size(); ++j)
            n += deck1(all[j], 1) && all[j].field("Length")->as_double() == t.seconds;
          return n >= 20;
        },
        5s));
    const auto first_packet = [&] {
      const auto all = qtn->datagrams();
      for (std::size_t j = from; j < all.size(); ++j)
        if (deck1(all[j], 1) && all[j].field("Length")->as_double() == t.seconds) return all[j].arrived;
      return all.back().arrived;
    }();
    std::printf(
        "%s over %lld ms (%s): title told %lld ms, first deck packet %lld ms after the last value\n",
        t.title.c_str(), static_cast<long long>(load.spread.count()), order.c_str(),
        static_cast<long long>(late.count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(first_packet - lasts.back()).count()));
  }

  const auto all = qtn->datagrams();
  std::size_t metas = 0, decks = 0;
  for (std::size_t j = from; j < all.size(); ++j) {
    const auto& d = all[j];
    // Which load the packet came in: after the first value of load `n`.
    std::size_t n = 0;
    while (n < firsts.size() && d.arrived >= firsts[n]) ++n;
    const std::string when =
        n == 0 ? "before the loads"
               : "load " + std::to_string(n) + " +" +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(d.arrived - firsts[n - 1])
                             .count()) +
                     " ms";
    if (deck1(d, 2)) {
      ++metas;
      const auto title = d.field("Title")->as_text().value_or(""),
                 artist = d.field("Artist")->as_text().value_or("");
      EXPECT_TRUE(std::any_of(tracks.begin(), tracks.end(),
                              [&](const Track& t) { return t.title == title && t.artist == artist; }))
          << when << ": MetaPacket " << title << " / " << artist;
    }
    if (deck1(d, 1)) {
      ++decks;
      const double length = d.field("Length")->as_double().value_or(-1);
      const double position = d.field("Position")->as_double().value_or(-1);
      const double bpm = d.field("BPM")->as_double().value_or(-1);
      const auto t =
          std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.seconds == length; });
      ASSERT_NE(t, tracks.end()) << when << ": a Length of no track: " << length;
      // Position 0: the deck without a position source.
      if (position != 0) {
        EXPECT_TRUE(position >= t->from_s && position < t->from_s + 200)
            << when << ": " << t->title << "'s Length with the Position " << position;
      }
      EXPECT_NEAR(bpm, t->bpm, 0.5) << when << ": " << t->title << "'s Length with the BPM " << bpm;
    }
  }
  EXPECT_GE(metas, std::size(loads));
  EXPECT_GE(decks, 50u);
  EXPECT_EQ(h.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(StageLinqE2E, StageLinqLoads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("EveryValueAgainEvery100ms")
                                             : std::string("ValuesOnlyWhenTheyChange");
                         });

// A player looping half a beat: its BeatInfo stream says nothing of the loop
// but its returns, and StateMap names no bounds. Once its positions have
// returned twice, no DeckPacket tells the deck past the loop's end, nor
// before its start; the bridge run as root and as an ordinary user.
class StageLinqLoop : public ::testing::TestWithParam<bool> {};

TEST_P(StageLinqLoop, ADeckLoopingAShortLoopIsToldNothingPastItsEnd) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kPlaying = 122;
  test_support::NetnsPeer peer("169.254.0.1", {"169.254.0.2"});
  auto qtn = fake_qtn::FakeQtn::start().value();
  std::vector<std::string> command;
  if (GetParam()) command = test_support::as_ordinary_user({bridge_netns::HarnessProcess::program()});
  bridge_netns::HarnessProcess h({"--interface", "169.254.0.1", "--protocol", "denon", "--qtn-ip",
                                  "127.0.0.1", "--qtn-port", std::to_string(qtn->port())},
                                 false, command);
  const DumpOnFailure dump{h};
  auto player = slsim::playing_player("169.254.0.2", 1);
  slsim::Device device([&peer](int d, int t, int p) { return peer.socket_in_peer(d, t, p); }, player.profile);
  device.start_announcing();
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return count_deck(1, all) >= 40; }, 20s));

  // Half a beat from where the deck plays.
  auto deck = player.beats->now()[0];
  const double length_s = 30.0 / slsim::kPlayingBpm;
  deck.loop = std::pair(deck.samples, deck.samples + length_s * deck.sample_rate);
  player.beats->set(0, deck);
  const auto looped = Clock::now();
  const double start_s = deck.loop->first / deck.sample_rate;
  const double end_s = deck.loop->second / deck.sample_rate;
  std::this_thread::sleep_for(5s);

  // From two returns and a frame on (patient: a sanitizer build reads late).
  const auto known =
      looped + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * length_s)) +
      test_support::patient(100ms);
  std::size_t in_loop = 0, past = 0, before = 0;
  double furthest = 0;
  for (const auto& d : qtn->datagrams()) {
    if (d.type != 1 || d.field("Deck")->as_uint() != 1u || d.arrived < known) continue;
    ASSERT_EQ(d.field("State")->as_uint(), kPlaying);
    const double position = d.field("Position")->as_double().value_or(0);
    ++in_loop;
    if (position > end_s + 0.0005) {
      ++past;
      furthest = std::max(furthest, position - end_s);
    }
    if (position < start_s - 0.0005) ++before;
  }
  EXPECT_GT(in_loop, 200u);
  // A sanitizer build on a busy machine reads frames so late that a return
  // can disagree with the one before and a pass goes unrecognised (6 of 684
  // seen); a wrap unbounded tells about 4 past the end, a loop never learnt
  // about one in ten.
  const std::size_t allowed = test_support::kWaitFactor > 1 ? in_loop / 50 : 0;
  EXPECT_LE(past, allowed) << "of " << in_loop << " DeckPackets in the loop, told past its end by up to "
                           << furthest * 1000 << " ms";
  EXPECT_EQ(before, 0u) << "of " << in_loop << " DeckPackets, told before the loop's start";
  EXPECT_EQ(h.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(StageLinqE2E, StageLinqLoop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AsAnOrdinaryUser" : "AsRoot"; });

// A playing player's decks as the QTN sees them through what a show meets:
// a link that holds its frames and delivers them at once, link breaks of 3
// and 4 s, a stall of its streams for 5 s while its broadcasts pass, its
// broadcasts lost for 8 s while its streams flow, the bridge stopped for 10 s
// and for a minute, and a BeatInfo service that is closed or frozen for 6 s
// or 30 s while StateMap says the decks play. No packet says anything but
// 'playing'; none that says it is more than 0.15 s off the player's own
// playhead; a position of 0 (the deck without a position source) only where
// the positions stopped for longer than their stream may come back. A deck
// whose positions are held up is held back until they come (no packet), and
// no deck goes silent for over 0.5 s otherwise while its player plays on the
// link and the bridge runs.
enum class Upset {
  Hold,
  Break,
  Break4,
  Stall5,
  Unannounced8,
  Stop10,
  Stop60,
  BeatInfoClosed6,
  BeatInfoFrozen6,
  BeatInfoClosed,
  BeatInfoFrozen
};

class StageLinqTime : public ::testing::TestWithParam<Upset> {};

TEST_P(StageLinqTime, APlayingDeckStaysOnItsPlayersPlayhead) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kPlaying = 122;
  const Upset upset = GetParam();
  OnePlayer run;
  ASSERT_TRUE(run.streaming);
  auto& [peer, qtn, h, dump, player, device, streaming] = run;

  const std::size_t from = qtn->datagrams().size();
  const auto test_start = Clock::now();
  std::optional<Clock::time_point> woke_at;
  // Positions stopped for longer than their stream's loss: the deck is one
  // without a position source for the rest.
  const bool outage = upset == Upset::BeatInfoClosed || upset == Upset::BeatInfoFrozen;
  // Positions held up: the deck may be held back (no packet) until they come.
  const bool held_up = upset != Upset::Unannounced8 && upset != Upset::Stop10 && upset != Upset::Stop60;
  switch (upset) {
    case Upset::Hold:
      player.beats->set_faults({.hold = true});
      std::this_thread::sleep_for(3500ms);
      player.beats->set_faults({});
      break;
    case Upset::Stall5:
      player.beats->set_faults({.hold = true});
      std::this_thread::sleep_for(5s);
      player.beats->set_faults({});
      break;
    case Upset::Break:
    case Upset::Break4:
      peer.set_local_link(false);
      std::this_thread::sleep_for(upset == Upset::Break ? 3s : 4s);
      peer.set_local_link(true);
      break;
    case Upset::Unannounced8:
      device.stop_announcing();
      std::this_thread::sleep_for(8s);
      device.start_announcing();
      break;
    case Upset::BeatInfoClosed6:
      device.refuse_service("BeatInfo", true);
      std::this_thread::sleep_for(6s);
      device.refuse_service("BeatInfo", false);
      break;
    case Upset::BeatInfoFrozen6:
      player.beats->set_faults({.silent = true});
      std::this_thread::sleep_for(6s);
      player.beats->set_faults({});
      break;
    case Upset::Stop10:
    case Upset::Stop60: {
      auto stopped = h.stop_process();
      ASSERT_TRUE(stopped);
      std::this_thread::sleep_for(upset == Upset::Stop10 ? 10s : 60s);
      woke_at = Clock::now();
      ASSERT_TRUE(stopped.resume());
      break;
    }
    case Upset::BeatInfoClosed:
      device.refuse_service("BeatInfo", true);
      std::this_thread::sleep_for(30s);
      device.refuse_service("BeatInfo", false);
      break;
    case Upset::BeatInfoFrozen:
      player.beats->set_faults({.silent = true});
      std::this_thread::sleep_for(30s);
      player.beats->set_faults({});
      break;
  }
  const auto restored_at = Clock::now();
  // Until the positions move on again, and a few seconds more.
  const auto before = player.beats->connections();
  ASSERT_TRUE(player.beats->wait_until(
      [&](const auto& c) {
        const std::size_t sent = c.size() == before.size() ? before.back().frames_sent : 0;
        return c.back().started && c.back().frames_sent > sent + 20;
      },
      20s));
  std::this_thread::sleep_for(4s);

  const auto now = Clock::now();
  const auto playheads = player.beats->now();
  const auto all = qtn->datagrams();
  const double tolerance = std::chrono::duration<double>(test_support::patient(150ms)).count();
  const auto silence = test_support::patient(500ms);
  for (std::uint64_t deck : {1u, 2u}) {
    std::size_t off = 0, without_source = 0, told = 0;
    std::optional<Clock::time_point> last, measured_again;
    Clock::duration held_for{};
    double worst = 0;
    const auto gap_to = [&](Clock::time_point at) {
      if (!last) return;
      // The bridge's own stop is no silence of the deck's; from the wake it is.
      const auto since = woke_at && *last < *woke_at ? std::max(*last, *woke_at) : *last;
      const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      // Held back while its positions were held up: until they come, or
      // for their stream's loss at most.
      const bool held_back = held_up && since >= test_start &&
                             (outage ? at - since <= prolink::kDeckLimits.beatinfo.loss + silence
                                     : at <= restored_at + test_support::patient(5s));
      if (at - since > silence && !held_back && ++off <= 5)
        ADD_FAILURE() << "deck " << deck << " silent for " << ms(at - since) << " ms, from "
                      << ms(since - test_start) << " ms into the test";
      if (held_back && at - since > silence) held_for = std::max(held_for, at - since);
    };
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& d = all[i];
      if (d.type != 1 || !d.field("Deck") || d.field("Deck")->as_uint() != deck) continue;
      gap_to(d.arrived);
      last = d.arrived;
      ++told;
      if (d.field("State")->as_uint() != kPlaying) {
        if (++off <= 5)
          ADD_FAILURE() << "deck " << deck << " played throughout, sent State "
                        << d.field("State")->as_uint().value_or(0);
        continue;
      }
      const double position = d.field("Position")->as_double().value_or(0);
      if (position == 0) {
        ++without_source;
        continue;
      }
      if (!measured_again && d.arrived >= restored_at) measured_again = d.arrived;
      const double truth =
          playheads[deck - 1].samples / 44100.0 - std::chrono::duration<double>(now - d.arrived).count();
      worst = std::max(worst, std::abs(position - truth));
      if (std::abs(position - truth) > tolerance && ++off <= 5)
        ADD_FAILURE() << "deck " << deck << " sent at " << position << " s while its player was at " << truth
                      << " s";
    }
    gap_to(now);
    std::printf(
        "[ figure ] deck %llu: %zu packets, %zu without a position source, worst %.0f ms off, held back "
        "%lld ms at most, measured again %lld ms after the upset ended\n",
        static_cast<unsigned long long>(deck), told, without_source, worst * 1000,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count()),
        measured_again ? static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    *measured_again - restored_at)
                                                    .count())
                       : -1LL);
    // Only where the positions stopped for longer than their stream may
    // come back is the deck one without a position source.
    if (!outage) {
      EXPECT_EQ(without_source, 0u) << "deck " << deck;
    }
    if (outage) {
      EXPECT_GT(without_source, 0u) << "deck " << deck << ": told it has no position source";
    }
  }
  // A link back within the device's loss loses nothing.
  EXPECT_EQ(h.err_count("StageLinQ directory connection lost"), 0u);
  EXPECT_EQ(h.err_count("neither announced itself nor streamed"), 0u);
  EXPECT_EQ(h.stop(), 0);
}

std::string upset_name(const ::testing::TestParamInfo<Upset>& info) {
  const char* const names[] = {"AHoldDeliveredAtOnce", "ABreakOf3s",       "ABreakOf4s",
                               "AStallOf5s",           "BroadcastsLost8s", "AStopOf10s",
                               "AStopOf60s",           "BeatInfoClosed6s", "BeatInfoFrozen6s",
                               "BeatInfoClosed30s",    "BeatInfoFrozen30s"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Upsets, StageLinqTime,
                         ::testing::Values(Upset::Hold, Upset::Break, Upset::Break4, Upset::Stall5,
                                           Upset::Unannounced8, Upset::Stop10, Upset::Stop60,
                                           Upset::BeatInfoClosed6, Upset::BeatInfoFrozen6,
                                           Upset::BeatInfoClosed, Upset::BeatInfoFrozen),
                         upset_name);

}  // namespace
