// The track-load road end to end: tools/bridge-harness with NFS on, a
// simulated player announcing a track on its USB medium, the NFS fixture
// serving that medium (an export.pdb and audio made at run time) at the
// player's address in the peer namespace, and a fake QTN that puts the
// chunked waveforms back together.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "../../networking/netns/bridge_netns_support.h"
#include "../../networking/netns/harness_process.h"
#include "../audio_files.h"
#include "fake-qtn/fake_qtn.h"
#include "nfs-fixture/fixture.h"
#include "nfs/rpc.h"
#include "qtn/messages.h"
#include "sim-players/sim_responder.h"
#include "support/wait.h"

namespace {

using namespace bridge_netns;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kBridgeIp = "169.254.0.1";
constexpr const char* kPlayerIp = "169.254.0.2";

std::string build_dir() {
  const char* dir = std::getenv("VELMARIDON_BUILD_DIR");
  return dir ? dir : ".";
}
std::string source_dir() {
  const char* dir = std::getenv("VELMARIDON_SOURCE_DIR");
  return dir ? dir : ".";
}

// A few seconds of a chord with a beat, as an MP3.
const fs::path& test_mp3() {
  static const fs::path mp3 = waveform_test::encode(
      waveform_test::sox_signal("road", "sine 220 sine 880 square 3", 44100, 3.0, 0.5), "mp3");
  return mp3;
}

// The binary waveform form that tools/waveform-analyze makes of a file.
Bytes analysed_by_tool(const fs::path& file) {
  const fs::path out = waveform_test::scratch_dir() / (file.filename().string() + ".tool.rwf");
  const auto [rc, text] = test_support::run_capture(
      {build_dir() + "/tools/waveform-analyze/waveform-analyze", file.string(), "--out", out.string()});
  EXPECT_EQ(rc, 0) << text;
  return waveform_test::read_bytes(out);
}

struct DbTrack {
  std::uint32_t id;
  std::string path;  // from the export's root
  std::string title;
};

Bytes export_pdb(const std::vector<DbTrack>& tracks) {
  const fs::path out = waveform_test::scratch_dir() / "export.pdb";
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/tests/pdb/make_pdb.py", "--tracks",
                                   out.string()};
  for (const auto& t : tracks) argv.push_back(std::to_string(t.id) + "=" + t.path + "=" + t.title);
  EXPECT_EQ(test_support::run_command(argv), 0);
  return waveform_test::read_bytes(out);
}

std::size_t reads_in(const std::vector<nfs_fixture::RequestRecord>& log, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < log.size(); ++i)
    n += log[i].program == nfs::kNfsProgram && log[i].procedure == nfs::kProcRead;
  return n;
}

