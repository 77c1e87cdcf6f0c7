/*
 * Routes each player data packet by kind and rebuilds the fragmented ones into whole previews,
 * waveforms, beat grids and cue lists. For those, take_fragment parses the packet, matches it to
 * the sender's deck under the read lock and runs apply_fragment under the write lock. A handler
 * goes on only with a completed buffer, which it reassembles, logs and passes to a callback with
 * no lock held. ObserverState holds the work in progress: one buffer per player and kind, plus
 * lists of early fragments. Both share one byte cap and one running number, so their ages can be
 * compared when room is needed.
 */
#include "prolink/data_packet.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "prolink/cue_list.h"
#include "prolink/metadata.h"
#include "prolink/track_metadata.h"
#include "rt/bytes.h"
#include "rt/log.h"

namespace prolink {

namespace {

constexpr std::size_t kTrackOffset = 40;
constexpr std::size_t kIndexOffset = 48;
constexpr std::size_t kCountOffset = 50;
// Payload bytes for previews and waveforms, but a number of beats for beat grids, which
// parse_fragment turns into bytes.
constexpr std::size_t kTotalOffset = 56;
constexpr std::size_t kBytesPerColumnOffset = 60;
constexpr std::size_t kWaveformPayload0 = 64;
constexpr std::size_t kBeatgridPayload0 = 60;
// Lies 16 bytes before the end of the common 52-byte header, so a cue fragment 0 contributes
// header bytes 36..51 too. They become the block header that decode_cue_block expects, with the
// packet's kind byte 37 landing at block byte 1.
constexpr std::size_t kCueBlockOffset = 36;
// The 52-byte header plus at least one payload byte.
constexpr std::size_t kCueMinSize = 53;
constexpr std::uint16_t kPreviewBytesPerColumn = 6;
constexpr std::uint16_t kBeatBytes = 8;

// Anything but the first three kinds is called a beat grid, so pass only values from
// kFragmentedKinds.
constexpr std::string_view kind_name(std::uint8_t kind) {
  switch (kind) {
    case kKindPreview:
      return "colour preview";
    case kKindWaveform:
      return "waveform detail";
    case kKindCues:
      return "cue list";
    default:
      return "beat grid";
  }
}

// The sizes are those fragment 0 announces, not what has arrived. Cue lists get no line, because
// parse_fragment reads no size for them.
std::optional<std::string> start_line(std::uint8_t player, TrackRef track, const Fragment& f) {
  switch (f.kind) {
    case kKindWaveform:
      return fmt::format("Waveform detail: player {} track {} — {} fragments, {} bytes, {}B/col", player,
                         track.id, f.count, f.total_size, f.bytes_per_column);
    case kKindPreview:
      return fmt::format("Color preview: player {} track {} — {} fragments, {} bytes", player, track.id,
                         f.count, f.total_size);
    case kKindBeatgrid:
      return fmt::format("Beat grid: player {} track {} — {} beats, {} fragments", player, track.id, f.beats,
                         f.count);
    default:
      return std::nullopt;
  }
}

// The player and the packet's track, looked up under the read lock; player 0
// for an unknown sender.
std::pair<std::uint8_t, TrackRef> sender_and_track(const DataPacketContext& ctx, std::string_view ip,
                                                   const Fragment& f) {
  // The guard ends with this function and the result is returned by value, so take_fragment can
  // then ask for the write lock without blocking on itself.
  auto st = ctx.state->read();
  const std::uint8_t player = st->pid_for_ip(ip);
  if (player == 0) return {0, {}};
  const auto it = st->decks.find(player);
  // A known player without a deck goes on with an empty track; apply_fragment creates the deck.
  if (it == st->decks.end()) return {player, {}};
  // An answer is taken for the deck's track only while the deck still holds
  // the track that was asked for, and only when the track it names (if any)
  // is that one: a late answer about the track before must not be filed
  // under the new one. The answer names an id; the medium is the deck's.
  if (!answers_current_track(it->second, f.track_in_packet)) return {0, {}};
  return {player, it->second.track()};
}

// Entry checks, the buffer update and the lines that follow it. The
// completed buffer, if this fragment completed one.
std::optional<WaveformFragmentBuffer> take_fragment(std::span<const std::uint8_t> datagram,
                                                    std::string_view source_ip, const DataPacketContext& ctx,
                                                    std::uint8_t kind, std::uint8_t& player) {
  const auto f = parse_fragment(datagram, kind);
  if (!f) return std::nullopt;
  TrackRef track;
  // This also fills the caller's player, which the handlers use once a buffer is complete.
  std::tie(player, track) = sender_and_track(ctx, source_ip, *f);
  if (player == 0) return std::nullopt;
  const rt::Instant now = ctx.clock->now();
  FragmentApplied applied;
  {
    // The inner block ends the write lock before the log callbacks below run.
    auto st = ctx.state->write();
    applied = apply_fragment(*st, player, track, *f, now);
  }
  if (applied.start_line) ctx.callbacks.log(*applied.start_line);
  if (!applied.dropped.empty()) {
    // One line stands for all buffers dropped by this fragment: it names the first, and the suffix
    // counts the others. With 2 lines left out earlier and 3 buffers dropped now, it counts 2 + 3
    // - 1 = 4.
    if (const auto left_out = ctx.refusals->admit("fragment buffer dropped", source_ip)) {
      const auto& d = applied.dropped.front();
      ctx.callbacks.log(fmt::format(
          "Unfinished {} of player {} track {} dropped to make room ({} of {} fragments, {} bytes){}",
          kind_name(d.kind), d.player, d.track.id, d.fragments, d.fragment_count, d.bytes,
          rt::suppressed_suffix(*left_out + applied.dropped.size() - 1)));
    }
  }
  if (applied.over_cap) {
    if (const auto left_out = ctx.refusals->admit("fragment over cap", source_ip)) {
      ctx.callbacks.log(fmt::format(
          "Fragment {} of {} refused: player {} track {} — buffer full ({} bytes held, limit {}){}", f->index,
          kind_name(kind), player, track.id, applied.held_bytes, applied.byte_limit,
          rt::suppressed_suffix(*left_out)));
    }
  }
  // A member is not moved implicitly on return; without std::move the whole buffer would be
  // copied.
  return std::move(applied.completed);
}

// Every byte the deck model holds for reassembly: the buffers and the early
// fragments waiting for their fragment 0.
std::uint64_t held_in_all_buffers(const ObserverState& st) {
  std::uint64_t held = 0;
  for (const auto* map : {&st.waveform_buffers, &st.beatgrid_buffers, &st.preview_buffers, &st.cue_buffers})
    for (const auto& [player, b] : *map) held += b.held_bytes;
  for (const auto& [key, list] : st.early_fragments)
    for (const auto& e : list) held += e.payload.size();
  return held;
}

// Must list every kind that has its own map in buffers_for: make_room looks for victims only in
// these, while held_in_all_buffers counts all four maps.
constexpr std::uint8_t kFragmentedKinds[] = {kKindPreview, kKindWaveform, kKindCues, kKindBeatgrid};

// Makes room for `need` more bytes under the cap on all buffers by dropping
// the oldest unfinished buffers and early fragments of other players and
// kinds, so that one player's unfinished answers never shut out another's
// complete one. False when even that is not enough.
bool make_room(ObserverState& st, std::uint64_t need, std::uint8_t player, std::uint8_t kind,
               FragmentApplied& out) {
  std::uint64_t held = held_in_all_buffers(st);
  // Each round removes one victim or gives up, so the loop ends. If 300 bytes are missing and the
  // oldest victim held 200, a second one goes too.
  while (held + need > kMaxFragmentBytesAllBuffers) {
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    std::map<std::uint8_t, WaveformFragmentBuffer>* from_map = nullptr;
    std::uint8_t victim_player = 0;
    for (const std::uint8_t k : kFragmentedKinds) {
      auto& map = buffers_for(st, k);
      for (const auto& [p, b] : map) {
        // Skipping the caller's own buffer is more than fairness: store_fitting and apply_fragment
        // hold references to it across this call. The early list below is skipped for the same
        // reason, as keep_early holds one.
        if ((p == player && k == kind) || b.opened >= oldest) continue;
        oldest = b.opened;
        from_map = &map;
        victim_player = p;
      }
    }
    // The search goes on from the oldest buffer's number, so an early list is chosen only if its
    // first fragment is older than that buffer.
    auto early_victim = st.early_fragments.end();
    for (auto it = st.early_fragments.begin(); it != st.early_fragments.end(); ++it) {
      if (it->first == std::pair{player, kind} || it->second.empty() || it->second.front().opened >= oldest)
        continue;
      oldest = it->second.front().opened;
      early_victim = it;
    }
    if (early_victim != st.early_fragments.end()) {
      // The whole list goes at once and is not added to out.dropped, so no log line reports it.
      for (const auto& e : early_victim->second) held -= e.payload.size();
      st.early_fragments.erase(early_victim);
    } else if (from_map) {
      const auto it = from_map->find(victim_player);
      const auto& b = it->second;
      std::uint8_t victim_kind = kKindBeatgrid;
      // Each fragmented kind has a map of its own, so the map's address identifies the kind.
      for (const std::uint8_t k : kFragmentedKinds)
        if (&buffers_for(st, k) == from_map) victim_kind = k;
      out.dropped.push_back(
          {victim_player, victim_kind, b.track, b.fragments.size(), b.fragment_count, b.held_bytes});
      // Subtract before erasing, since b refers into the map entry.
      held -= b.held_bytes;
      from_map->erase(it);
    } else {
      out.held_bytes = held;
      out.byte_limit = kMaxFragmentBytesAllBuffers;
      return false;
    }
  }
  return true;
}

// Stores one payload in the player's buffer under both caps.
WaveformFragmentBuffer::Insert store_fitting(ObserverState& st, WaveformFragmentBuffer& buffer,
                                             std::uint8_t player, std::uint8_t kind, std::uint16_t index,
                                             std::vector<std::uint8_t> payload, FragmentApplied& out) {
  using Insert = WaveformFragmentBuffer::Insert;
  // Checked first, so that an impossible index never costs another player a buffer.
  if (index >= buffer.fragment_count) return Insert::out_of_range;
  const auto old = buffer.fragments.find(index);
  // A repeated index replaces its payload, so the old size is taken off first. With 1000 bytes
  // held, 200 of them replaced by 300, the buffer is checked at 1100 and make_room is asked for
  // 100.
  const std::uint64_t replaced = old == buffer.fragments.end() ? 0 : old->second.size();
  if (buffer.held_bytes - replaced + payload.size() > buffer.byte_limit()) {
    out.held_bytes = buffer.held_bytes;
    out.byte_limit = buffer.byte_limit();
    return Insert::over_cap;
  }
  const std::uint64_t growth = payload.size() > replaced ? payload.size() - replaced : 0;
  // Comes after the buffer's own limit, so a fragment refused there drops nothing of other
  // players.
  if (!make_room(st, growth, player, kind, out)) return Insert::over_cap;
  return buffer.store(index, std::move(payload));
}

// Drops early fragments past their life, everywhere.
void expire_early_fragments(ObserverState& st, rt::Instant now) {
  // No timer does this: apply_fragment calls it for each fragment, whichever player sent it, so
  // old entries stay until the next one arrives. Emptied lists are removed with their key.
  for (auto it = st.early_fragments.begin(); it != st.early_fragments.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const EarlyFragment& e) { return now - e.arrived > kEarlyFragmentLife; });
    it = list.empty() ? st.early_fragments.erase(it) : std::next(it);
  }
}

