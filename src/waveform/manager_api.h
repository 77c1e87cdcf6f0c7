#pragma once
// The waveform manager as the rest of the bridge sees it.
//
// One manager exists per bridge run, shared by reference counting between the
// bridge runtime, its per-deck update tasks, the observers' asset handlers and
// the QTN listener. Every operation may be called from any worker thread of
// the bridge runtime, concurrently. Asynchronous operations are coroutines
// that take their arguments by value; none of them holds a lock across an
// await of anything else, and no callback is called under a lock.
//
// The concrete manager implements this class; tests use a recording double.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beatgrid/beat_grid_marker.h"
#include "prolink/cdj_cue.h"
#include "prolink/track_ref.h"
#include "rt/byte_budget.h"
#include "rt/clock.h"
#include "rt/grow.h"

namespace rt {
template <typename T>
class RwLocked;
}
namespace prolink {
struct ObserverState;
}

namespace waveform {

// Called by a send task whose hand-over did not reach the QTN: the manager
// then forgets that hand-over, so that the next request or re-push sends it.
using SendFailed = std::function<void()>;

// The bytes of one waveform, shared by every send of them.
using WaveformBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// Called once by a waveform send when it ends, with whether the waveform
// reached the QTN. The manager keeps at most one send per track key in
// flight until then; a send that drops it uncalled counts as failed.
using SendDone = std::function<void(bool delivered)>;

// The four callbacks through which everything leaves the manager. Each may be
// empty; each is callable from any thread.
struct WaveformCallbacks {
  // A status line (the bridge logs it as "[WF] {}").
  std::function<void(std::string text)> on_event;
  // A waveform in the binary waveform form, for the track key; replace tells
  // the peer to replace what it shows for that track.
  std::function<void(std::string track_key, WaveformBytes waveform, bool replace, SendDone done)>
      on_waveform_ready;
  // A beat grid for the track key, with the grid's total beats.
  std::function<void(std::string track_key, std::vector<beatgrid::BeatGridMarker> markers,
                     std::uint32_t total_beats, SendFailed failed)>
      on_beat_grid_ready;
  // A cue list for the track key.
  std::function<void(std::string track_key, std::vector<prolink::CdjCue> cues, SendFailed failed)>
      on_cues_ready;
};

// A track file a StageLinQ player handed over, with the title it was
// requested for and the deck's path (`play_status`) that it was fetched for.
struct TrackAudio {
  std::uint8_t deck = 0;
  std::string title;
  std::string path;
  rt::GrowBuffer bytes;
  // The bytes on the download budget, given back once the analysis freed them.
  rt::ByteBudget::Lease lease{};
};

class WaveformManagerApi {
 public:
  virtual ~WaveformManagerApi() = default;

  // --- Asked by the QTN listener and its discovery re-push ---

  // Re-sends the cached waveform of the title recorded for the deck, with
  // replace false and without duplicate suppression. False (with a status
  // line) when the deck has no title or the title has no cache file yet.
  virtual asio::awaitable<bool> handle_request(std::uint8_t deck) = 0;
  // Forgets what waveform was last sent per track, so the next one goes out
  // even when unchanged. The set behind was_broadcast() stays.
  virtual void forget_sent_waveforms() = 0;
  // Forgets what beat grid was last sent per track.
  virtual void forget_sent_beatgrids() = 0;
  // Sends again, forced, the last cue list sent for the title of every deck.
  virtual asio::awaitable<void> repush_cues() = 0;
  // Track key of the title recorded for the deck; none without a title.
  virtual asio::awaitable<std::optional<std::string>> current_title_hash(std::uint8_t deck) = 0;
  // Whether a waveform for the track key has been handed to on_waveform_ready.
  virtual bool was_broadcast(std::string_view track_key) const = 0;
  // Hands the cue list of the title to on_cues_ready, unless (without force)
  // it equals the last list sent for the title's track key.
  virtual void send_cues_for_title(std::string title, std::vector<prolink::CdjCue> cues, bool force) = 0;

  // --- Used by the bridge runtime ---

