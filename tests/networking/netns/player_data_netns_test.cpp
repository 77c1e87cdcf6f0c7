// Players answer the bridge's queries: the real observer in the test's
// namespace, simulated players with a query responder in the peer namespace.
// Status packets announce a track, the bridge asks, the players answer with
// scripted fragments; the deck model, the QTN's MetaPacket (read by the
// independent MessagePack reader) and the exact bytes handed to the waveform
// manager are checked.

#include <gtest/gtest.h>

#include "bridge_netns_support.h"
#include "sim-players/sim_responder.h"
#include "support/msgpack_describe.h"

namespace {

using namespace bridge_netns;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A cue block: 16 header bytes (key 0, kind 5) and 532-byte records.
Bytes cue_block(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& hot_and_position) {
  Bytes b(16, 0);
  b[1] = 5;
  for (auto [hot, position] : hot_and_position) {
    Bytes rec(532, 0);
    rec[0] = static_cast<std::uint8_t>(hot >> 8), rec[1] = static_cast<std::uint8_t>(hot);
    for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<std::uint8_t>(position >> (24 - 8 * i));
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

sim::TrackAssets night_drive() {
  sim::TrackAssets t;
  t.track_id = 7;
  t.title = u"Night Drive";
  t.artist = u"The Band";
  t.seconds = 240;
  t.waveform = pattern(2300, 1);  // several fragments of 500 bytes
  t.preview = pattern(1200, 2);
  t.beatgrid = pattern(8 * 130, 3);
  t.cue_block = cue_block({{1, 1000}, {0, 64000}});
  return t;
}

struct ScriptCase {
  const char* name;
  sim::Script script;
  bool preview_arrives;  // a repeated query asks only for waveform, beat grid and cues
  const char* model = "CDJ-2000NXS2";
};

class PlayerData : public BridgeNetns, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(PlayerData, AnsweredQueriesFillTheDeckTheQtnAndTheWaveformManager) {
  make_bridge();
  auto& h = *harness;
  h.bridge->start_bridge(kBridgeIp, "pioneer");
  h.barrier();
  auto& player = device("169.254.0.2", GetParam().model, 1);
  const auto track = night_drive();
  sim::Responder responder(player, {track}, GetParam().script, 500);
  sim::StatusFields status;
  status.number = 1;
  status.track_id = 7;
  status.track_source_player = 1;
  status.track_slot = 3;
  status.track_type = 1;
  pump(player, status);

  auto& wf = *h.waveforms;
  ASSERT_TRUE(wf.wait_for("handle_cdj_waveform(1,7:1:3,3,2300)", 1, 10s)) << GetParam().name;
  ASSERT_TRUE(wf.wait_for("handle_cdj_beatgrid(1,7:1:3,1040)", 1, 10s));
  ASSERT_TRUE(wf.wait_for("handle_cdj_cues(1,7:1:3,2)", 1, 10s));
  EXPECT_EQ(wf.last_bytes("waveform"), track.waveform);
  EXPECT_EQ(wf.last_bytes("beatgrid"), track.beatgrid);
  const auto cues = wf.last_cues();
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0], (prolink::CdjCue{"", 1000, 0, 1, true, false}));
  EXPECT_EQ(cues[1], (prolink::CdjCue{"", 64000, 0, 0, false, false}));
  if (GetParam().preview_arrives) {
    ASSERT_TRUE(wf.wait_for("handle_cdj_wave_preview(1,7:1:3,1200)", 1, 10s));
    EXPECT_EQ(wf.last_bytes("preview"), track.preview);
  } else {
    EXPECT_EQ(wf.count("handle_cdj_wave_preview(1,7:1:3,1200)"), 0u);
  }
  EXPECT_EQ(wf.count("handle_cdj_waveform(1,7:1:3,3,2300)"), 1u)
      << "a complete answer is not asked for again";

  // The CDJ-3000 profile asks for the titles after the assets.
  // The window's read yields nothing while a writer holds the model: keep the
  // snapshot that showed the title.
  prolink::DeckState d;
  ASSERT_TRUE(eventually([&] {
    const auto decks = h.bridge->get_deck_snapshots();
    if (!decks || !decks->contains(1) || decks->at(1).title.empty()) return false;
    d = decks->at(1);
    return true;
  }));
  EXPECT_EQ(d.title, "Night Drive");
  EXPECT_EQ(d.artist, "The Band");
  EXPECT_EQ(d.track_length_ms, 240000u);
  EXPECT_EQ(d.waveform_track.id, 7u);
  EXPECT_EQ(d.beatgrid_track.id, 7u);
  EXPECT_EQ(d.cues_track.id, 7u);
  EXPECT_TRUE(wf.wait_for("set_deck_title(1,7:1:3,Night Drive)"));

  ASSERT_TRUE(h.qtn->wait_for(2, 1, 5s));
  std::vector<Bytes> metas;
  for (const auto& m : h.qtn->of_type(2)) metas.push_back(m.bytes);
  const auto lines = test_support::msgpack_describe(metas);
  ASSERT_EQ(lines.size(), 1u) << "one MetaPacket for the track";
  EXPECT_NE(
      lines[0].find("\"Deck\": int(1)#1, \"Title\": str(\"Night Drive\"), \"Artist\": str(\"The Band\")"),
      std::string::npos)
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PlayerData,
    ::testing::Values(ScriptCase{"in order", sim::Script::in_order, true},
                      ScriptCase{"reordered", sim::Script::reordered, true},
                      ScriptCase{"fragment 0 duplicated", sim::Script::duplicate_first, true},
                      ScriptCase{"fragment 0 dropped", sim::Script::drop_first, false},
                      ScriptCase{"cue answer lost", sim::Script::drop_cues, true},
                      ScriptCase{"CDJ-3000 profile", sim::Script::in_order, true, "CDJ-3000"}),
    [](const auto& info) { return std::to_string(info.index); });

// The player answers the cue query with the list of the track before, which
// names that track: the answer is dropped, not filed under the deck's track
// or the one it names.
TEST_F(BridgeNetns, ACueAnswerForTheTrackBeforeIsDropped) {
  make_bridge();
  auto& h = *harness;
  h.bridge->start_bridge(kBridgeIp, "pioneer");
  h.barrier();
  auto& player = device("169.254.0.2", "CDJ-2000NXS2", 2);
  auto old = night_drive();
  old.track_id = 6;
  old.cue_block = cue_block({{3, 5000}});
  // No cue list of its own for the deck's track: the cue queries that follow
  // get no answer, so only the stale one can reach the deck.
  auto current = night_drive();
  current.cue_block.clear();
  sim::Responder responder(player, {old, current}, sim::Script::stale_track, 500);
  sim::StatusFields status;
  status.number = 2;
  status.track_id = 7;
  pump(player, status);

  auto& wf = *h.waveforms;
  ASSERT_TRUE(wf.wait_for("handle_cdj_waveform(2,7,3,2300)", 1, 10s));
  // Every answer of the first request is out, the cue list last; one more
  // answer after them shows that the bridge has handled them all.
  ASSERT_TRUE(eventually([&] { return responder.queries_answered() >= 7; }, 10s));
  auto late = night_drive();
  late.seconds = 123;
  for (const auto& p : sim::answer("CDJ-2000NXS2", late, 2, sim::Script::in_order))
    ASSERT_TRUE(player.send(50002, kBridgeIp, 50002, p));
  prolink::DeckState d;
  ASSERT_TRUE(eventually([&] {
    const auto decks = h.bridge->get_deck_snapshots();
    if (!decks || !decks->contains(2) || decks->at(2).track_length_ms != 123000) return false;
    d = decks->at(2);
    return true;
  }));
  EXPECT_EQ(d.title, "Night Drive");
  EXPECT_EQ(d.cues_track.id, 0u);
  EXPECT_EQ(d.cues_expected_track.id, 0u);
  EXPECT_EQ(wf.count("handle_cdj_cues(2,6,1)"), 0u);
  EXPECT_EQ(wf.count("handle_cdj_cues(2,7,2)"), 0u);
}

}  // namespace
