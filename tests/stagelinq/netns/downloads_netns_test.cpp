// Track downloads through the observer's own clients against simulated
// players in a peer namespace, through a show's ordinary events: a medium
// put in after the bridge connected, a device that repeats its transfer ids,
// one device flooding track paths beside another's long fetch, a slow
// player's large file, and a player that stops sending chunks.

#include <algorithm>
#include <functional>
#include <map>

#include "observer_fixture.h"
#include "stagelinq-sim/sl_filetransfer.h"
#include "stagelinq-sim/sl_flood.h"
#include "stagelinq-sim/sl_player.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using slsim::FtFault;
using slsim::FtRequest;
using stagelinq_netns::ObserverNetns;

std::string music(std::uint8_t player, int deck) {
  return "/SD/Engine Library/Music/player-" + std::to_string(player) + "-deck-" + std::to_string(deck) +
         ".mp3";
}

class DownloadsNetns : public ObserverNetns {
 protected:
  void start_real(const std::function<void(stagelinq::Timings&)>& change = {}) {
    auto t = real_clients();
    t.ft_sources_read = 300ms;
    t.ft_sources_deadline = 600ms;
    t.ft_sources_retry = 100ms;
    t.ft_request_wait = 50ms;
    if (change) change(t);
    start(t, true);
  }

  // Player p playing a track on each deck, with a FileTransfer service over `tree`.
  slsim::PlayingPlayer& player(std::uint8_t p, std::shared_ptr<slsim::VirtualTree> tree,
                               slsim::FileTransferOptions files = {}) {
    players.push_back(slsim::playing_player("169.254.0." + std::to_string(1 + p), p));
    auto& pl = players.back();
    pl.profile.services.emplace_back("FileTransfer", 0);
    pl.profile.handlers["FileTransfer"] = slsim::filetransfer_service(std::move(tree), std::move(files));
    device(pl.profile).start_announcing(100ms);
    return pl;
  }

  bool has_audio(const std::string& entry) {
    std::lock_guard lock(rec.mutex);
    return std::find(rec.audio.begin(), rec.audio.end(), entry) != rec.audio.end();
  }
  bool wait_audio(const std::string& entry, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(rec.mutex);
    return rec.cv.wait_for(lock, test_support::patient(limit), [&] {
      return std::find(rec.audio.begin(), rec.audio.end(), entry) != rec.audio.end();
    });
  }

  std::deque<slsim::PlayingPlayer> players;
};

// Doors open: the player's USB stick goes in after the bridge connected, and
// the tracks loaded from it get their files.
TEST_F(DownloadsNetns, AMediumPutInAfterTheBridgeConnectedStillGivesItsTracksFiles) {
  start_real();
  auto tree = std::make_shared<slsim::VirtualTree>();
  const std::string late = "/USB 1/Engine Library/Music/late.mp3";
  tree->put(late, slsim::Bytes(23'456, 7));
  slsim::FileTransferOptions files;
  files.sources = {};
  auto control = files.control;
  auto& pl = player(1, tree, files);
  ASSERT_TRUE(rec.wait_line("StageLinQ FileTransfer: still no sources after retry", 1, 15s));
  control->set_sources({"USB 1"});
  pl.state->set(slsim::track_path(2, "SongName"), slsim::json_text("Late Track"));
  pl.state->set(slsim::track_path(2, "TrackNetworkPath"), slsim::json_text("net://5e1f0c2a-sim" + late));
  EXPECT_TRUE(wait_audio("2:23456"));
}

// A device that sends every transfer id twice: each deck still gets its own file.
TEST_F(DownloadsNetns, ARepeatedTransferIdNeverGivesADeckAnotherTracksFile) {
  start_real();
  auto tree = std::make_shared<slsim::VirtualTree>();
  tree->put(music(1, 1), slsim::Bytes(3 * 4096 + 44, 1));
  tree->put(music(1, 2), slsim::Bytes(4096 + 12, 2));
  slsim::FileTransferOptions files;
  files.every_file = FtFault::RepeatTransferId;
  files.repeat_after = 300ms;
  player(1, tree, files);
  ASSERT_TRUE(wait_count(rec.audio, 2, 15s));
  // Give a stale answer time to come and be taken, which it must not be.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(rec.count_starting(rec.lines, "StageLinQ FT: could not download audio"), 0u);
  std::vector<std::string> audio;
  {
    std::lock_guard lock(rec.mutex);
    audio = rec.audio;
  }
  std::sort(audio.begin(), audio.end());
  EXPECT_EQ(audio, (std::vector<std::string>{"1:12332", "2:4108"}));
}

// Player 2 fetches a long file for deck 3 while player 1 sends a new track
// path every few milliseconds: deck 4's request, made meanwhile, is served,
// and the flood costs a bounded number of log lines.
TEST_F(DownloadsNetns, APathFloodBesideABusyFetchCostsTheOtherDeviceNoFile) {
  start_real();
  auto flooding_tree = std::make_shared<slsim::VirtualTree>();
  auto& flooder = player(1, flooding_tree);
  ASSERT_TRUE(wait_state([](const prolink::ObserverState& st) { return st.decks.contains(1); }));

  auto tree = std::make_shared<slsim::VirtualTree>();
  tree->put(music(2, 1), slsim::Bytes(30 * 4096, 3));
  tree->put(music(2, 2), slsim::Bytes(9'999, 4));
  slsim::FileTransferOptions files;
  files.faults[music(2, 1)] = FtFault::Trickle;
  files.trickle_every = 100ms;  // three seconds for the whole file
  auto record = files.record;
  player(2, tree, files);
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(),
                           [](const FtRequest& q) { return q.kind == FtRequest::Kind::Chunks; });
      },
      15s));
  std::size_t flooded = 0;
  {
    slsim::PathFlood flood(flooder.state, 1, 5ms);
    ASSERT_TRUE(wait_audio("3:122880", 30s));
    flooded = flood.sent();
  }
  EXPECT_TRUE(wait_audio("4:9999"));
  EXPECT_GT(flooded, 100u) << "the flood ran while the long file came";
  const auto requested = rec.count_starting(rec.lines, "StageLinQ: requesting waveform download for deck 1 ");
  const auto served = rec.count_starting(rec.lines, "StageLinQ FT: downloading audio for deck 1 ");
  EXPECT_LT(requested, flooded / 4);
  EXPECT_LT(served, flooded / 4);
}