class TrackRoad : public ::testing::Test {
 public:
  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
    peer = std::make_unique<test_support::NetnsPeer>(kBridgeIp, std::vector<std::string>{kPlayerIp});
    sockets = [this](int d, int t, int p) { return peer->socket_in_peer(d, t, p); };
    qtn = fake_qtn::FakeQtn::start().value();
    cache = waveform_test::scratch_dir() /
            ("cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(cache);
  }
  void TearDown() override {
    pumps.clear();
    if (harness && HasFailure())
      for (const auto& l : harness->err_lines())
        if (l.find("[WF") != std::string::npos) std::fprintf(stderr, "bridge: %s\n", l.c_str());
    if (harness) {
      EXPECT_EQ(harness->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness.reset();
    devices.clear();
    server.reset();
    peer.reset();
  }

  // The player's medium on its fixed NFS port, in the peer namespace.
  void serve(nfs_fixture::FaultPlan plan = {}) {
    server.reset();
    server = std::make_unique<nfs_fixture::FixtureServer>(medium, plan, sockets, kPlayerIp, 111);
  }
  HarnessProcess& run_bridge(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--interface", kBridgeIp,     "--qtn-ip",
                                     "127.0.0.1",   "--qtn-port",  std::to_string(qtn->port()),
                                     "--nfs",       "--cache-dir", cache.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    harness = std::make_unique<HarnessProcess>(args);
    EXPECT_TRUE(harness->wait_err("Bridge started", 1, 5s));
    return *harness;
  }
  sim::SimDevice& player(const std::string& ip, std::uint8_t number) {
    if (ip != kPlayerIp) peer->add_peer_addr(ip);
    devices.push_back(
        std::make_unique<sim::SimDevice>(sockets, sim::DeviceProfile::device(ip, "CDJ-2000NXS2", number)));
    devices.back()->start_keepalives(100ms);
    return *devices.back();
  }
  // Status of `deck` showing a track from player `source`'s USB, with its
  // title in the status itself (an empty title: the player answers queries).
  StatusPump& load(sim::SimDevice& d, std::uint8_t deck, std::uint32_t track_id, const std::string& title,
                   std::uint8_t source = 1) {
    sim::StatusFields s;
    s.number = deck;
    if (!title.empty()) {
      s.size = 584;
      s.lkdc_title = std::u16string(title.begin(), title.end());
    }
    s.track_id = track_id;
    s.track_source_player = source;
    s.track_slot = 3;
    s.track_type = 1;
    pumps.push_back(std::make_unique<StatusPump>(d, kBridgeIp, s, 20ms));
    return *pumps.back();
  }
  static void show(StatusPump& pump, std::uint32_t track_id, const std::string& title) {
    pump.update([&](sim::StatusFields& f) {
      f.track_id = track_id;
      f.lkdc_title = std::u16string(title.begin(), title.end());
    });
  }

  std::vector<fake_qtn::Payload> waveforms() const {
    return fake_qtn::assemble(qtn->datagrams(), "waveform");
  }
  bool wait_waveforms(std::size_t n, std::chrono::milliseconds timeout = 20s) const {
    return qtn->wait_until(
        [&](const std::vector<fake_qtn::Datagram>& all) {
          return fake_qtn::assemble(all, "waveform").size() >= n;
        },
        timeout);
  }
  // A waveform request for a deck, as the QTN sends it to port 7000.
  void request_waveform(std::uint8_t deck) const { bridge_netns::send_waveform_request(kBridgeIp, deck); }
  static std::string line(const std::string& status) { return "[WF] " + status; }

  std::unique_ptr<test_support::NetnsPeer> peer;
  sim::SocketFactory sockets;
  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::shared_ptr<nfs_fixture::FixtureFs> medium = std::make_shared<nfs_fixture::FixtureFs>();
  std::unique_ptr<nfs_fixture::FixtureServer> server;
  fs::path cache;
  std::unique_ptr<HarnessProcess> harness;
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
  std::vector<std::unique_ptr<StatusPump>> pumps;
};

TEST_F(TrackRoad, ALoadedTrackGetsTheBridgesOwnWaveformAndASecondLoadIsServedFromTheCache) {
  medium->add_file("/C/PIONEER/rekordbox/export.pdb",
                   export_pdb({{7, "/Contents/Artist/Road Song.mp3", "Road Song"},
                               {8, "/Contents/Artist/Side Road.mp3", "Side Road"}}));
  medium->add_file("/C/Contents/Artist/Road Song.mp3", waveform_test::read_bytes(test_mp3()));
  medium->add_file("/C/Contents/Artist/Side Road.mp3", waveform_test::read_bytes(test_mp3()));
  serve();
  auto& h = run_bridge();
  auto& p1 = player(kPlayerIp, 1);
  load(p1, 1, 7, "Road Song");

  ASSERT_TRUE(wait_waveforms(1)) << "no waveform reached the QTN";
  const Bytes expected = analysed_by_tool(test_mp3());
  ASSERT_FALSE(expected.empty());
  {
    const auto w = waveforms().at(0);
    ASSERT_TRUE(w.field("Data") && w.field("Replace"));
    EXPECT_EQ(w.field("Data")->bin, expected) << "the bridge's waveform is the analysis tool's";
    EXPECT_TRUE(w.field("Replace")->boolean);
    EXPECT_EQ(waveform_test::read_bytes(cache / (qtn::track_key("Road Song") + ".rwf")), expected);
  }
  EXPECT_TRUE(h.wait_err(line("PDB processed: 2 tracks"), 1, 1s));
  EXPECT_TRUE(h.wait_err(line("Waveform generated for track 7"), 1, 1s));
  std::this_thread::sleep_for(500ms);  // dozens more deck updates for the same track
  EXPECT_EQ(waveforms().size(), 1u);
  EXPECT_EQ(h.err_count(line("Connecting to CDJ at 169.254.0.2 for track 7...")), 1u);

  // Player 2 loads the same track from player 1's USB: the cache file serves
  // it, and nothing is read from the medium again.
  const std::size_t reads_before = reads_in(server->log());
  auto& p2 = player("169.254.0.3", 2);
  auto& deck2 = load(p2, 2, 7, "Road Song", 1);
  ASSERT_TRUE(eventually(
      [&] {
        request_waveform(2);
        return wait_waveforms(2, 300ms);
      },
      10s));
  const auto again = waveforms().at(1);
  EXPECT_EQ(again.field("Data")->bin, expected);
  EXPECT_FALSE(again.field("Replace")->boolean);
  EXPECT_EQ(reads_in(server->log()), reads_before) << "no READ for the second load";
  EXPECT_EQ(h.err_count(line("Connecting to CDJ at")), 1u);

  // A new track on player 2 from player 1's USB is fetched from player 1.
  show(deck2, 8, "Side Road");
  ASSERT_TRUE(wait_waveforms(3));
  EXPECT_TRUE(waveforms().back().field("Replace")->boolean);
  EXPECT_EQ(h.err_count(line("Connecting to CDJ at 169.254.0.2 for track 8...")), 1u);
}

TEST_F(TrackRoad, ATrackMissingFromTheDatabaseIsFoundByItsTitle) {
  medium->add_file("/C/PIONEER/rekordbox/export.pdb", export_pdb({{7, "/Contents/Other.mp3", "Other"}}));
  medium->add_file("/C/Contents/Other.mp3", waveform_test::read_bytes(test_mp3()));
  medium->add_file("/C/Contents/Gems/01 - Hidden Gem.mp3", waveform_test::read_bytes(test_mp3()));
  serve();
  auto& h = run_bridge();
  auto& p1 = player(kPlayerIp, 1);
  sim::TrackAssets track;  // the title from the player's answer to the metadata query
  track.track_id = 9;
  track.title = u"Hidden Gem";
  track.artist = u"Someone";
  sim::Responder responder(p1, {track});
  load(p1, 1, 9, "");
  ASSERT_TRUE(wait_waveforms(1));
  EXPECT_EQ(waveforms().at(0).field("Data")->bin, analysed_by_tool(test_mp3()));
  EXPECT_EQ(h.err_count(line("Track 9 not in PDB, will scan filesystem")), 1u);
  EXPECT_EQ(h.err_count(line("Found 2 audio files on 169.254.0.2/C/")), 1u);
  EXPECT_EQ(h.err_count(line("Matched: /Contents/Gems/01 - Hidden Gem.mp3")), 1u);
}

// Each fault ends the generation with its line and a back-off, and the bridge
// carries on: the next good track still gets its waveform.
TEST_F(TrackRoad, FaultsOnTheRoadBackOffAndTheBridgeCarriesOn) {
  Bytes broken(40000);
  for (std::size_t i = 0; i < broken.size(); ++i) broken[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes audio = waveform_test::read_bytes(test_mp3());
  ASSERT_GT(audio.size(), 65536u) << "the faults hit the audio's later READs";
  medium->add_file("/C/PIONEER/rekordbox/export.pdb", export_pdb({{11, "/Contents/Silent.mp3", "Silent"},
                                                                  {12, "/Contents/Stale.mp3", "Stale"},
                                                                  {14, "/Contents/Broken.mp3", "Broken"},
                                                                  {15, "/Contents/Good.mp3", "Good"}}));
  for (const char* name : {"Silent", "Stale", "Good"})
    medium->add_file(std::string("/C/Contents/") + name + ".mp3", audio);
  medium->add_file("/C/Contents/Broken.mp3", broken);
  medium->add_file("/C/Contents/Later.mp3", audio);  // in no database: found by its title
  serve();
  auto& h = run_bridge({"--nfs-stall-ms", "2000"});
  auto& deck = load(player(kPlayerIp, 1), 1, 15, "Good");
  ASSERT_TRUE(wait_waveforms(1));
  EXPECT_TRUE(h.wait_err(line("PDB processed: 4 tracks"), 1, 1s))
      << "the medium's database is read and cached";

  struct Case {
    const char* what;
    std::uint32_t track_id;
    std::string title;
    nfs_fixture::FaultPlan plan;
    std::string failure;  // the status line's text between "Waveform failed for track N: " and the back-off
    // How long it waits: a failure that would only recur waits longer.
    std::string backoff = " (backing off 60s)";
  };
  nfs_fixture::FaultPlan silent, stale;
  silent.silent_from_read_offset = 32768;
  stale.read_error_offset = 32768;
  const std::vector<Case> cases = {
      {"the player goes silent mid-download", 11, "Silent", silent, "NFS download stalled with "},
      {"a stale handle", 12, "Stale", stale, "read at offset 32768: read failed"},
      {"a database missing the track",
       13,
       "Nowhere Song",
       {},
       "could not locate audio file (track 13, title \"Nowhere Song\")",
       " (not trying again until the medium changes)"},
      {"an undecodable file", 14, "Broken", {}, "analyze: ", " (backing off 1800s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.plan);
    show(deck, c.track_id, c.title);
    const std::string failed =
        line("Waveform failed for track " + std::to_string(c.track_id) + ": " + c.failure);
    ASSERT_TRUE(h.wait_err(failed, 1, 15s));
    const auto same_backoff = static_cast<std::size_t>(
        std::count_if(cases.begin(), std::next(cases.begin(), &c - cases.data() + 1),
                      [&](const Case& other) { return other.backoff == c.backoff; }));
    ASSERT_TRUE(h.wait_err(c.backoff, same_backoff, 1s));
    std::this_thread::sleep_for(700ms);  // deck updates for the same track keep arriving
    EXPECT_EQ(
        h.err_count(line("Connecting to CDJ at 169.254.0.2 for track " + std::to_string(c.track_id) + "...")),
        1u)
        << "backed off, not tried again";
    EXPECT_EQ(h.err_count(failed), 1u);
  }
  EXPECT_EQ(h.err_count(line("No filename match for title \"Nowhere Song\"")), 1u);

  // The bridge is still on the road: a good track after the faults.
  serve();
  show(deck, 16, "Later");
  ASSERT_TRUE(wait_waveforms(2));
  EXPECT_TRUE(waveforms().back().field("Replace")->boolean);
  EXPECT_EQ(waveforms().back().field("Data")->bin, analysed_by_tool(test_mp3()));
}

// A FIFO at a track's cache path must neither hold runtime workers nor count
// as the track's waveform: with requests for that deck coming in, the deck
// stream goes on.
TEST_F(TrackRoad, AFifoAtACachePathDoesNotStopTheDeckStream) {
  serve();
  fs::create_directories(cache);
  const fs::path fifo = cache / (qtn::track_key("Fifo Song") + ".rwf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto& h = run_bridge();
  auto& p1 = player(kPlayerIp, 1);
  auto& deck = load(p1, 1, 7, "Fifo Song");
  deck.update([](sim::StatusFields& f) { f.play_state = 3; });
  Pump<std::uint32_t> position(
      p1, kBridgeIp, 50001, 30000, [](const std::uint32_t& ms) { return sim::position_inverted(ms, 1280); },
      20ms);
  ASSERT_TRUE(qtn->wait_until([](const auto& all) { return all.size() > 50; }, 10s)) << "the deck streams";
  // More requests than the runtime has workers.
  const unsigned requests = 3 * std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < requests; ++i) {
    request_waveform(1);
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t before = qtn->count(1);
  std::this_thread::sleep_for(1s);
  const std::size_t after = qtn->count(1);
  // A reader stuck in the FIFO's open (the fault) is let go before the harness stops.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w >= 0) ::close(w);
  EXPECT_GT(after - before, 20u) << "DeckPackets kept coming";
  EXPECT_GE(h.err_count(line("Waveform request for deck 1: cache not ready for \"Fifo Song\"")), 1u);
}

// A player whose NFS does not answer, answers each READ with one byte now
// and then, or lists without end, beside a healthy one: the healthy player's
// track gets its waveform while the other's generation still waits on its server.
struct HostileHost {
  const char* what;
  nfs_fixture::FaultPlan plan;
  bool database;  // the hostile medium has an export.pdb
  std::string under_way;
  std::string ended;
  bool healthy_database = true;  // without one, the healthy track is found by a walk
};

void PrintTo(const HostileHost& h, std::ostream* os) { *os << h.what; }

class HostileHostBeside : public TrackRoad, public ::testing::WithParamInterface<HostileHost> {};

TEST_P(HostileHostBeside, DoesNotHoldTheHealthyPlayersWaveform) {
  const auto& c = GetParam();
  const Bytes audio = waveform_test::read_bytes(test_mp3());
  if (c.database)
    medium->add_file("/C/PIONEER/rekordbox/export.pdb",
                     export_pdb({{21, "/Contents/Drip Song.mp3", "Drip Song"}}));
  if (c.plan.endless_tree_fanout == 0) medium->add_file("/C/Contents/Drip Song.mp3", audio);
  serve(c.plan);
  auto& p2 = player("169.254.0.3", 2);
  auto healthy = std::make_shared<nfs_fixture::FixtureFs>();
  if (c.healthy_database)
    healthy->add_file("/C/PIONEER/rekordbox/export.pdb",
                      export_pdb({{7, "/Contents/Road Song.mp3", "Road Song"}}));
  healthy->add_file("/C/Contents/Road Song.mp3", audio);
  nfs_fixture::FixtureServer second(healthy, {}, sockets, "169.254.0.3", 111);
  // The limits stay long, so that the order below does not hang on the machine's speed.
  auto& h = run_bridge({"--nfs-stall-ms", "30000", "--nfs-walk-ms", "30000"});
  load(player(kPlayerIp, 1), 1, 21, "Drip Song");
  ASSERT_TRUE(h.wait_err(line(c.under_way), 1, 15s));
  load(p2, 2, 7, "Road Song", 2);
  ASSERT_TRUE(wait_waveforms(1, 60s)) << "the healthy player's track got no waveform";
  EXPECT_EQ(h.err_count(line(c.ended)), 0u) << "the healthy waveform waited for the other player";
  EXPECT_EQ(waveforms().at(0).field("Data")->bin, analysed_by_tool(test_mp3()));
  EXPECT_EQ(h.err_count(line("Waveform generated for track 21")), 0u);
}

nfs_fixture::FaultPlan silent_server() {
  nfs_fixture::FaultPlan p;
  p.silent_after = 0;
  return p;
}
nfs_fixture::FaultPlan dripping_server() {
  nfs_fixture::FaultPlan p;
  p.drip_every = 1s;
  p.drip_bytes = 1;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Players, HostileHostBeside,
    ::testing::Values(
        HostileHost{"silent", silent_server(), true, "Connecting to CDJ at 169.254.0.2 for track 21...",
                    "Waveform failed for track 21: portmap mount: no response from 169.254.0.2:111 after 3 "
                    "retries"},
        HostileHost{"dripping database", dripping_server(), true, "Processing export.pdb (",
                    "PDB processing failed: NFS download stalled"},
        HostileHost{"dripping audio", dripping_server(), false, "Processing /Contents/Drip Song.mp3 (",
                    "Waveform failed for track 21: NFS download stalled"},
        HostileHost{"endless tree",
                    {.endless_tree_fanout = 20},
                    false,
                    "Scanning filesystem on 169.254.0.2/C/ for audio files...",
                    "Filesystem scan on 169.254.0.2/C/ ended incomplete",
                    false}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// One player whose medium is an endless tree of new directories must not hold
// the one generation for every deck: the walk ends on its budget and the
// second player's track still gets its waveform.
TEST_F(TrackRoad, AnEndlessTreeOnOnePlayerDoesNotHoldTheOthersWaveform) {
  serve({.endless_tree_fanout = 20});  // no database: the title is looked for by walking
  auto& p2 = player("169.254.0.3", 2);
  auto healthy = std::make_shared<nfs_fixture::FixtureFs>();
  healthy->add_file("/C/PIONEER/rekordbox/export.pdb",
                    export_pdb({{7, "/Contents/Road Song.mp3", "Road Song"}}));
  healthy->add_file("/C/Contents/Road Song.mp3", waveform_test::read_bytes(test_mp3()));
  nfs_fixture::FixtureServer second(healthy, {}, sockets, "169.254.0.3", 111);
  auto& h = run_bridge({"--nfs-walk-ms", "3000"});
  load(player(kPlayerIp, 1), 1, 21, "Lost Song");
  ASSERT_TRUE(h.wait_err(line("Scanning filesystem on 169.254.0.2/C/ for audio files..."), 1, 10s));
  load(p2, 2, 7, "Road Song", 2);
  ASSERT_TRUE(wait_waveforms(1, 30s)) << "the second player's track got no waveform";
  EXPECT_EQ(waveforms().at(0).field("Data")->bin, analysed_by_tool(test_mp3()));
  // The walk goes on without the slot the other player's track needed, and ends on its budget.
  EXPECT_TRUE(h.wait_err(
      line("Filesystem scan on 169.254.0.2/C/ ended incomplete: time limit reached after "), 1, 10s));
  EXPECT_EQ(h.err_count(line("Connecting to CDJ at 169.254.0.3 for track 7...")), 1u);
}

// A mono 16-bit WAV at 44.1 kHz of `data_bytes` bytes of a low ramp.
Bytes plain_wav(std::uint32_t data_bytes) {
  Bytes b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  u32(36 + data_bytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  u32(data_bytes);
  b.resize(b.size() + data_bytes);
  for (std::size_t i = 44; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 64);
  return b;
}

// Two DJs one after the other on one deck, their sticks both numbering a
// track 1. DJ 1's fails (a file missing, a file that cannot be read, a stick
// without a database whose walk is part way when the stick goes); DJ 1 pulls
// the stick, DJ 2 puts theirs into the same slot and loads their track 1,
// which gets its waveform at once, not after a back-off of DJ 1's track.
TEST_F(TrackRoad, BackToBackDjsWithTheSameIdOnOneDeckEachGetTheirWaveform) {
  struct Case {
    const char* what;
    std::function<void(nfs_fixture::FixtureFs&)> first;
    std::string failure;  // DJ 1's line
    bool second_has_database;
  };
  const Bytes audio = waveform_test::read_bytes(test_mp3());
  const std::vector<Case> cases = {
      {"a missing file",
       [&](nfs_fixture::FixtureFs& fs) {
         fs.add_file("/C/PIONEER/rekordbox/export.pdb", export_pdb({{1, "/Contents/One.mp3", "One"}}), 100);
         fs.add_file("/C/Contents/Other.mp3", audio);
       },
       "Waveform failed for track 1: could not locate audio file (track 1, title \"One\") (not trying again "
       "until the medium changes)",
       true},
      {"an unreadable format",
       [&](nfs_fixture::FixtureFs& fs) {
         fs.add_file("/C/PIONEER/rekordbox/export.pdb", export_pdb({{1, "/Contents/One.mp3", "One"}}), 100);
         fs.add_file("/C/Contents/One.mp3", Bytes(40000, 7));
       },
       "(backing off 1800s)", true},
      {"no database, a part walk",
       [&](nfs_fixture::FixtureFs& fs) {
         for (int d = 0; d < 20; ++d)
           for (int i = 0; i < 20; ++i)
             fs.add_file("/C/Music/D" + std::to_string(d) + "/T" + std::to_string(i) + ".mp3", Bytes(16, 0));
         fs.add_file("/C/Zz/One.mp3", audio);
       },
       "Waveform failed for track 1: could not locate audio file (track 1, title \"One\") (backing off 60s)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pumps.clear();
    if (harness) {
      EXPECT_EQ(harness->stop(), 0);
    }
    harness.reset();
    devices.clear();
    qtn->clear();
    fs::remove_all(cache);
    medium = std::make_shared<nfs_fixture::FixtureFs>();
    c.first(*medium);
    serve();
    auto& h = run_bridge({"--nfs-walk-ms", "300"});
    auto& deck = load(player(kPlayerIp, 1), 1, 1, "One");
    ASSERT_TRUE(eventually([&] { return h.err_count(c.failure) > 0; }, 20s)) << "DJ 1's track fails";

    show(deck, 0, "");  // the stick is pulled: the deck holds no track
    std::this_thread::sleep_for(200ms);
    auto second = std::make_shared<nfs_fixture::FixtureFs>(1);
    if (c.second_has_database)
      second->add_file("/C/PIONEER/rekordbox/export.pdb", export_pdb({{1, "/Contents/Uno.mp3", "Uno"}}), 200);
    second->add_file("/C/Contents/Uno.mp3", audio);
    medium = second;
    serve();
    show(deck, 1, "Uno");
    EXPECT_TRUE(wait_waveforms(1, test_support::patient(10s))) << "DJ 2's track got no waveform";
    EXPECT_TRUE(fs::exists(cache / (qtn::track_key("Uno") + ".rwf")));
  }
}

// A deck loads a long WAV and, while it is being read, another track whose
// title the player gives only when asked (seconds later): the long file's
// download stops once the deck is seen to move on, well before its end, and
// the new track gets its waveform.
TEST_F(TrackRoad, ADeckThatMovesOnReadsLittleOfTheOldFile) {
  const Bytes big = plain_wav(48 * 1024 * 1024);
  medium->add_file("/C/PIONEER/rekordbox/export.pdb",
                   export_pdb({{7, "/Contents/Long.wav", "Long"}, {8, "/Contents/Short.mp3", "Short"}}));
  medium->add_file("/C/Contents/Long.wav", big);
  medium->add_file("/C/Contents/Short.mp3", waveform_test::read_bytes(test_mp3()));
  serve();
  auto& h = run_bridge();
  auto& p1 = player(kPlayerIp, 1);
  sim::TrackAssets short_track;
  short_track.track_id = 8;
  short_track.title = u"Short";
  short_track.artist = u"Someone";
  sim::Responder responder(p1, {short_track});
  auto& deck = load(p1, 1, 7, "Long");
  ASSERT_TRUE(h.wait_err(line("Processing /Contents/Long.wav"), 1, 10s));
  deck.update([](sim::StatusFields& f) {
    f.track_id = 8;
    f.lkdc_title = std::u16string();  // no title in the status: the player is asked for it
  });
  ASSERT_TRUE(wait_waveforms(1, test_support::patient(10s))) << "the new track got no waveform";
  EXPECT_TRUE(fs::exists(cache / (qtn::track_key("Short") + ".rwf")));
  EXPECT_FALSE(fs::exists(cache / (qtn::track_key("Long") + ".rwf")));
  std::size_t past_first_mib = 0;
  for (const auto& r : server->log())
    past_first_mib +=
        r.program == nfs::kNfsProgram && r.procedure == nfs::kProcRead && r.offset >= (1u << 20);
  EXPECT_LT(past_first_mib, big.size() / 8192 / 4) << "most of the old file was read";
  EXPECT_EQ(h.err_count(line("Downloaded ") + std::to_string(big.size())), 0u);
}

}  // namespace

// Not part of the suite (run it with --gtest_also_run_disabled_tests): a
// 20,000-track stick with one missing file. Prints how long another deck's
// present track waits for its waveform and the NFS calls of the window
// (VELMARIDON_MEASURE_SECONDS, 200 by default).
TEST_F(TrackRoad, DISABLED_ALargeStickWithOneMissingFile) {
  const char* seconds = std::getenv("VELMARIDON_MEASURE_SECONDS");
  const auto window = std::chrono::seconds(seconds ? std::atoi(seconds) : 200);
  Bytes pdb = export_pdb({{1, "/Contents/D000/Gone.mp3", "Gone"}, {2, "/Contents/D001/Here.mp3", "Here"}});
  pdb.resize(7 * 1024 * 1024, 0);  // as large as a 20,000-track export
  medium->add_file("/C/PIONEER/rekordbox/export.pdb", pdb);
  medium->add_file("/C/Contents/D001/Here.mp3", waveform_test::read_bytes(test_mp3()));
  for (int i = 0; i < 20000; ++i)
    medium->add_file("/C/Contents/D" + std::to_string(1000 + i / 100).substr(1) + "/Track " +
                         std::to_string(100000 + i).substr(1) + ".mp3",
                     Bytes(16, 0));
  serve();
  auto& h = run_bridge();
  auto& p1 = player(kPlayerIp, 1);
  auto& p2 = player("169.254.0.3", 2);
  const auto start = std::chrono::steady_clock::now();
  load(p1, 1, 1, "Gone");
  ASSERT_TRUE(h.wait_err(line("Looking for PDB on 169.254.0.2/C/..."), 1, 10s));
  std::this_thread::sleep_for(2s);  // the missing track's generation is under way
  const auto asked = std::chrono::steady_clock::now();
  load(p2, 2, 2, "Here");
  const bool arrived = wait_waveforms(1, std::chrono::duration_cast<std::chrono::milliseconds>(window));
  const auto waited = std::chrono::steady_clock::now() - asked;
  std::this_thread::sleep_until(start + window);
  std::map<std::uint32_t, std::size_t> calls;
  std::size_t total = 0;
  for (const auto& r : server->log())
    if (r.program == nfs::kNfsProgram) {
      ++calls[r.procedure];
      ++total;
    }
  std::fprintf(stderr,
               "MEASURE waveform of the other deck: %s after %.1f s; NFS calls in %lld s: %zu "
               "(READ %zu, READDIR %zu, LOOKUP %zu, GETATTR %zu); export.pdb downloads: %zu\n",
               arrived ? "arrived" : "NOT arrived", std::chrono::duration<double>(waited).count(),
               static_cast<long long>(window.count()), total, calls[6], calls[16], calls[4], calls[1],
               h.err_count(line("Processing export.pdb (7340032 bytes)...")));
  EXPECT_TRUE(arrived);
}
