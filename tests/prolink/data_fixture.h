#pragma once
// Player data packets (type 0x56) written from the protocol's byte layout,
// and a deck model with one known player whose callbacks are recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "prolink/data_packet.h"
#include "wire_fixture.h"

namespace prolink::test {

inline constexpr const char* kPlayerIp = "169.254.0.2";
inline constexpr std::uint8_t kPlayer = 2;

inline std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t from = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

// Fragment `index` of `count` of kind 3, 4 or 6. Fragment 0 carries the
// announced total (kinds 3, 4) or beat count (kind 6) at 56, and for kinds 3
// and 4 the bytes per column at 60; its payload starts at 64 (kinds 3, 4) or
// 60 (kind 6). Later fragments carry the payload from 52. The track the
// answer names, if any, is at 40.
inline std::vector<std::uint8_t> asset_fragment(std::uint8_t kind, std::uint16_t index, std::uint16_t count,
                                                const std::vector<std::uint8_t>& payload,
                                                std::uint32_t total_or_beats = 0,
                                                std::uint16_t per_column = 0, std::uint32_t track = 0) {
  const std::size_t at = index != 0 ? 52 : kind == 6 ? 60 : 64;
  Wire w(at + payload.size(), 0x56);
  w.text(11, "CDJ-2000NXS2").u8(37, kind).be32(40, track).be16(48, index).be16(50, count);
  if (index == 0) {
    w.be32(56, total_or_beats);
    if (kind != 6) w.be16(60, per_column);
  }
  for (std::size_t i = 0; i < payload.size(); ++i) w.u8(at + i, payload[i]);
  return w.bytes();
}

// Cue list fragment: track id at 40; the cue block of fragment 0 begins at 36
// with its key and kind (36, 37), every payload at 52.
inline std::vector<std::uint8_t> cue_fragment(std::uint16_t index, std::uint16_t count, std::uint32_t track,
                                              const std::vector<std::uint8_t>& payload,
                                              std::uint8_t key = 0) {
  Wire w(52 + payload.size(), 0x56);
  w.u8(36, key).u8(37, 5).be32(40, track).be16(48, index).be16(50, count);
  for (std::size_t i = 0; i < payload.size(); ++i) w.u8(52 + i, payload[i]);
  return w.bytes();
}

struct Recorded {
  std::vector<std::string> lines;
  struct Asset {
    std::string what;
    std::uint8_t player;
    TrackRef track;
    std::uint16_t per_column;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Asset> assets;
  std::vector<std::vector<CdjCue>> cue_lists;
  std::vector<TrackRef> cue_tracks;
  std::vector<std::uint8_t> deck_changed;
};

// A deck model where kPlayerIp is player 2 with track 500, already asked
// for, and a context whose callbacks record into `rec`.
struct DataFixture {
  DataFixture() {
    auto st = state->write();
    st->map_ip(kPlayerIp, kPlayer);
    st->deck(kPlayer).track_id = 500;
    st->deck(kPlayer).queried_track = {500};
    ctx.state = state;
    ctx.clock = clock;
    auto& cb = ctx.callbacks;
    cb.on_log = [r = rec](const std::string& s) { r->lines.push_back(s); };
    cb.on_waveform = [r = rec](std::uint8_t p, TrackRef t, std::uint16_t c, std::vector<std::uint8_t> b) {
      r->assets.push_back({"waveform", p, t, c, std::move(b)});
    };
    cb.on_wave_preview = [r = rec](std::uint8_t p, TrackRef t, std::vector<std::uint8_t> b) {
      r->assets.push_back({"preview", p, t, 0, std::move(b)});
    };
    cb.on_beat_grid = [r = rec](std::uint8_t p, TrackRef t, std::vector<std::uint8_t> b) {
      r->assets.push_back({"beatgrid", p, t, 0, std::move(b)});
    };
    cb.on_cues = [r = rec](std::uint8_t, TrackRef t, std::vector<CdjCue> c) {
      r->cue_lists.push_back(std::move(c));
      r->cue_tracks.push_back(t);
    };
    cb.on_deck_changed = [r = rec](std::uint8_t p) { r->deck_changed.push_back(p); };
  }
  void feed(const std::vector<std::uint8_t>& packet, const char* ip = kPlayerIp) {
    handle_data_packet(packet, ip, ctx);
  }
  DeckState deck() { return state->read()->decks.at(kPlayer); }
  // The deck moves to another track; `asked` also records the query for it.
  void set_track(TrackRef t, bool asked = true) {
    auto st = state->write();
    auto& d = st->deck(kPlayer);
    d.track_id = t.id;
    d.track_source_player = t.source_player;
    d.track_slot = t.slot;
    if (asked) d.queried_track = d.track();
  }
  void set_track(std::uint32_t t, bool asked = true) { set_track(TrackRef{t}, asked); }

  SharedObserverState state = make_shared_state();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  DataPacketContext ctx;
};

}  // namespace prolink::test