// A slow player serves an 8 MiB file at about 100 KiB/s (a chunk every 40
// ms): over 80 s, more than any limit on the whole transfer would allow it,
// and it arrives whole, in one transfer, since its chunks keep coming. The
// product's limit of 60 s without a chunk holds.
TEST_F(DownloadsNetns, ASlowPlayersLargeFileArrivesWhole) {
  start_real();
  auto tree = std::make_shared<slsim::VirtualTree>();
  constexpr std::size_t kSize = 8u << 20;
  tree->put(music(1, 1), slsim::Bytes(kSize, 5));
  slsim::FileTransferOptions files;
  files.faults[music(1, 1)] = FtFault::Trickle;
  files.trickle_every = 30ms;  // the service looks every 20 ms: one chunk each 40 ms
  auto record = files.record;
  player(1, tree, files);
  ASSERT_TRUE(record->wait_until(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(),
                           [](const FtRequest& q) { return q.kind == FtRequest::Kind::Chunks; });
      },
      15s));
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_audio("1:" + std::to_string(kSize), 200s));
  EXPECT_GT(std::chrono::steady_clock::now() - from, 70s) << "longer than 60 s plus 1 s a MiB";
  EXPECT_EQ(rec.count_starting(rec.lines, "StageLinQ FT: error "), 0u);
  std::size_t chunk_requests = 0;
  for (const auto& q : record->requests()) chunk_requests += q.kind == FtRequest::Kind::Chunks;
  EXPECT_EQ(chunk_requests, 1u);
}

// Players that send a file's first chunk and then nothing more on the
// connection. The transfer fails after the chunk limit (shortened here) with
// its reason, and each try again asks only for the chunks not yet received:
// player 1's four-chunk file is complete after four tries, player 2's
// ten-chunk one is given up with the reason.
TEST_F(DownloadsNetns, APlayerThatStopsSendingChunksFailsWithTheReasonAndATryAgainGoesOn) {
  start_real([](stagelinq::Timings& t) {
    t.ft_chunk = 1s;
    t.ft_retry_first = 100ms;
    t.ft_retry_cap = 400ms;
    t.ft_reconnect = 100ms;
  });
  slsim::FileTransferOptions files;
  files.every_file = FtFault::Stall;
  auto short_tree = std::make_shared<slsim::VirtualTree>();
  short_tree->put(music(1, 1), slsim::Bytes(3 * 4096 + 100, 6));
  auto short_record = files.record;
  player(1, short_tree, files);
  files.record = std::make_shared<slsim::FtRecord>();
  auto long_tree = std::make_shared<slsim::VirtualTree>();
  long_tree->put(music(2, 1), slsim::Bytes(10 * 4096, 7));
  auto long_record = files.record;
  player(2, long_tree, files);
  EXPECT_TRUE(wait_audio("1:12388", 60s));
  // The deck's path is the one without the source's name.
  const std::string deck_path = music(2, 1).substr(std::string("/SD").size());
  ASSERT_TRUE(rec.wait_line(
      "StageLinQ FT: giving up on deck 3 path=" + deck_path + " after 3 retries: chunk timeout", 1, 60s));
  // The first chunk asked for in each transfer of the file, in order.
  const auto firsts = [](const slsim::FtRecord& record, const std::string& path) {
    std::vector<std::uint32_t> out;
    std::map<std::size_t, std::string> path_of;  // by connection: its last transfer id request
    for (const auto& q : record.requests()) {
      if (q.kind == FtRequest::Kind::TransferId) path_of[q.connection] = q.text;
      if (q.kind == FtRequest::Kind::Chunks && path_of[q.connection] == path) out.push_back(q.first);
    }
    return out;
  };
  EXPECT_EQ(firsts(*short_record, music(1, 1)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(firsts(*long_record, music(2, 1)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

}  // namespace