// Keeps a later fragment that found no buffer of its track, for a fragment 0
// that may still be on its way.
void keep_early(ObserverState& st, std::uint8_t player, TrackRef track, const Fragment& f, rt::Instant now,
                FragmentApplied& out) {
  // Index 0 opens a buffer itself, and an index at or past the count could never be stored.
  if (f.index == 0 || f.index >= f.count) return;
  auto& list = st.early_fragments[{player, f.kind}];
  // A repeat takes the place of its earlier copy and goes to the back, so the list stays in
  // arrival order and its front is the oldest, as make_room assumes.
  std::erase_if(list, [&](const EarlyFragment& e) {
    return e.index == f.index && e.track == track && e.count == f.count;
  });
  if (list.size() >= kMaxEarlyFragments) list.erase(list.begin());
  if (!make_room(st, f.payload.size(), player, f.kind, out)) {
    // The lookup above may have just created this list; do not leave an empty one behind.
    if (list.empty()) st.early_fragments.erase({player, f.kind});
    out.over_cap = true;
    return;
  }
  // The payload is copied because the fragment only views the datagram. The number comes from the
  // same counter as WaveformFragmentBuffer::opened, which makes the two comparable in make_room.
  list.push_back({f.index, f.count, track, {f.payload.begin(), f.payload.end()}, now, ++st.fragments_opened});
}

}  // namespace

