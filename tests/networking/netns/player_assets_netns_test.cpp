// The players' own assets end to end, with the real waveform manager and the
// waveform switch off: a simulated player answers the bridge's queries with a
// colour preview, a waveform detail, a beat grid and cues; the fake QTN gets
// each in chunks, and a waveform request is answered from the cache.

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge_netns_support.h"
#include "qtn/messages.h"
#include "sim-players/sim_responder.h"
#include "waveform/manager.h"

namespace {

using namespace bridge_netns;
using Bytes = std::vector<std::uint8_t>;

std::size_t chunks_in(const std::vector<fake_qtn::Datagram>& all, const std::string& type) {
  std::size_t n = 0;
  for (const auto& d : all)
    if (const auto* t = d.field("Type"); d.type == 5 && t && t->as_text() == type) ++n;
  return n;
}
std::size_t chunks_of(const fake_qtn::FakeQtn& q, const std::string& type) {
  return chunks_in(q.datagrams(), type);
}

TEST_F(BridgeNetns, PlayerAssetsReachTheQtnAndARequestIsServedFromTheCache) {
  char tmpl[] = "/tmp/player_assets_cache.XXXXXX";
  const std::filesystem::path cache = ::mkdtemp(tmpl);
  make_bridge([&](networking::BridgeConfig& c) {
    c.make_waveform_manager = [cache](std::string, waveform::WaveformCallbacks cb,
                                      asio::any_io_executor blocking) {
      waveform::ManagerOptions o;
      o.blocking = std::move(blocking);
      return waveform::WaveformManager::create(cache.string(), std::move(cb), std::move(o));
    };
  });
  auto& h = *harness;
  h.send(networking::SetNfsEnabled{false});
  h.bridge->start_bridge(kBridgeIp, "pioneer");
  h.barrier();
  auto& player = device("169.254.0.2", "CDJ-2000NXS2", 1);
  sim::TrackAssets t;
  t.track_id = 9;
  t.title = u"Coloured";
  t.artist = u"Artist";
  t.waveform = Bytes(3 * 600, 0x80);  // 600 columns of 3 bytes
  t.preview = Bytes(6 * 400, 0x40);
  for (int beat = 0; beat < 64; ++beat) {
    const std::uint32_t ms = 500 * beat;
    t.beatgrid.insert(t.beatgrid.end(),
                      {0, static_cast<std::uint8_t>(beat % 4 + 1), 0x2e, 0xe0,
                       static_cast<std::uint8_t>(ms >> 24), static_cast<std::uint8_t>(ms >> 16),
                       static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)});
  }
  Bytes cues(16, 0);
  cues[1] = 5;
  Bytes rec(532, 0);
  rec[1] = 1;  // hot cue A
  rec[6] = 0x03, rec[7] = 0xe8;
  cues.insert(cues.end(), rec.begin(), rec.end());
  t.cue_block = cues;
  sim::Responder responder(player, {t}, sim::Script::in_order, 500);
  sim::StatusFields status;
  status.number = 1;
  status.track_id = 9;
  status.track_source_player = 1;
  status.track_slot = 3;
  status.track_type = 1;
  pump(player, status);

  auto& q = *h.qtn;
  ASSERT_TRUE(q.wait_until(
      [&](const std::vector<fake_qtn::Datagram>& all) {
        return chunks_in(all, "waveform") > 0 && chunks_in(all, "beatgrid") > 0 && chunks_in(all, "cues") > 0;
      },
      15s));
  const auto file = cache / (qtn::track_key("Coloured") + ".rwf");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  // 600 player columns give ceil(600 * 2.37...) bridge columns, every one coloured.
  EXPECT_EQ(std::filesystem::file_size(file), 32u + 5 * 1423);

  const auto before = chunks_of(q, "waveform");
  EXPECT_TRUE(eventually([&] {
    bridge_netns::send_waveform_request(kBridgeIp, 1);
    return q.wait_until([&](const auto& all) { return chunks_in(all, "waveform") > before; }, 300ms);
  }));
  std::filesystem::remove_all(cache);
}

}  // namespace
