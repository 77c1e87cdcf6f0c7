#pragma once
// waveform::WaveformManager: the one object of a bridge run through which
// track assets pass. It owns the cache folder, the waveform switch, what each
// deck has loaded, the player assets parked until a deck's title is known,
// the memories of what was handed to the QTN (duplicates are judged by
// content per track key) and the bookkeeping of track-load generation.
//
// Every map has its own plain mutex, held for one lookup, insert or copy and
// never across an await; no operation holds two at once and no callback runs
// under a lock. Only the generation, player and walk permits are held across
// awaits. All operations may be called from any thread of the bridge runtime
// or of its blocking pool.

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nfs/client.h"
#include "platform/atomic_file.h"
#include "rt/byte_budget.h"
#include "rt/limits.h"
#include "rt/rate_limit.h"
#include "rt/semaphore.h"
#include "waveform/generate.h"
#include "waveform/manager_api.h"
#include "waveform/waveform_data.h"

namespace pdb {
struct Database;
}

namespace waveform {

// What a memory of sent assets is about, for forget_sent().
enum class SentKind { Waveform, BeatGrid, Cues };

using Digest = std::array<std::uint8_t, 16>;
Digest digest_of(std::span<const std::uint8_t> bytes);

// A waveform's bytes with their digest, taken once where the bytes were made
// or read and kept with them, so that no send has to hash them again.
struct HashedWaveform {
  WaveformBytes bytes;
  Digest digest{};
};

// How the track-load road reaches players and runs the analysis.
struct ManagerOptions {
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  // The runtime's pool for blocking work; empty: such work runs on a new thread.
  asio::any_io_executor blocking;
  // Connects to a player's NFS services; empty: nfs::NfsClient::connect.
  std::function<asio::awaitable<std::expected<nfs::NfsClient, std::string>>(std::string host)> connect;
  GenerateOptions analysis;
  // Temporary files of interrupted cache writes older than this are removed
  // at creation.
  std::chrono::seconds stale_temp_age{60};
  // Called with the path before each file-system call on a cache file, on
  // the thread that makes it (a slow disk can be played with it).
  std::function<void(const std::string& path)> before_cache_call;
  // Computes a waveform's digest, on the thread that needs it; empty: MD5.
  std::function<Digest(std::span<const std::uint8_t> bytes)> waveform_digest;
  // The QTN's requests send a track's waveform again at most this often: the
  // requests inside the gap are answered by one send at its end. 0: no gap.
  std::chrono::milliseconds request_gap{1000};
  // The room that the track files being downloaded, waiting for the analysis
  // or analysed share, beside the oldest of them (which may always grow): the
  // files held stay within this plus one file, whatever the number of players.
  std::size_t download_budget = rt::kMaxAudioFileBytes;
};
class WaveformManager final : public WaveformManagerApi,
                              public std::enable_shared_from_this<WaveformManager> {
 public:
  // The memories of what was sent are emptied whole when they reach this size.
  static constexpr std::size_t kSentMemoryLimit = 512;
  // Parked player assets kept per deck.
  static constexpr std::size_t kParkedPerDeck = 8;

  // Creates the cache folder (errors ignored); the switch starts on.
  static std::shared_ptr<WaveformManager> create(std::string cache_dir, WaveformCallbacks callbacks,
                                                 ManagerOptions options = {});

  // A status line: to on_event, or logged as "[WFM] {}" without it.
  void event(std::string text) const;
  std::string cache_path(std::string_view title) const;
  // Looks at the disk and records what it finds: blocking, never on a
  // runtime worker (those ask cache_ready).
  bool has_cache(std::string_view title) const;
  asio::awaitable<bool> cache_ready(std::string title) override;
  void set_nfs_enabled(bool enabled) override;
  bool nfs_generation_enabled() const override;
  asio::awaitable<void> clear_cache() override;
  asio::awaitable<void> set_deck_title(std::uint8_t deck, prolink::TrackRef track,
                                       std::string title) override;

  // --- Emission and re-sends ---
  // Reads the title's cache file on the blocking pool and emits it under `key`.
  asio::awaitable<void> send_cached(std::string title, std::string key, bool replace);
  // Hands the waveform to on_waveform_ready unless its bytes equal the last
  // sent for the key. While a send of the key is in flight the waveform waits
  // and goes once that send ends (only the newest waiting one).
  void emit_waveform(std::string key, HashedWaveform waveform, bool replace);
  // The same, hashing the bytes on the calling thread: on a runtime worker
  // only for small waveforms (the others go through hashed()).
  void emit_waveform(std::string key, WaveformBytes bytes, bool replace);
  void emit_waveform(std::string key, std::vector<std::uint8_t> bytes, bool replace);
  // The bytes with their digest, taken on the blocking pool unless they are small.
  asio::awaitable<HashedWaveform> hashed(WaveformBytes bytes);
  bool was_broadcast(std::string_view track_key) const override;
  void forget_sent_waveforms() override;
  void forget_sent_beatgrids() override;
  asio::awaitable<bool> handle_request(std::uint8_t deck) override;
  void send_cues_for_title(std::string title, std::vector<prolink::CdjCue> cues, bool force) override;
  asio::awaitable<void> repush_cues() override;
  asio::awaitable<std::optional<std::string>> current_title_hash(std::uint8_t deck) override;
  // A hand-over that failed on the way to the QTN: forgets it, so the next
  // request or re-push sends it again. Only an entry that still holds
  // `digest` goes, so a newer successful hand-over is not undone.
  void forget_sent(SentKind kind, const std::string& key, const Digest& digest);

  // --- Player-supplied assets ---
  asio::awaitable<void> handle_cdj_waveform(std::uint8_t deck, prolink::TrackRef track,
                                            std::uint16_t bytes_per_column,
                                            std::vector<std::uint8_t> waveform) override;
  asio::awaitable<void> handle_cdj_wave_preview(std::uint8_t deck, prolink::TrackRef track,
                                                std::vector<std::uint8_t> preview) override;
  asio::awaitable<void> handle_cdj_beatgrid(std::uint8_t deck, prolink::TrackRef track,
                                            std::vector<std::uint8_t> beatgrid) override;
  asio::awaitable<void> handle_cdj_cues(std::uint8_t deck, prolink::TrackRef track,
                                        std::vector<prolink::CdjCue> cues) override;
  std::optional<std::vector<Rgb>> preview_for(std::uint8_t deck, prolink::TrackRef track) const;
  // Converts and hands over; with the switch off also caches it, the write on the blocking pool.
  asio::awaitable<void> cache_and_send_cdj_waveform(std::string title, std::uint16_t bytes_per_column,
                                                    std::vector<std::uint8_t> waveform,
                                                    std::optional<std::vector<Rgb>> preview);
  void transform_and_send_beatgrid(std::string_view title, std::span<const std::uint8_t> beatgrid);

  // --- Track file lookup on a mounted medium (`source` is the player's address and the export) ---
  asio::awaitable<std::shared_ptr<const pdb::Database>> get_pdb(nfs::NfsClient& client,
                                                                const nfs::Handle& root,
                                                                const std::string& source);
  asio::awaitable<std::expected<nfs::AudioFile, std::string>> pdb_lookup_once(nfs::NfsClient& client,
                                                                              const nfs::Handle& root,
                                                                              const std::string& source,
                                                                              std::uint32_t track_id);
  asio::awaitable<std::optional<nfs::AudioFile>> try_pdb_lookup(nfs::NfsClient& client,
                                                                const nfs::Handle& root,
                                                                const std::string& source,
                                                                std::uint32_t track_id);
  // The medium's audio files as far as they are known; a walk that has not
  // ended goes on (one walk at a time per player, without the generation permit).
  struct FileList {
    std::vector<nfs::AudioFile> files;
    bool complete = false;
    bool walked_now = false;
  };
  asio::awaitable<FileList> file_list(nfs::NfsClient& client, const nfs::Handle& root,
                                      const std::string& source, nfs::KeepGoing keep_going = {});
  // The title's file among them; `complete` when the whole medium was looked at.
  struct TitleSearch {
    std::optional<nfs::AudioFile> file;
    bool complete = false;
  };
  asio::awaitable<TitleSearch> find_by_title(nfs::NfsClient& client, const nfs::Handle& root,
                                             const std::string& source, std::string title,
                                             nfs::KeepGoing keep_going = {});
  asio::awaitable<std::vector<nfs::AudioFile>> get_audio_files(nfs::NfsClient& client,
                                                               const nfs::Handle& root,
                                                               const std::string& source);
  asio::awaitable<std::optional<nfs::AudioFile>> try_filesystem_match(nfs::NfsClient& client,
                                                                      const nfs::Handle& root,
                                                                      const std::string& source,
                                                                      std::string title);

  // --- Track-load bookkeeping (the gate lives in the per-deck update task) ---
  asio::awaitable<bool> in_no_retry_titles(std::string title) override;
  asio::awaitable<std::optional<rt::Instant>> backoff_entry(prolink::TrackRef track) override;
  asio::awaitable<bool> try_begin_in_flight(prolink::TrackRef track) override;
  // When a failed generation may be tried again.
  enum class Retry {
    AfterBackoff,    // 60 s later
    Recurring,       // much later, or once no deck holds the track
    OnMediumChange,  // once the medium's contents change, or no deck holds the track
    Stopped,         // not failed: the deck moved on, and nothing waits
  };
  struct GenerationError {
    GenerationError(std::string t, Retry r = Retry::AfterBackoff, std::string m = {})
        : text(std::move(t)), retry(r), medium(std::move(m)) {}
    std::string text;
    Retry retry;
    std::string medium;  // the source key, for OnMediumChange
  };
  // The waveform made, or none when the title's cache file was already
  // there; `cached` is false when its cache file could not be written.
  struct Generated {
    WaveformBytes bytes;
    bool cached = true;
    Digest digest{};  // of `bytes`
  };
  // One whole track-load generation: NFS fetch from the medium in the
  // track's slot, analysis, cache file. It ends at its next step once no
  // deck holds the track any more. The fetch holds only its player's permit,
  // the analysis the one generation permit: a player that is slow or silent
  // holds no other player's track. The file's bytes count against the
  // download budget from its first READ until the analysis has freed them.
  asio::awaitable<std::expected<Generated, GenerationError>> generate_waveform(std::string host_ip,
                                                                               std::string title,
                                                                               prolink::TrackRef track);
  // Whether any deck holds the track (the same id on another medium is another track).
  bool is_track_loaded(prolink::TrackRef track) const;
  // The bytes of the track files held from their download to the end of their analysis.
  const rt::ByteBudget& download_budget() const { return download_budget_; }
  rt::ByteBudget::Lease download_lease() override { return download_budget_.lease(); }
  // How often the last track of the track's medium slot has left the decks:
  // the medium in that slot may have been swapped each time.
  std::uint64_t slot_vacancies(prolink::TrackRef track) const;
  asio::awaitable<void> handle_track_load(std::string host_ip, std::string title,
                                          prolink::TrackRef track) override;
  asio::awaitable<void> handle_audio_bytes(std::shared_ptr<rt::RwLocked<prolink::ObserverState>> state,
                                           TrackAudio audio) override;

 private:
  WaveformManager(std::string cache_dir, WaveformCallbacks callbacks, ManagerOptions options);
  // Runs blocking work on the pool, or on a new thread without one.
  template <typename Work>
  asio::awaitable<std::invoke_result_t<Work&>> blocking(Work work);
  // Replaces the cache file at `path` atomically; an empty directory in its
  // place (no file of ours) goes first. Blocking.
  std::expected<void, std::string> write_cache_file(const std::string& path,
                                                    std::span<const std::uint8_t> bytes) const;
  // write_cache_file on the blocking pool, awaited; a failure of the pool
  // itself comes back as the error. `bytes` must outlive the await.
  asio::awaitable<std::expected<void, std::string>> write_cache_file_off_runtime(
      const std::string& path, std::span<const std::uint8_t> bytes);
  // What the run knows of the cache file of a track key: a lookup records
  // only what nothing recorded meanwhile, a write or a read replaces it.
  std::optional<bool> known_cache(const std::string& key) const;
  void note_cache(const std::string& key, bool present, bool replace) const;
  // Keeps a waveform that the disk did not take, for the QTN's requests.
  void keep_unwritten(const std::string& key, HashedWaveform waveform);
  HashedWaveform unwritten(const std::string& key) const;
  Digest digest(std::span<const std::uint8_t> bytes) const;
  // The digest of a cache file's bytes as read with `stamp`: taken again only
  // when the file is another than the last one read for the key. Blocking.
  Digest cache_file_digest(const std::string& key, const std::optional<platform::FileStamp>& stamp,
                           std::span<const std::uint8_t> bytes);
  // --- The QTN's requests ---
  // Whether a request for the key is answered now, at the end of the key's
  // gap (`at`, by a task this request starts), or by the answer already due then.
  enum class RequestTurn { Now, Later, Covered };
  RequestTurn claim_request_turn(const std::string& key, rt::Instant& at);
  // The answer at the end of a key's gap has begun: the next gap counts from now.
  void request_gap_ended(const std::string& key);
  // Sends the title's waveform for a request: from memory when the disk did
  // not take it, else by joining the key's send in flight, else from the cache file.
  asio::awaitable<void> answer_request(std::uint8_t deck, std::string title, std::string key);
  static asio::awaitable<void> answer_at_gap_end(std::weak_ptr<WaveformManager> manager, std::uint8_t deck,
                                                 std::string title, std::string key, rt::Instant at);
  // A request's status line, rate-limited per deck and kind.
  void request_line(std::uint8_t deck, std::string_view kind, const std::function<std::string()>& text);
  void before_cache_call(const std::string& path) const {
    if (options_.before_cache_call) options_.before_cache_call(path);
  }
  // A failed track's back-off: the instant the gate counts its 60 s from,
  // and what lifts it early.
  struct Backoff {
    rt::Instant counted_from{};
    bool until_track_changes = false;
    std::string medium;  // non-empty: lifted when that medium's contents change
  };
  void set_backoff(prolink::TrackRef track, Backoff backoff);
  // Lifts the back-offs that wait for the medium behind `source` to change.
  void lift_backoffs_of_medium(const std::string& source);
  // Lifts the back-offs that wait for their track to leave every deck.
  void lift_backoffs_of_unloaded();
  // Drops a source's file list, and with it where its walk stood.
  void drop_file_list(const std::string& source);
  // A medium's slot on a player: (source player, slot).
  using SlotKey = std::pair<std::uint8_t, std::uint8_t>;
  // Lifts every back-off of the tracks of one medium slot.
  void lift_backoffs_of_slot(SlotKey slot);
  // Forgets everything a source's medium taught: its database, export
  // stamp, file list and walk.
  void forget_medium(const std::string& source);
  // After a mount: a root handle other than the last one seen there, or a
  // slot whose tracks all left the decks since, may be another medium. The
  // first forgets what the source taught; the second its file list and walk,
  // which no export stamp checks (a database is checked by its stamp).
  void note_mount(const std::string& source, prolink::TrackRef track, const nfs::Handle& root);
  // A send of one key to the QTN: the bytes in flight, and the one waiting for it to end.
  struct WaveformSend {
    WaveformBytes bytes;
    Digest digest{};
    struct Next {
      WaveformBytes bytes;
      Digest digest{};
      bool replace = false;
    };
    std::optional<Next> next;
  };
  // Hands one send to on_waveform_ready with the closure that ends it.
  void start_send(std::string key, WaveformBytes bytes, const Digest& digest, bool replace);
  // The end of a key's send: forgets a failed one, then starts the waiting one.
  void send_ended(const std::string& key, const Digest& digest, bool delivered);

  using DeckTrack = std::pair<std::uint8_t, prolink::TrackRef>;
  struct DeckTitle {
    prolink::TrackRef track;
    std::string title;
  };
  struct CdjWaveform {
    prolink::TrackRef track;
    std::uint16_t bytes_per_column = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct CdjPreview {
    prolink::TrackRef track;
    std::vector<Rgb> colours;
  };
  template <typename T>
  struct Guarded {
    mutable std::mutex mu;
    T value;
  };

  DeckTitle deck_title(std::uint8_t deck) const;
  // The deck's player waveform is converted and handed over by one task at a
  // time, each reading the preview once it holds the permit: a conversion
  // without colours can then never reach the QTN or the cache after one with
  // them.
  asio::awaitable<rt::Semaphore::Permit> conversion_permit(std::uint8_t deck);
  void mark_pdb_searched(const std::string& source);
  bool pdb_was_searched(const std::string& source) const;
  // export.pdb as a source's database and file list were read with: its
  // handle and attributes, or no handle when the medium had none.
  struct MediumStamp {
    std::optional<nfs::Handle> handle;
    nfs::FileAttr attr;
  };
  // Before a cached database or file list is used: one GETATTR of the
  // export.pdb it was read with. A file that is gone or changed means another
  // medium (or a rewritten export): the source's database and file list are
  // dropped, so that they are read afresh.
  asio::awaitable<void> drop_if_medium_changed(nfs::NfsClient& client, const std::string& source);
  // Whether the listed file is still the one at its path: the same handle
  // and size from a fresh lookup.
  asio::awaitable<bool> still_listed_file(nfs::NfsClient& client, const nfs::Handle& root,
                                          const nfs::AudioFile& file);
  // Records what a probe of the database found; a change drops the file list,
  // which was walked on the medium the old stamp describes.
  void record_medium(const std::string& source, MediumStamp stamp);
  // Records `digest` for `key` unless it is already there; false for a duplicate.
  bool record_sent(Guarded<std::unordered_map<std::string, Digest>>& memory, const std::string& key,
                   const Digest& digest);
  // The closure a send task calls when its hand-over failed.
  std::function<void()> undo_for(SentKind kind, const std::string& key, const Digest& digest);

  Guarded<std::unordered_set<prolink::TrackRef>> in_flight_;
  Guarded<std::unordered_map<prolink::TrackRef, Backoff>> backoff_;
  Guarded<std::unordered_set<std::string>> no_retry_titles_;
  // Keys handed over, with the digest of their last hand-over.
  Guarded<std::unordered_map<std::string, Digest>> broadcast_keys_;
  rt::Semaphore generation_permit_{1};
  // Every track file from its first READ until its analysis has freed it.
  rt::ByteBudget download_budget_;
  // A permit per player, held while one task fetches from it; the entry lives
  // as long as a task holds or waits for it.
  struct HostPermit {
    std::shared_ptr<rt::Semaphore> semaphore;
    rt::Semaphore::Permit permit;  // given back before the semaphore's entry may go
    void release() {
      permit.release();
      semaphore.reset();
    }
  };
  using HostPermits = Guarded<std::unordered_map<std::string, std::weak_ptr<rt::Semaphore>>>;
  asio::awaitable<HostPermit> host_permit(HostPermits& permits, std::string host);
  HostPermits fetch_permits_;
  Guarded<std::unordered_map<std::string, std::shared_ptr<const pdb::Database>>> pdb_cache_;
  Guarded<std::unordered_set<std::string>> pdb_searched_;
  // A source's files as far as its walk went, and where the walk stands
  // (none once it ended).
  struct MediumFiles {
    std::vector<nfs::AudioFile> files;
    std::shared_ptr<nfs::WalkCursor> cursor;
  };
  Guarded<std::unordered_map<std::string, MediumFiles>> audio_file_cache_;
  // Counts the drops of file lists, so that a walk that ran meanwhile does
  // not put back the list of a medium that has gone.
  std::atomic<std::uint64_t> file_list_drops_{0};
  // One walk at a time per player, so its server is not walked twice at once
  // and a player whose walk is slow holds no other player's.
  HostPermits walk_permits_;
  Guarded<std::unordered_map<std::string, MediumStamp>> media_stamps_;
  // Per source: the root handle of its last mount, and the vacancies of its
  // slot then.
  struct MediumSeen {
    nfs::Handle root{};
    std::uint64_t vacancies = 0;
  };
  Guarded<std::unordered_map<std::string, MediumSeen>> media_seen_;
  Guarded<std::map<std::uint8_t, DeckTitle>> deck_titles_;
  Guarded<std::map<SlotKey, std::uint64_t>> slot_vacancies_;
  Guarded<std::map<DeckTrack, std::pair<std::uint16_t, std::vector<std::uint8_t>>>> pending_waveforms_;
  Guarded<std::map<DeckTrack, std::vector<std::uint8_t>>> pending_beatgrids_;
  Guarded<std::map<std::uint8_t, CdjWaveform>> cdj_waveforms_;
  Guarded<std::map<std::uint8_t, CdjPreview>> cdj_previews_;
  Guarded<std::map<std::uint8_t, std::shared_ptr<rt::Semaphore>>> conversion_permits_;
  const std::string cache_dir_;
  std::atomic<bool> nfs_generation_{true};
  WaveformCallbacks callbacks_;
  Guarded<std::map<DeckTrack, std::vector<prolink::CdjCue>>> pending_cues_;
  // Last cue list sent per key, and the digest of its hand-over.
  Guarded<std::unordered_map<std::string, std::pair<std::vector<prolink::CdjCue>, Digest>>> sent_cues_;
  Guarded<std::unordered_map<std::string, Digest>> sent_beatgrids_;
  Guarded<std::unordered_map<std::string, Digest>> sent_waveforms_;
  ManagerOptions options_;
  Guarded<std::unordered_map<std::string, WaveformSend>> waveform_sends_;
  // Per track key: whether a cache file of ours stands there.
  mutable Guarded<std::unordered_map<std::string, bool>> cache_known_;
  // Waveforms whose cache file could not be written, per track key: the
  // QTN's requests are answered from here. Gone once the file is written.
  mutable Guarded<std::unordered_map<std::string, HashedWaveform>> unwritten_;
  // Per track key: the last cache file read for it and its digest.
  mutable Guarded<std::unordered_map<std::string, std::pair<platform::FileStamp, Digest>>> file_digests_;
  // Per track key: when a request's send last began, and whether one is due at the gap's end.
  struct RequestGap {
    rt::Instant last{};
    bool due = false;
    rt::Instant at{};
  };
  Guarded<std::unordered_map<std::string, RequestGap>> request_gaps_;
  rt::LogRateLimiter request_lines_;
};

// A copy of the file whose name best matches the title, if any.
std::optional<nfs::AudioFile> match_by_title(const std::vector<nfs::AudioFile>& files,
                                             std::string_view title);

// The factory the bridge runtime creates each run's manager with.
WaveformManagerFactory manager_factory();

// How long a failed track-load generation waits before the next attempt.
inline constexpr std::chrono::seconds kGenerationBackoff{60};
// How long one whose failure would only recur waits, unless its track leaves the decks first.
inline constexpr std::chrono::seconds kRecurringBackoff{30 * 60};
// Tracks whose cache file state is remembered; the memory is emptied whole beyond it.
inline constexpr std::size_t kCacheMemoryLimit = 4096;
// Lines of the QTN's requests admitted per deck and kind in each period of the rate limit.
inline constexpr std::size_t kRequestLineBurst = 3;
// Below this size a waveform is hashed where it is, not on the blocking pool.
inline constexpr std::size_t kInlineDigestBytes = 256 * 1024;
// Waveforms kept in memory because their cache file could not be written;
// emptied whole beyond it (one is at most kMaxWaveformBytes).
inline constexpr std::size_t kUnwrittenLimit = 16;

}  // namespace waveform