std::uint32_t answer_track_id(std::span<const std::uint8_t> datagram) {
  return rt::be32_at(datagram, kTrackOffset).value_or(0);
}

DataRoute route_data_packet(std::span<const std::uint8_t> datagram) {
  // Too short for a fragment header, so the kind byte is not consulted and the metadata parser
  // gets it.
  if (datagram.size() < kFragmentHeaderSize) return DataRoute::metadata;
  switch (datagram[kDataKindOffset]) {
    case kKindWaveform:
      return DataRoute::waveform;
    case kKindCues:
      return DataRoute::cues;
    case kKindBeatgrid:
      return DataRoute::beatgrid;
    case kKindLoop:
      return DataRoute::loop;
    case kKindPreview: {
      const auto index = rt::be16_at(datagram, kIndexOffset);
      const auto per_column = rt::be16_at(datagram, kBytesPerColumnOffset);
      // Later fragments carry payload from byte 52 on, so bytes 60..61 are no column size there
      // and the index alone decides.
      const bool later = index && *index != 0;
      // An index 0 packet of 64 bytes with 6 bytes per column is a preview; with any other column
      // size it is metadata.
      const bool preview0 = datagram.size() >= kWaveformPayload0 && per_column == kPreviewBytesPerColumn;
      return later || preview0 ? DataRoute::preview : DataRoute::metadata;
    }
    default:
      return DataRoute::metadata;
  }
}