  // Swaps the waveform switch and reports "NFS waveform generation {}".
  virtual void set_nfs_enabled(bool enabled) = 0;
  // Empties the per-media-source caches (databases, presence flags, file lists).
  virtual asio::awaitable<void> clear_cache() = 0;
  // True when the title's cache file exists. Answered from what this run
  // wrote and found; only a title not met before is looked up on the disk,
  // on the blocking pool, so a slow disk never holds a runtime worker.
  virtual asio::awaitable<bool> cache_ready(std::string title) = 0;
  // Records the deck's track and title and flushes assets parked for them.
  // The bridge calls it on every update of a deck, also before the title is
  // known (empty) and for no track (id 0), so a change of track reaches it at once.
  virtual asio::awaitable<void> set_deck_title(std::uint8_t deck, prolink::TrackRef track,
                                               std::string title) = 0;

  // The track-load gate of the per-deck update task reads and writes these:
  // the NFS track-fetch switch,
  virtual bool nfs_generation_enabled() const = 0;
  // the titles never fetched again (looked up under that set's own lock),
  virtual asio::awaitable<bool> in_no_retry_titles(std::string title) = 0;
  // the instant the track's back-off is counted from, if it has one: its
  // last failed load, or later for a failure that would only recur (the
  // gate refuses for 60 s after it; the entry is neither removed nor renewed
  // by reading it),
  virtual asio::awaitable<std::optional<rt::Instant>> backoff_entry(prolink::TrackRef track) = 0;
  // and the in-flight loads: when the track has no entry, inserts it and
  // returns true; otherwise false. Test and insert happen under one hold of
  // the lock, so at most one load per track passes.
  virtual asio::awaitable<bool> try_begin_in_flight(prolink::TrackRef track) = 0;
  // The track-load task, spawned after the gate passed (its in-flight entry is
  // already in place): fetches and analyses the track's audio over NFS from
  // the host player's medium in the track's slot, then removes the in-flight entry; a failure whose text
  // contains "audio decoder crashed" adds the title to the never-retry set,
  // any other failure sets the back-off entry (longer for one that would
  // recur: an undecodable file, a cache folder that cannot be written, a file
  // a complete walk did not find; none for a generation stopped because no
  // deck holds its track any more); success clears the back-off entry and
  // hands the waveform over with replace true, cached or not.
  virtual asio::awaitable<void> handle_track_load(std::string host_ip, std::string title,
                                                  prolink::TrackRef track) = 0;

  // Player-supplied assets (the observers' asset handlers spawn one task per call),
  // for the deck's track they were answered for:
  virtual asio::awaitable<void> handle_cdj_waveform(std::uint8_t deck, prolink::TrackRef track,
                                                    std::uint16_t bytes_per_column,
                                                    std::vector<std::uint8_t> waveform) = 0;
  virtual asio::awaitable<void> handle_cdj_beatgrid(std::uint8_t deck, prolink::TrackRef track,
                                                    std::vector<std::uint8_t> beatgrid) = 0;
  virtual asio::awaitable<void> handle_cdj_cues(std::uint8_t deck, prolink::TrackRef track,
                                                std::vector<prolink::CdjCue> cues) = 0;
  virtual asio::awaitable<void> handle_cdj_wave_preview(std::uint8_t deck, prolink::TrackRef track,
                                                        std::vector<std::uint8_t> preview) = 0;
  // A StageLinQ track file downloaded for a deck; `state` is the StageLinQ
  // observer's deck model, read for the deck's title, path and track id. The
  // bytes are dropped when the deck no longer holds the title and path they
  // were requested for.
  virtual asio::awaitable<void> handle_audio_bytes(
      std::shared_ptr<rt::RwLocked<prolink::ObserverState>> state, TrackAudio audio) = 0;
  // A lease on the budget that the track files being fetched share, for a
  // download of another road (StageLinQ); empty when nothing is counted.
  virtual rt::ByteBudget::Lease download_lease() { return {}; }
};

using SharedWaveformManager = std::shared_ptr<WaveformManagerApi>;

// Creates the manager of one bridge run: the cache folder and the callbacks.
// The bridge runtime takes one of these, so tests can hand it a double.
// `blocking` is the runtime's pool for blocking work (analysis, cache reads).
using WaveformManagerFactory = std::function<SharedWaveformManager(
    std::string cache_dir, WaveformCallbacks callbacks, asio::any_io_executor blocking)>;

}  // namespace waveform
