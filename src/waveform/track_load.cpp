// The bridge's own waveform of a loaded track: the Pro DJ Link road (mount
// the player's medium over NFS, find and download the file, analyse it, cache
// it, send it with replace) and the StageLinQ hand-over of a downloaded file.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/own_file.h"
#include "prolink/deck_model.h"
#include "qtn/messages.h"
#include "rt/escape.h"
#include "rt/limits.h"
#include "rt/log.h"
#include "rt/rwlock.h"
#include "waveform/blocking_work.h"
#include "waveform/manager.h"
#include "waveform/title_match.h"

namespace waveform {
namespace {

spdlog::logger& wlog() { return rt::module_log("waveform"); }

constexpr std::string_view kDecoderCrashed = "audio decoder crashed";

std::vector<std::string_view> exports_for_slot(std::uint8_t slot) {
  switch (slot) {
    case 1:  // CD
    case 4:  // rekordbox collection
      return {};
    case 2:
      return {"/B/"};
    case 3:
      return {"/C/"};
    default:
      return {"/C/", "/B/"};
  }
}

bool accepted_format(std::string_view ext) {
  for (const std::string_view f : {"mp3", "wav", "flac", "m4a", "aiff", "aif"})
    if (ext == f) return true;
  return false;
}

// Lower-cased text after the last '.', or the whole path without one.
std::string format_of(std::string_view path) {
  const auto dot = path.rfind('.');
  return lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string since(std::chrono::steady_clock::time_point start) {
  return format_duration(std::chrono::steady_clock::now() - start);
}

// The file is one the analysis cannot read: fetching it again gives the same.
bool undecodable(std::string_view analysis_error) { return !analysis_error.starts_with(kDecoderCrashed); }

struct Analysed {
  WaveformBytes binary;
  std::uint32_t column_count = 0;
};

// The analysis and the waveform's binary form, for the blocking pool: the
// analysis's tens of megabytes are written out and freed there, not on a
// runtime worker.
std::expected<Analysed, std::string> analyse_to_binary(std::span<const std::uint8_t> bytes,
                                                       const std::string& name, const GenerateOptions& opts) {
  auto data = generate_from_bytes(bytes, name, opts);
  if (!data) return std::unexpected(std::move(data.error()));
  return Analysed{std::make_shared<const std::vector<std::uint8_t>>(write_binary(*data)), data->column_count};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> WaveformManager::write_cache_file_off_runtime(
    const std::string& path, std::span<const std::uint8_t> bytes) {
  // The write is flushed to the disk: blocking work, never on a runtime worker.
  try {
    co_return co_await blocking([this, &path, bytes] { return write_cache_file(path, bytes); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> WaveformManager::write_cache_file(
    const std::string& path, std::span<const std::uint8_t> bytes) const {
  before_cache_call(path);
  auto written = platform::write_file_atomic(path, bytes);
  // An empty directory in the cache file's place is no file of ours: it goes,
  // so that it does not keep the title from its cache for the whole run. (A
  // link, a FIFO or a dangling link is replaced by the rename itself.)
  if (!written && !platform::is_own_file(path) && std::filesystem::is_directory(path) &&
      ::rmdir(path.c_str()) == 0)
    written = platform::write_file_atomic(path, bytes);
  // What stands at the path now decides: ours after a success, nothing usable after a failure.
  const std::string key = std::filesystem::path(path).stem().string();
  note_cache(key, written.has_value(), true);
  {
    // Whatever stands at the path now is another file than the one last read.
    std::lock_guard lock(file_digests_.mu);
    file_digests_.value.erase(key);
  }
  if (written) {
    std::lock_guard lock(unwritten_.mu);
    unwritten_.value.erase(key);
  }
  return written;
}

bool WaveformManager::is_track_loaded(prolink::TrackRef track) const {
  std::lock_guard lock(deck_titles_.mu);
  for (const auto& [deck, entry] : deck_titles_.value)
    if (entry.track == track) return true;
  return false;
}

asio::awaitable<std::expected<WaveformManager::Generated, WaveformManager::GenerationError>>
WaveformManager::generate_waveform(std::string host_ip, std::string title, prolink::TrackRef track) {
  using Result = std::expected<Generated, GenerationError>;
  const std::uint32_t track_id = track.id;
  // The deck that asked may move on while this runs: then every further step
  // is wasted on the player and in the slot another deck waits for. A slot
  // whose tracks all left the decks meanwhile may hold another medium, whose
  // track of the same id is not this one.
  const std::uint64_t vacancies = slot_vacancies(track);
  const auto still_loaded = [this, track, vacancies] {
    return track.empty() || (is_track_loaded(track) && slot_vacancies(track) == vacancies);
  };
  const auto stale = [track_id] {
    return std::unexpected(GenerationError(
        fmt::format("track {} no longer loaded — skipping stale generation", track_id), Retry::Stopped));
  };
  // One fetch at a time from a player, so its server is not read twice at
  // once; a player that does not answer, or drips, holds only its own tracks.
  auto fetching = co_await host_permit(fetch_permits_, host_ip);
  if (co_await cache_ready(title)) co_return Result{};
  if (!still_loaded()) co_return stale();

  event(fmt::format("Connecting to CDJ at {} for track {}...", host_ip, track_id));
  // Two statements, not a conditional expression: g++ 12 miscompiles co_await inside ?:.
  std::expected<nfs::NfsClient, std::string> client = std::unexpected(std::string());
  if (options_.connect)
    client = co_await options_.connect(host_ip);
  else
    client = co_await nfs::NfsClient::connect(host_ip);
  if (!client) co_return std::unexpected(GenerationError(client.error()));

  const auto exports = exports_for_slot(track.slot);
  std::optional<nfs::Handle> root;
  std::string_view mounted;
  for (const auto e : exports) {
    auto h = co_await client->mount(e);
    if (h) {
      root = *h;
      mounted = e;
      break;
    }
  }
  if (!root)
    co_return std::unexpected(GenerationError(
        fmt::format("could not mount {} on {} (media removed?)", fmt::join(exports, " or "), host_ip)));
  event(fmt::format("Mounted {} on {}", mounted, host_ip));
  const std::string source = fmt::format("{}{}", host_ip, mounted);
  note_mount(source, track, *root);

  auto file = co_await try_pdb_lookup(*client, *root, source, track_id);
  const bool from_file_list = !file;
  if (!file) {
    if (title.empty())
      co_return std::unexpected(
          GenerationError(fmt::format("could not locate audio file (track {})", track_id)));
    // A walk of a large medium takes a minute: it runs without the player's
    // permit, so that the other decks' tracks are fetched meanwhile.
    fetching.release();
    auto search = co_await find_by_title(*client, *root, source, title, still_loaded);
    if (!still_loaded()) co_return stale();
    if (!search.file)
      co_return std::unexpected(GenerationError(
          fmt::format("could not locate audio file (track {}, title {})", track_id, rt::debug_quoted(title)),
          search.complete ? Retry::OnMediumChange : Retry::AfterBackoff, source));
    file = std::move(search.file);
    fetching = co_await host_permit(fetch_permits_, host_ip);
    if (co_await cache_ready(title)) co_return Result{};
    if (!still_loaded()) co_return stale();
  }
  const std::string format = format_of(file->path);
  if (!accepted_format(format))
    co_return std::unexpected(
        GenerationError(fmt::format("unsupported format {} for track {} ({})", rt::debug_quoted(format),
                                    track_id, rt::escape_text(file->path)),
                        Retry::Recurring));

  event(fmt::format("Processing {} ({} bytes)...", rt::escape_text(file->path), file->size));
  auto started = std::chrono::steady_clock::now();
  // The file's bytes count against the budget from the first READ until the
  // analysis has freed them: however many players load at once, the files in
  // memory stay within about two. Declared before the bytes, so given back after them.
  auto lease = download_budget_.lease();
  auto bytes =
      co_await client->download_file(file->handle, file->size, rt::kMaxAudioFileBytes, still_loaded, &lease);
  if (!bytes) {
    if (bytes.error() == nfs::kDownloadStopped) co_return stale();
    // The file list keeps the handles of its walk; after the medium was taken
    // out and put back they are stale for good. The next attempt walks again.
    if (from_file_list) drop_file_list(source);
    co_return std::unexpected(GenerationError(bytes.error()));
  }
  event(fmt::format("Downloaded {} bytes in {}", bytes->size(), since(started)));
  if (!still_loaded()) co_return stale();
  // The analyses run one at a time; no network wait is made under this permit.
  const auto permit = co_await generation_permit_.acquire();
  // Another player's copy of the title may have been cached meanwhile.
  if (co_await cache_ready(title)) co_return Result{};
  if (!still_loaded()) co_return stale();

  event(fmt::format("Starting waveform generation for {}...", rt::debug_quoted(file->path)));
  started = std::chrono::steady_clock::now();
  std::expected<Analysed, std::string> analysed;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  // The file goes with the work, and is freed where it runs.
  auto analyse = [bytes = std::move(*bytes), lease = std::move(lease), name = file->path,
                  opts = options_.analysis]() mutable {
    auto analysed = analyse_to_binary(bytes, name, opts);
    bytes = rt::GrowBuffer{};
    lease.release();
    return analysed;
  };
  try {
    analysed = co_await blocking(std::move(analyse));
  } catch (const std::exception& e) {
    co_return std::unexpected(GenerationError(fmt::format("spawn_blocking: {}", e.what())));
  }
  if (!analysed)
    co_return std::unexpected(
        GenerationError(fmt::format("analyze: {}", analysed.error()),
                        undecodable(analysed.error()) ? Retry::Recurring : Retry::AfterBackoff));
  event(fmt::format("Analyzed track {} in {}", track_id, since(started)));

  // The waveform reaches the QTN whether or not the disk takes it.
  auto waveform = co_await hashed(std::move(analysed->binary));
  const std::string path = cache_path(title);
  const auto written = co_await write_cache_file_off_runtime(path, *waveform.bytes);
  if (!written) {
    event(fmt::format("Failed to cache waveform: {}", written.error()));
    keep_unwritten(qtn::track_key(title), waveform);
    co_return Generated{std::move(waveform.bytes), false, waveform.digest};
  }
  event(fmt::format("Cached waveform: {} ({} pixels)", path, analysed->column_count));
  co_return Generated{std::move(waveform.bytes), true, waveform.digest};
}

asio::awaitable<WaveformManager::HostPermit> WaveformManager::host_permit(HostPermits& permits,
                                                                          std::string host) {
  std::shared_ptr<rt::Semaphore> semaphore;
  {
    std::lock_guard lock(permits.mu);
    const auto it = permits.value.find(host);
    if (it != permits.value.end()) semaphore = it->second.lock();
    if (!semaphore) {
      // The players that no task holds or waits for any more are forgotten.
      std::erase_if(permits.value, [](const auto& e) { return e.second.expired(); });
      semaphore = std::make_shared<rt::Semaphore>(1);
      permits.value[host] = semaphore;
    }
  }
  auto permit = co_await semaphore->acquire();
  co_return HostPermit{std::move(semaphore), std::move(permit)};
}

asio::awaitable<void> WaveformManager::handle_track_load(std::string host_ip, std::string title,
                                                         prolink::TrackRef track) {
  auto self = shared_from_this();
  const std::uint32_t track_id = track.id;
  // The in-flight mark goes on every way out, an exception's too: a mark
  // left behind would keep the track from its waveform for the whole run.
  struct InFlightMark {
    WaveformManager& m;
    prolink::TrackRef track;
    bool held = true;
    void release() {
      if (!std::exchange(held, false)) return;
      std::lock_guard lock(m.in_flight_.mu);
      m.in_flight_.value.erase(track);
    }
    ~InFlightMark() { release(); }
  } mark{*this, track};
  const std::uint64_t vacancies = slot_vacancies(track);
  std::expected<Generated, GenerationError> result = std::unexpected(GenerationError(std::string()));
  try {
    result = co_await generate_waveform(host_ip, title, track);
  } catch (const std::exception& e) {
    result = std::unexpected(GenerationError(e.what()));
  }
  // A failure in a slot whose tracks all left the decks meanwhile was the
  // old medium's: it holds back no track of the next one.
  if (!result && slot_vacancies(track) != vacancies) result.error().retry = Retry::Stopped;
  const auto now = options_.clock->now();
  // A failure that would only recur waits much longer, or until the deck
  // holds another track; the gate counts its 60 s from a later instant.
  const Backoff recurring{now + (kRecurringBackoff - kGenerationBackoff), true, {}};
  const bool crashed = !result && result.error().text.find(kDecoderCrashed) != std::string::npos;
  // The failure's entry goes in before the in-flight entry leaves, so that no
  // gate can start the same generation in between.
  if (crashed) {
    {
      std::lock_guard lock(no_retry_titles_.mu);
      no_retry_titles_.value.insert(title);
    }
    VB_WARN(wlog(), "[WF] Waveform failed for track {}: {} (not retrying this file)", track_id,
            rt::escape_text(result.error().text));
  } else if (!result) {
    switch (result.error().retry) {
      case Retry::AfterBackoff:
        set_backoff(track, Backoff{now, false, {}});
        break;
      case Retry::Recurring:
        set_backoff(track, recurring);
        break;
      case Retry::OnMediumChange:
        set_backoff(track, Backoff{rt::Instant::max(), true, result.error().medium});
        break;
      case Retry::Stopped:
        break;
    }
  } else if (!result->cached) {
    set_backoff(track, recurring);
  } else {
    std::lock_guard lock(backoff_.mu);
    backoff_.value.erase(track);
  }
  mark.release();
  if (!result) {
    if (crashed) co_return;
    const auto& error = result.error();
    if (error.retry == Retry::Stopped)
      event(fmt::format("Waveform failed for track {}: {}", track_id, error.text));
    else if (error.retry == Retry::OnMediumChange)
      event(fmt::format("Waveform failed for track {}: {} (not trying again until the medium changes)",
                        track_id, error.text));
    else
      event(fmt::format("Waveform failed for track {}: {} (backing off {}s)", track_id, error.text,
                        (error.retry == Retry::Recurring ? kRecurringBackoff : kGenerationBackoff).count()));
    co_return;
  }
  event(fmt::format("Waveform generated for track {}", track_id));
  std::string key = qtn::track_key(title);
  if (!result->bytes) {
    co_await send_cached(std::move(title), std::move(key), true);
    co_return;
  }
  event(fmt::format("Sending waveform for {} ({} bytes, hash {}, replace={})", rt::debug_quoted(title),
                    result->bytes->size(), key, true));
  emit_waveform(std::move(key), HashedWaveform{result->bytes, result->digest}, true);
}

asio::awaitable<void> WaveformManager::handle_audio_bytes(
    std::shared_ptr<rt::RwLocked<prolink::ObserverState>> state, TrackAudio audio) {
  const std::uint8_t deck = audio.deck;
  std::string file_name = "track.mp3";
  std::string model_title;
  std::string model_path;
  prolink::TrackRef model_track;
  bool in_model = false;
  if (state) {
    auto s = state->read();
    const auto it = s->decks.find(deck);
    if (it != s->decks.end()) {
      in_model = true;
      model_title = it->second.title;
      model_path = it->second.play_status;
      model_track = it->second.track();
      const auto slash = model_path.rfind('/');
      file_name = slash == std::string::npos ? model_path : model_path.substr(slash + 1);
    }
  }
  if (!model_title.empty()) co_await set_deck_title(deck, model_track, model_title);
  const std::string title = deck_title(deck).title;
  if (title.empty()) {
    event(fmt::format("Audio bytes received for deck {} but no title set", deck));
    co_return;
  }
  // A download that finishes after the deck loaded another track would be
  // cached for good under the new title: such bytes are dropped.
  if ((!audio.title.empty() && audio.title != title) || (in_model && audio.path != model_path)) {
    event(fmt::format("Audio bytes for deck {} dropped: fetched for {} but the deck now holds {}", deck,
                      rt::debug_quoted(audio.title), rt::debug_quoted(title)));
    co_return;
  }
  const std::string key = qtn::track_key(title);
  if (co_await cache_ready(title)) {
    event(fmt::format("Waveform already cached for {}, sending", rt::debug_quoted(title)));
    co_await send_cached(title, key, false);
    co_return;
  }
  event(fmt::format("Generating waveform from audio for {} ({} bytes, {})", rt::debug_quoted(title),
                    audio.bytes.size(), rt::escape_text(file_name)));
  event(fmt::format("Starting waveform generation for {}...", rt::debug_quoted(title)));
  std::expected<Analysed, std::string> analysed;
  // The file and its place on the budget go with the work, and are freed where it runs.
  auto analyse = [bytes = std::move(audio.bytes), lease = std::move(audio.lease), name = std::move(file_name),
                  opts = options_.analysis]() mutable {
    auto analysed = analyse_to_binary(bytes, name, opts);
    bytes = rt::GrowBuffer{};
    lease.release();
    return analysed;
  };
  try {
    // A thread of its own, awaited: a runtime worker never waits for an analysis.
    analysed = co_await rt::run_on_new_thread(std::move(analyse));
  } catch (const std::system_error& e) {
    VB_ERROR(wlog(), "[WF] Could not start the waveform thread for {}: {}", rt::debug_quoted(title),
             e.what());
    co_return;
  } catch (const std::exception&) {
    event(fmt::format("Waveform thread panicked for {}", rt::debug_quoted(title)));
    co_return;
  }
  if (!analysed) {
    event(fmt::format("Waveform generation failed for {}: {}", rt::debug_quoted(title), analysed.error()));
    co_return;
  }
  event(fmt::format("Waveform generated: {} pixels, writing cache...", analysed->column_count));
  const std::string path = cache_path(title);
  auto bytes = std::move(analysed->binary);
  const auto written = co_await write_cache_file_off_runtime(path, *bytes);
  if (!written) {
    // The QTN gets the waveform all the same; only the cache is missing.
    event(fmt::format("Failed to cache waveform: {}", written.error()));
    auto waveform = co_await hashed(std::move(bytes));
    keep_unwritten(key, waveform);
    emit_waveform(key, std::move(waveform), false);
    co_return;
  }
  event(fmt::format("Cached StageLinQ waveform: {} ({} pixels)", path, analysed->column_count));
  // The send reads the cache file: these bytes go, and not on a runtime worker.
  rt::release_elsewhere(std::move(bytes));
  co_await send_cached(title, key, false);
}

}  // namespace waveform