std::optional<Fragment> parse_fragment(std::span<const std::uint8_t> datagram, std::uint8_t kind) {
  const std::size_t min_size = kind == kKindCues ? kCueMinSize : kFragmentHeaderSize;
  if (datagram.size() < min_size) return std::nullopt;
  rt::FieldReader r(datagram);
  Fragment f;
  f.kind = kind;
  f.index = r.be16(kIndexOffset);
  f.count = r.be16(kCountOffset);
  f.track_in_packet = r.be32(kTrackOffset);
  // A single check covers the three reads above.
  if (!r.ok() || f.count == 0) return std::nullopt;
  std::size_t payload_at = kFragmentHeaderSize;
  if (kind == kKindCues) {
    // Later cue fragments keep the common offset of 52.
    if (f.index == 0) payload_at = kCueBlockOffset;
  } else if (f.index == 0) {
    if (kind == kKindBeatgrid) {
      if (datagram.size() < kBeatgridPayload0) return std::nullopt;
      f.beats = r.be32(kTotalOffset);
      // Multiplied in 64 bits: 536,870,912 beats make 2^32 bytes, which would wrap to 0 in 32
      // bits. The result is capped at the 32-bit maximum instead.
      const std::uint64_t total = std::uint64_t{f.beats} * kBeatBytes;
      f.total_size = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
      f.bytes_per_column = kBeatBytes;
      payload_at = kBeatgridPayload0;
    } else {
      if (datagram.size() < kWaveformPayload0) return std::nullopt;
      f.total_size = r.be32(kTotalOffset);
      f.bytes_per_column = r.be16(kBytesPerColumnOffset);
      payload_at = kWaveformPayload0;
    }
  } else if (datagram.size() <= kFragmentHeaderSize) {
    // A later fragment must bring at least one byte. Cue fragments are already covered by
    // kCueMinSize.
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  f.payload = datagram.subspan(payload_at);
  return f;
}

// Any unlisted kind lands in the beat grid map, so callers must pass a fragmented kind.
std::map<std::uint8_t, WaveformFragmentBuffer>& buffers_for(ObserverState& st, std::uint8_t kind) {
  switch (kind) {
    case kKindPreview:
      return st.preview_buffers;
    case kKindWaveform:
      return st.waveform_buffers;
    case kKindCues:
      return st.cue_buffers;
    default:
      return st.beatgrid_buffers;
  }
}

FragmentApplied apply_fragment(ObserverState& st, std::uint8_t player, TrackRef track, const Fragment& f,
                               rt::Instant now) {
  FragmentApplied out;
  using Insert = WaveformFragmentBuffer::Insert;
  // Runs before anything else, so that a new buffer takes no fragment past its life.
  expire_early_fragments(st, now);
  auto& buffers = buffers_for(st, f.kind);
  if (f.index == 0) {
    const auto it = buffers.find(player);
    // A repeated fragment 0 of the same track and count keeps what has arrived. Any other one
    // replaces the player's unfinished buffer of this kind.
    const bool keep =
        it != buffers.end() && it->second.track == track && it->second.fragment_count == f.count;
    if (!keep) {
      auto& opened = buffers
                         .insert_or_assign(
                             player, WaveformFragmentBuffer(track, f.count, f.total_size, f.bytes_per_column))
                         .first->second;
      opened.opened = ++st.fragments_opened;
      out.start_line = start_line(player, track, f);
      // Fragments of this answer that overtook their fragment 0.
      if (auto early = st.early_fragments.extract({player, f.kind})) {
        // Extracting the list first takes its bytes out of the shared count, so storing them does
        // not count them twice. Entries of another track or count are discarded with the list.
        for (auto& e : early.mapped()) {
          if (e.track == track && e.count == f.count)
            store_fitting(st, opened, player, f.kind, e.index, std::move(e.payload), out);
        }
      }
    }
  }
  // Done before the payload is stored, so the deck is stamped even when the fragment is refused or
  // only kept early.
  DeckState& deck = st.deck(player);
  if (f.kind == kKindCues) deck.cues_expected_track = track;
  deck.last_fragment_at = now;

  const auto it = buffers.find(player);
  // A fragment 0 always passes here, since its buffer was just opened or kept. Later fragments
  // come here without a buffer, or with one for another track.
  if (it == buffers.end() || it->second.track != track) {
    keep_early(st, player, track, f, now, out);
    return out;
  }
  WaveformFragmentBuffer& buffer = it->second;
  const Insert r =
      store_fitting(st, buffer, player, f.kind, f.index, {f.payload.begin(), f.payload.end()}, out);
  if (r == Insert::over_cap) {
    out.over_cap = true;
    return out;
  }
  // An out-of-range index leaves both stored and over_cap false, so it is ignored without a log
  // line.
  out.stored = r == Insert::added || r == Insert::replaced;
  if (!out.stored || !buffer.complete()) return out;

  // The buffer is moved out before the erase, after which the reference to it is invalid.
  out.completed = std::move(buffer);
  buffers.erase(it);
  // Cue lists are not recorded here, because their block may still fail to decode;
  // handle_cue_fragment does it.
  if (f.kind == kKindWaveform) deck.waveform_track = track;
  if (f.kind == kKindBeatgrid) deck.beatgrid_track = track;
  return out;
}

void handle_waveform_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                              const DataPacketContext& ctx, std::uint8_t kind) {
  std::uint8_t player = 0;
  auto done = take_fragment(datagram, source_ip, ctx, kind, player);
  if (!done) return;
  auto bytes = done->reassemble();
  const auto& cb = ctx.callbacks;
  if (kind == kKindWaveform) {
    // The seconds are the bytes divided by 150, so 45,000 bytes show as 300.0s. The line is built
    // before the bytes are moved into the callback.
    cb.log(fmt::format("Waveform complete: player {} track {} — {} bytes ({:.1f}s)", player, done->track.id,
                       bytes.size(), static_cast<double>(bytes.size()) / 150.0));
    if (cb.on_waveform) cb.on_waveform(player, done->track, done->bytes_per_column, std::move(bytes));
  } else {
    cb.log(fmt::format("Color preview complete: player {} track {} — {} columns", player, done->track.id,
                       bytes.size() / 6));
    if (cb.on_wave_preview) cb.on_wave_preview(player, done->track, std::move(bytes));
  }
}

