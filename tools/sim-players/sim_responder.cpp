/*
 * Plays the answering side of a player. A thread watches the device's recorder for query packets,
 * parses each one, looks its track up and sends the datagrams that answer() builds back to the
 * sender. Large assets are cut into numbered fragments, and a Script can disturb the first answer
 * of a kind to test how the receiver recovers. The device must outlive the Responder, whose thread
 * uses it until the destructor has joined.
 */
#include "sim-players/sim_responder.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kTypeQuery = 0x55;
constexpr std::uint8_t kTypeData = 0x56;
constexpr std::size_t kQuerySize = 44;

std::vector<std::uint8_t> data_header(const std::string& name, std::size_t size, std::uint8_t kind) {
  auto p = header(kTypeData, size);
  put_name(p, 11, name);
  p[37] = kind;
  return p;
}

void put_utf16(std::vector<std::uint8_t>& p, std::size_t offset, const std::u16string& s) {
  // Writes at most 127 of the 128 units a 256-byte text field holds, so the field's last unit is
  // left as it was.
  for (std::size_t i = 0; i < s.size() && i < 127; ++i) put_be16(p, offset + 2 * i, s[i]);
}

// The fragments of one payload in index order.
std::vector<std::vector<std::uint8_t>> fragments(const std::string& name, std::uint8_t kind,
                                                 const TrackAssets& t, std::size_t per_fragment) {
  std::span<const std::uint8_t> body;
  std::size_t first_at = 64;
  switch (kind) {
    case 3:
      body = t.preview;
      break;
    case 4:
      body = t.waveform;
      break;
    case 6:
      body = t.beatgrid;
      first_at = 60;
      break;
    default:  // 5: bytes 0..15 of the block are the packet's bytes 36..51
      if (t.cue_block.size() < 16) return {};
      body = std::span(t.cue_block).subspan(16);
      first_at = 52;
      break;
  }
  // An empty asset gives no answer, but a cue block without records still goes out as one fragment
  // that carries its 16 header bytes.
  if (body.empty() && kind != 5) return {};
  // Rounds up: 4500 bytes at 1000 per fragment make 5 fragments, the last with 500 bytes.
  const std::size_t count = std::max<std::size_t>(1, (body.size() + per_fragment - 1) / per_fragment);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto chunk =
        body.subspan(std::min(body.size(), i * per_fragment),
                     std::min(per_fragment, body.size() - std::min(body.size(), i * per_fragment)));
    const std::size_t at = i == 0 ? first_at : 52;
    auto p = data_header(name, at + chunk.size(), kind);
    // This replaces bytes 36..51, the kind at 37 included, so the block's own byte 1 must be 5.
    // The track id, index and count have to be written after it, or the block's bytes would stand
    // in their place.
    if (kind == 5 && i == 0) std::copy(t.cue_block.begin(), t.cue_block.begin() + 16, p.begin() + 36);
    if (kind == 5) put_be32(p, 40, t.track_id);
    put_be16(p, 48, static_cast<std::uint16_t>(i));
    put_be16(p, 50, static_cast<std::uint16_t>(count));
    if (i == 0 && kind != 5) {
      // The beat grid announces beats, not bytes: 3840 bytes give 480.
      put_be32(
          p, 56,
          kind == 6 ? static_cast<std::uint32_t>(body.size() / 8) : static_cast<std::uint32_t>(body.size()));
      if (kind == 3) put_be16(p, 60, 6);
      if (kind == 4) put_be16(p, 60, t.waveform_bytes_per_column);
    }
    std::copy(chunk.begin(), chunk.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::optional<Query> parse_query(std::span<const std::uint8_t> d) {
  if (d.size() != kQuerySize || d[10] != kTypeQuery) return std::nullopt;
  Query q;
  // Reads the id in both byte orders, as the packet doesn't say which one it uses: bytes 00 00 00
  // 05 give track_be 5 and track_le 0x05000000.
  for (std::size_t i = 0; i < 4; ++i) {
    q.track_be = (q.track_be << 8) | d[36 + i];
    q.track_le = (q.track_le << 8) | d[39 - i];
  }
  q.kind = d[40];
  q.player = d[41];
  return q;
}

std::vector<std::vector<std::uint8_t>> answer(const std::string& name, const TrackAssets& t,
                                              std::uint8_t kind, Script script,
                                              std::size_t fragment_payload) {
  // Kinds 1 and 2 fit in one datagram and ignore the script.
  if (kind == 1) {
    // The CDJ-3000 family sends its titles in a longer datagram of kind 1.
    const bool long_form =
        name.find("CDJ-3000") != std::string::npos || name.find("CDJ-1500X") != std::string::npos;
    auto p = data_header(name, long_form ? 588 : 568, 1);
    p[38] = 0;
    put_utf16(p, 52, t.title);
    put_utf16(p, 52 + 256, t.artist);
    put_be16(p, 52 + 512, t.tempo_x100);
    put_be16(p, 52 + 514, t.seconds);
    return {p};
  }
  if (kind == 2) {
    auto p = data_header(name, 68, 2);
    p[38] = 1;
    put_be32(p, 56, std::uint32_t{t.seconds} * 1000);
    return {p};
  }
  if (kind < 3 || kind > 6) return {};
  // At least one byte per fragment, since the fragment count divides by this value.
  auto frags = fragments(name, kind, t, std::max<std::size_t>(1, fragment_payload));
  if (frags.empty()) return frags;
  switch (script) {
    case Script::reordered:
      // Five fragments go out as 0, 4, 3, 2, 1. The list isn't empty here, so begin() + 1 is
      // valid.
      std::reverse(frags.begin() + 1, frags.end());
      break;
    case Script::drop_first:
      // An answer of a single fragment becomes empty, and nothing is sent.
      frags.erase(frags.begin());
      break;
    case Script::duplicate_first:
      frags.insert(frags.begin(), frags.front());
      break;
    case Script::drop_cues:
      if (kind == 5) frags.clear();
      break;
    default:
      break;
  }
  return frags;
}

Responder::Responder(SimDevice& device, std::vector<TrackAssets> tracks, Script first_answer,
                     std::size_t fragment_payload)
    : device_(device), first_(first_answer), fragment_payload_(fragment_payload) {
  // When two tracks share an id, the later one replaces the earlier. The map is filled before the
  // thread starts, because run() reads it without a lock.
  for (auto& t : tracks) tracks_[t.track_id] = std::move(t);
  thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
  stop_ = true;
  thread_.join();
}

const TrackAssets* Responder::find(const Query& q) const {
  // The big-endian reading is tried first and wins if the player holds tracks under both ids.
  for (std::uint32_t id : {q.track_be, q.track_le}) {
    auto it = tracks_.find(id);
    if (it != tracks_.end()) return &it->second;
  }
  return nullptr;
}

void Responder::run() {
  std::size_t seen = 0, total = 0;
  while (!stop_) {
    // The 20 ms limit lets the loop see stop_ even when no datagram arrives to wake it.
    device_.recorder().wait_until([&](const auto& all) { return stop_ || all.size() > total; },
                                  std::chrono::milliseconds(20));
    const auto all = device_.recorder().received();
    total = all.size();
    std::size_t index = 0;
    for (const auto& d : all) {
      // index counts only the queries on port 50002, and seen is how many of them earlier passes
      // took. Each pass walks the whole record again and skips those, so the recorder must keep
      // its datagrams in order.
      if (d.port != 50002 || d.type() != kTypeQuery || index++ < seen) continue;
      ++seen;
      const auto q = parse_query(d.bytes);
      if (!q) continue;
      const TrackAssets* t = find(*q);
      if (!t) continue;
      // Remembered per kind, not per track: once one track's waveform was asked for, another
      // track's waveform goes in order.
      const bool first = !answered_kind_[q->kind];
      answered_kind_[q->kind] = true;
      const Script script = first ? first_ : Script::in_order;
      if (script == Script::stale_track && q->kind == 5) {
        // The cue fragments then carry the id of the track before, as answer() takes it from t.
        // Without such a track the right cues are sent.
        auto it = tracks_.find(t->track_id - 1);
        if (it != tracks_.end()) t = &it->second;
      }
      for (const auto& p : answer(device_.desc().name, *t, q->kind, script, fragment_payload_)) {
        device_.send(50002, d.from, 50002, p);
      }
      // Counts the query even if its answer held no datagrams, as with drop_cues.
      ++answered_;
    }
  }
}

}  // namespace sim
