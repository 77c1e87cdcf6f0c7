// Player-supplied waveforms, colour previews, beat grids and cues: parked per
// deck and track until the deck's title is known, then converted and
// handed over.

#include <fmt/format.h>

#include <charconv>

#include "beatgrid/beatgrid.h"
#include "platform/atomic_file.h"
#include "qtn/messages.h"
#include "rt/escape.h"
#include "waveform/blocking_work.h"
#include "waveform/cdj_convert.h"
#include "waveform/prune_pending.h"

namespace waveform {
namespace {

// Shortest decimal text that reads back as the same double: 1 and 1.5, not 1.000000.
std::string shortest(double v) {
  // The buffer is ample for the shortest form of any double, so the error code is not consulted.
  // to_chars writes no terminating zero, which is why the string ends at r.ptr: 300 columns at 150
  // a second come out as "2".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The markers and total as sent, so that a change in a field the QTN never
// sees is not a change.
Digest grid_digest(const std::vector<beatgrid::BeatGridMarker>& markers, std::uint32_t total) {
  // Four bytes for the total, then thirteen per marker, least significant byte first. With fixed
  // widths two different lists cannot run together into the same bytes.
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(total);
  for (const auto& m : markers) {
    // The bit patterns are hashed, not rounded values, so the smallest change in tempo or position
    // counts as a new grid.
    put(std::bit_cast<std::uint32_t>(m.bpm));
    put(std::bit_cast<std::uint32_t>(m.position));
    put(m.beats_to_next);
    b.push_back(m.terminal ? 1 : 0);
  }
  return digest_of(b);
}

}  // namespace

// Converts at once when the waveform can be tied to a title, otherwise parks it under deck and
// track. A waveform without a track reference is taken to belong to whatever title the deck has
// now.
asio::awaitable<void> WaveformManager::handle_cdj_waveform(std::uint8_t deck, prolink::TrackRef track,
                                                           std::uint16_t bytes_per_column,
                                                           std::vector<std::uint8_t> waveform) {
  // Remembered before the title is checked, so that a colour preview arriving later can re-render
  // it. This is a copy because the bytes are still needed below; without a track reference there
  // would be nothing to match a preview against.
  if (!track.empty()) {
    std::lock_guard lock(cdj_waveforms_.mu);
    cdj_waveforms_.value[deck] = CdjWaveform{track, bytes_per_column, waveform};
  }
  // A snapshot: the wait for the permit below may outlast the track on the deck, and the waveform
  // must stay with the title it was matched to.
  const DeckTitle known = deck_title(deck);
  if (track.empty() && known.title.empty()) {
    event(fmt::format("CDJ waveform received for deck {} but no title set", deck));
    co_return;
  }
  if (!track.empty() && (known.track != track || known.title.empty())) {
    event(fmt::format("CDJ waveform for deck {} track {} parked: awaiting title (have track {} {})", deck,
                      track.id, known.track.id, rt::debug_quoted(known.title)));
    std::lock_guard lock(pending_waveforms_.mu);
    // The key holds the track too, so a repeated delivery replaces its predecessor while other
    // tracks of the deck stay parked beside it.
    pending_waveforms_.value[{deck, track}] = {bytes_per_column, std::move(waveform)};
    prune_pending(pending_waveforms_.value, deck, kParkedPerDeck);
    co_return;
  }
  // preview_for runs only once the permit is held. Both this handler and the preview's store their
  // own part before waiting and look up the other's afterwards, so when the two overlap, the
  // conversion that runs second has both. The permit lives until the coroutine ends, which keeps
  // the deck's sends in order as well.
  const auto permit = co_await conversion_permit(deck);
  co_await cache_and_send_cdj_waveform(known.title, bytes_per_column, std::move(waveform),
                                       preview_for(deck, track));
}

asio::awaitable<void> WaveformManager::handle_cdj_wave_preview(std::uint8_t deck, prolink::TrackRef track,
                                                               std::vector<std::uint8_t> preview) {
  if (track.empty()) co_return;
  // Decoded before anything is stored, so a preview shorter than one whole column cannot displace
  // the one already kept for the deck.
  std::vector<Rgb> colours = decode_preview_rgb(preview);
  if (colours.empty()) co_return;
  event(
      fmt::format("Color preview stored for deck {} track {} ({} columns)", deck, track.id, colours.size()));
  {
    std::lock_guard lock(cdj_previews_.mu);
    cdj_previews_.value[deck] = CdjPreview{track, colours};
  }
  const auto permit = co_await conversion_permit(deck);
  // Copied out under the lock, since the lock must not be held across the co_await below. A
  // waveform of another track is left where it is.
  std::optional<CdjWaveform> waveform;
  {
    std::lock_guard lock(cdj_waveforms_.mu);
    const auto it = cdj_waveforms_.value.find(deck);
    if (it != cdj_waveforms_.value.end() && it->second.track == track) waveform = it->second;
  }
  // Looked up after the wait, so a deck that has moved on to another track is not re-rendered.
  // When the waveform or title is still lacking, the stored preview stays for a later conversion
  // to find through preview_for.
  const DeckTitle known = deck_title(deck);
  if (waveform && known.track == track && !known.title.empty()) {
    event(fmt::format("Re-rendering deck {} track {} waveform with color preview", deck, track.id));
    co_await cache_and_send_cdj_waveform(known.title, waveform->bytes_per_column, std::move(waveform->bytes),
                                         std::move(colours));
  }
}

// Admits one conversion per deck at a time; different decks do not wait for each other. The caller
// must keep the returned permit for as long as its turn should last.
asio::awaitable<rt::Semaphore::Permit> WaveformManager::conversion_permit(std::uint8_t deck) {
  std::shared_ptr<rt::Semaphore> permit;
  {
    std::lock_guard lock(conversion_permits_.mu);
    auto& slot = conversion_permits_.value[deck];
    if (!slot) slot = std::make_shared<rt::Semaphore>(1);
    // The handle is copied so that the map's mutex is released before acquire suspends the
    // coroutine.
    permit = slot;
  }
  co_return co_await permit->acquire();
}

// Without a match for this very track the result is nullopt, and the conversion falls back to the
// waveform's own colours instead of using another track's. The colours are copied because the
// stored preview may be replaced once the lock is gone.
std::optional<std::vector<Rgb>> WaveformManager::preview_for(std::uint8_t deck,
                                                             prolink::TrackRef track) const {
  std::lock_guard lock(cdj_previews_.mu);
  const auto it = cdj_previews_.value.find(deck);
  if (it == cdj_previews_.value.end() || it->second.track != track || it->second.colours.empty())
    return std::nullopt;
  return it->second.colours;
}

asio::awaitable<void> WaveformManager::cache_and_send_cdj_waveform(std::string title,
                                                                   std::uint16_t bytes_per_column,
                                                                   std::vector<std::uint8_t> waveform,
                                                                   std::optional<std::vector<Rgb>> preview) {
  const std::string key = qtn::track_key(title);
  // For the log line only. One byte per column and 36000 bytes make 36000 columns, shown as 240s.
  const std::size_t columns = cdj_source_columns(bytes_per_column, waveform.size());
  event(fmt::format("Converting CDJ waveform for {} ({} columns, {}B/col, {}s, color={})",
                    rt::debug_quoted(title), columns, bytes_per_column,
                    shortest(static_cast<double>(columns) / kCdjColumnsPerSecond),
                    preview ? "preview-rgb" : "blue/white"));
  // The conversion and its tens of megabytes run and are freed on the blocking
  // pool, not on a runtime worker. Named, not a temporary inside the co_await:
  // g++ 12 destroys such temporaries twice.
  auto convert = [bytes_per_column, waveform = std::move(waveform), preview = std::move(preview)] {
    const WaveformData data = convert_cdj_waveform(bytes_per_column, waveform, preview);
    // The column count travels with the bytes because data is gone when the closure returns.
    return std::pair{write_binary(data), data.column_count};
  };
  auto [bytes, column_count] = co_await blocking(std::move(convert));

  // While nfs_generation_ is set, this path never writes the cache file; the converted bytes go
  // out straight from memory.
  if (nfs_generation_.load()) {
    // Asked after the conversion, so a cache file that became ready meanwhile is preferred and the
    // bytes just converted are dropped.
    if (!co_await cache_ready(title)) {
      event(fmt::format("Sending CDJ preview waveform for {} ({} pixels) — NFS render will replace it",
                        rt::debug_quoted(title), column_count));
      WaveformBytes preview_waveform = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
      auto waveform = co_await hashed(std::move(preview_waveform));
      emit_waveform(key, std::move(waveform), false);
    } else {
      event(fmt::format("CDJ 0x04 for {} but NFS final already cached — resending final",
                        rt::debug_quoted(title)));
      co_await send_cached(title, key, false);
    }
    co_return;
  }
  const std::string path = cache_path(title);
  // The bytes are passed without being moved, as the failure branch still has to send them.
  const auto written = co_await write_cache_file_off_runtime(path, bytes);
  if (!written) {
    // The QTN gets the waveform all the same; only the cache is missing.
    event(fmt::format("Failed to cache CDJ waveform: {}", written.error()));
    WaveformBytes unwritten_waveform = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    auto waveform = co_await hashed(std::move(unwritten_waveform));
    // Kept before the hand-over moves the handle away. handle_request and answer_request fall back
    // on this copy when the cache is not ready; both handles share one buffer.
    keep_unwritten(key, waveform);
    emit_waveform(key, std::move(waveform), false);
    co_return;
  }
  event(fmt::format("Cached CDJ waveform: {} ({} pixels)", path, column_count));
  // The send reads the cache file: these bytes go, and not on a runtime worker.
  rt::release_elsewhere(std::move(bytes));
  co_await send_cached(title, key, false);
}

// Follows the same matching rule as handle_cdj_waveform, but takes no permit: the work is done
// inline without suspending.
asio::awaitable<void> WaveformManager::handle_cdj_beatgrid(std::uint8_t deck, prolink::TrackRef track,
                                                           std::vector<std::uint8_t> beatgrid) {
  const DeckTitle known = deck_title(deck);
  if (track.empty() && known.title.empty()) {
    event(fmt::format("Beat grid received for deck {} but no title set", deck));
    co_return;
  }
  if (!track.empty() && (known.track != track || known.title.empty())) {
    event(fmt::format("Beat grid for deck {} track {} parked: awaiting title (have track {} {})", deck,
                      track.id, known.track.id, rt::debug_quoted(known.title)));
    std::lock_guard lock(pending_beatgrids_.mu);
    pending_beatgrids_.value[{deck, track}] = std::move(beatgrid);
    prune_pending(pending_beatgrids_.value, deck, kParkedPerDeck);
    co_return;
  }
  transform_and_send_beatgrid(known.title, beatgrid);
}

// Parks or sends like the beat grid. The false passed at the end leaves duplicate suppression on,
// so a list equal to the last one sent for the title is dropped.
asio::awaitable<void> WaveformManager::handle_cdj_cues(std::uint8_t deck, prolink::TrackRef track,
                                                       std::vector<prolink::CdjCue> cues) {
  const DeckTitle known = deck_title(deck);
  if (track.empty() && known.title.empty()) {
    event(fmt::format("Cues received for deck {} but no title set", deck));
    co_return;
  }
  if (!track.empty() && (known.track != track || known.title.empty())) {
    event(fmt::format("Cues for deck {} track {} parked: awaiting title (have track {} {})", deck, track.id,
                      known.track.id, rt::debug_quoted(known.title)));
    std::lock_guard lock(pending_cues_.mu);
    pending_cues_.value[{deck, track}] = std::move(cues);
    prune_pending(pending_cues_.value, deck, kParkedPerDeck);
    co_return;
  }
  send_cues_for_title(known.title, std::move(cues), false);
}

void WaveformManager::transform_and_send_beatgrid(std::string_view title,
                                                  std::span<const std::uint8_t> beatgrid) {
  // Must come before record_sent: a grid recorded without a receiver would later be suppressed as
  // a duplicate.
  if (!callbacks_.on_beat_grid_ready) return;
  // The division drops an incomplete entry at the end of the data.
  const auto entries =
      beatgrid::parse_entries(beatgrid, static_cast<std::uint32_t>(beatgrid.size() / beatgrid::kEntrySize));
  auto [markers, total] = beatgrid::to_markers(entries);
  if (markers.empty()) {
    event(fmt::format("Beat grid for {} had no beats, skipping", rt::debug_quoted(title)));
    return;
  }
  std::string key = qtn::track_key(title);
  const Digest digest = grid_digest(markers, total);
  // Recorded before the hand-over; the undo passed along removes the record if the send fails,
  // provided no newer grid has replaced it, so the same grid can be sent again.
  if (!record_sent(sent_beatgrids_, key, digest)) return;
  event(fmt::format("Sending beat grid for {}: {} markers, {} beats (hash {})", rt::debug_quoted(title),
                    markers.size(), total, key));
  // Built while key is intact, because the call below moves it.
  auto undo = undo_for(SentKind::BeatGrid, key, digest);
  callbacks_.on_beat_grid_ready(std::move(key), std::move(markers), total, std::move(undo));
}

}  // namespace waveform