void handle_beatgrid_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                              const DataPacketContext& ctx) {
  std::uint8_t player = 0;
  auto done = take_fragment(datagram, source_ip, ctx, kKindBeatgrid, player);
  if (!done) return;
  auto bytes = done->reassemble();
  // Counts the beats that really arrived, which may differ from the number announced in the start
  // line.
  ctx.callbacks.log(fmt::format("Beat grid complete: player {} track {} — {} beats", player, done->track.id,
                                bytes.size() / 8));
  if (ctx.callbacks.on_beat_grid) ctx.callbacks.on_beat_grid(player, done->track, std::move(bytes));
}

void handle_cue_fragment(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                         const DataPacketContext& ctx) {
  std::uint8_t player = 0;
  auto done = take_fragment(datagram, source_ip, ctx, kKindCues, player);
  if (!done) return;
  const auto block = done->reassemble();
  const TrackRef track = done->track;
  // Decoding works on the reassembled copy, outside any lock.
  auto cues = decode_cue_block(block);
  if (!cues) {
    // Returning here leaves cues_track as it was, although apply_fragment has already set
    // cues_expected_track.
    ctx.callbacks.log(
        fmt::format("Cue data for player {} track {}: undecodable block ({} bytes, key 0x{:02x})", player,
                    track.id, block.size(), block.empty() ? 0 : block[0]));
    return;
  }
  {
    // A second, short write lock, released before on_cues runs; a listener that reads the deck
    // then finds the track already recorded.
    auto st = ctx.state->write();
    st->deck(player).cues_track = track;
  }
  // Counted before the list is moved into the callback; the rest are memory cues, so 3 hot of 8
  // leaves 5.
  std::size_t hot = 0;
  for (const auto& c : *cues) hot += c.is_hot;
  ctx.callbacks.log(fmt::format("Cue data: player {} track {} — {} hot, {} memory", player, track.id, hot,
                                cues->size() - hot));
  if (ctx.callbacks.on_cues) ctx.callbacks.on_cues(player, track, std::move(*cues));
}

void handle_data_packet(std::span<const std::uint8_t> datagram, std::string_view source_ip,
                        const DataPacketContext& ctx) {
  switch (route_data_packet(datagram)) {
    case DataRoute::metadata:
      parse_metadata_0x56(datagram, source_ip, ctx);
      break;
    case DataRoute::loop:
      handle_loop_data(datagram, source_ip, ctx);
      break;
    case DataRoute::preview:
      handle_waveform_fragment(datagram, source_ip, ctx, kKindPreview);
      break;
    case DataRoute::waveform:
      handle_waveform_fragment(datagram, source_ip, ctx, kKindWaveform);
      break;
    case DataRoute::cues:
      handle_cue_fragment(datagram, source_ip, ctx);
      break;
    case DataRoute::beatgrid:
      handle_beatgrid_fragment(datagram, source_ip, ctx);
      break;
  }
}

// The arguments are taken by value so that they live in the coroutine frame until the task runs.
// Nothing is awaited inside, so a packet is handled to its end before the strand starts the next.
asio::awaitable<void> handle_data_packet_0x56(std::vector<std::uint8_t> datagram, std::string source_ip,
                                              std::shared_ptr<const DataPacketContext> ctx) {
  handle_data_packet(datagram, source_ip, *ctx);
  co_return;
}

}  // namespace prolink
