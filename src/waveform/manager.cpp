// Waveform manager core: creation, status lines, cache naming, the switch,
// the media caches and set_deck_title with the flush of parked assets.

#include "waveform/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/own_file.h"
#include "qtn/messages.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "waveform/blocking_work.h"

namespace waveform {
namespace {
// Builds the manager, answers whether a title's cache file exists, and reacts when a deck's title
// becomes known. Cache questions go through a per-key memory that disk looks fill in, so a known
// key costs no file-system call. set_deck_title ties the rest together: it records the deck's
// track, lifts back-offs that the change makes obsolete, then takes the waveform, beat grid and
// cues parked under that deck and track and sends them on with the title. Shared maps are reached
// from several threads, so each step locks one map, copies or takes what it needs, and unlocks
// before calling or awaiting anything else.
spdlog::logger& wlog() { return rt::module_log("waveform"); }

// A cache file's name: the track key (32 lowercase hexadecimal digits) and ".rwf".
bool cache_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".rwf";
  // The name must be exactly 36 characters, 32 digits plus the 4 of the suffix. Testing the length
  // first means the loop below sees 32 characters and no fewer.
  if (name.size() != 32 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (const char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

std::shared_ptr<WaveformManager> WaveformManager::create(std::string cache_dir, WaveformCallbacks callbacks,
                                                         ManagerOptions options) {
  // The constructor is private, so std::make_shared could not reach it. Handing the raw pointer to
  // a shared_ptr also sets up shared_from_this.
  return std::shared_ptr<WaveformManager>(
      new WaveformManager(std::move(cache_dir), std::move(callbacks), std::move(options)));
}

// Members are initialised in the order the class declares them, not in the order written here.
// request_lines_ reads options_ rather than the moved-from parameter, so it must stay declared
// after options_.
WaveformManager::WaveformManager(std::string cache_dir, WaveformCallbacks callbacks, ManagerOptions options)
    : download_budget_(options.download_budget),
      cache_dir_(std::move(cache_dir)),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      request_lines_(options_.clock ? options_.clock : rt::steady_clock(), rt::LogRateLimiter::kDefaultPeriod,
                     rt::LogRateLimiter::kDefaultMaxKeys, kRequestLineBurst) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  // The folder is made, and the temporary files that a kill left behind
  // (those old enough that no running write can own them) go, on the
  // blocking pool when there is one: a slow disk must not hold the caller.
  auto sweep = [dir = cache_dir_, age = options_.stale_temp_age] {
    // The lambda owns copies of the folder and the age and does not capture this, so it may still
    // run on the pool after the manager has gone.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows up at the first cache write
    platform::sweep_atomic_temps(dir, age, cache_file_name);
  };
  if (options_.blocking)
    asio::post(options_.blocking, std::move(sweep));
  else
    sweep();
}

WaveformManagerFactory manager_factory() {
  return [](std::string cache_dir, WaveformCallbacks callbacks,
            asio::any_io_executor blocking) -> SharedWaveformManager {
    ManagerOptions options;
    options.blocking = std::move(blocking);
    return WaveformManager::create(std::move(cache_dir), std::move(callbacks), std::move(options));
  };
}

void WaveformManager::event(std::string text) const {
  if (callbacks_.on_event)
    callbacks_.on_event(std::move(text));
  else
    VB_INFO(wlog(), "[WFM] {}", text);
}

std::string WaveformManager::cache_path(std::string_view title) const {
  return (std::filesystem::path(cache_dir_) / fmt::format("{}.rwf", qtn::track_key(title))).string();
}

bool WaveformManager::has_cache(std::string_view title) const {
  // Only a regular file of our own counts: a dangling link, a directory or a
  // FIFO at the path must not stand in for the waveform for the whole run.
  const std::string path = cache_path(title);
  before_cache_call(path);
  const bool present = platform::is_own_file(path);
  // This look has just seen the disk, so it overwrites whatever was remembered for the key.
  note_cache(qtn::track_key(title), present, true);
  return present;
}

asio::awaitable<bool> WaveformManager::cache_ready(std::string title) {
  std::string key = qtn::track_key(title);
  // A remembered "absent" is returned as readily as a "present", so a file that appears later is
  // noticed only once something records it with note_cache.
  if (const auto known = known_cache(key)) co_return *known;
  auto look = [this, path = cache_path(title)] {
    before_cache_call(path);
    return platform::is_own_file(path);
  };
  bool present = false;
  try {
    present = co_await blocking(std::move(look));
  } catch (const std::exception&) {
    co_return false;  // the pool failed: unknown still, asked again next time
  }
  // Does not replace: a write that finished while this look was on the pool has recorded newer
  // knowledge, which must win.
  note_cache(key, present, false);
  co_return present;
}

std::optional<bool> WaveformManager::known_cache(const std::string& key) const {
  std::lock_guard lock(cache_known_.mu);
  const auto it = cache_known_.value.find(key);
  return it == cache_known_.value.end() ? std::nullopt : std::optional<bool>(it->second);
}

void WaveformManager::keep_unwritten(const std::string& key, HashedWaveform waveform) {
  std::lock_guard lock(unwritten_.mu);
  // Only a new key can trigger the emptying. With 16 waveforms held, a 17th key leaves just
  // itself, while a newer waveform for a held key replaces that one and keeps the other 15.
  if (!unwritten_.value.contains(key) && unwritten_.value.size() >= kUnwrittenLimit) unwritten_.value.clear();
  unwritten_.value[key] = std::move(waveform);
}

HashedWaveform WaveformManager::unwritten(const std::string& key) const {
  std::lock_guard lock(unwritten_.mu);
  const auto it = unwritten_.value.find(key);
  return it == unwritten_.value.end() ? HashedWaveform{} : it->second;
}

void WaveformManager::note_cache(const std::string& key, bool present, bool replace) const {
  std::lock_guard lock(cache_known_.mu);
  auto& memory = cache_known_.value;
  const auto it = memory.find(key);
  if (it != memory.end()) {
    if (replace) it->second = present;
    return;
  }
  if (memory.size() >= kCacheMemoryLimit) memory.clear();
  memory.emplace(key, present);
}

void WaveformManager::set_nfs_enabled(bool enabled) {
  nfs_generation_.store(enabled);
  event(fmt::format("NFS waveform generation {}", enabled ? "enabled" : "disabled"));
}

bool WaveformManager::nfs_generation_enabled() const { return nfs_generation_.load(); }

WaveformManager::DeckTitle WaveformManager::deck_title(std::uint8_t deck) const {
  std::lock_guard lock(deck_titles_.mu);
  const auto it = deck_titles_.value.find(deck);
  return it == deck_titles_.value.end() ? DeckTitle{} : it->second;
}

asio::awaitable<void> WaveformManager::set_deck_title(std::uint8_t deck, prolink::TrackRef track,
                                                      std::string title) {
  bool track_changed = false;
  // The slot whose last loaded track this was: its medium may be pulled now.
  std::optional<SlotKey> vacated;
  {
    std::lock_guard lock(deck_titles_.mu);
    // A deck seen for the first time gets an empty entry here, so its previous track is empty and
    // vacates no slot.
    auto& entry = deck_titles_.value[deck];
    track_changed = entry.track != track;
    const prolink::TrackRef previous = entry.track;
    // Must come before the scan below, which then counts the deck's new track. If deck 1 goes from
    // one track of slot (2, 3) to another of the same slot, the scan finds (2, 3) still in use and
    // nothing is vacated.
    entry = DeckTitle{track, title};
    const SlotKey slot{previous.source_player, previous.slot};
    if (track_changed && !previous.empty() &&
        std::none_of(deck_titles_.value.begin(), deck_titles_.value.end(), [&](const auto& other) {
          const auto& t = other.second.track;
          return !t.empty() && SlotKey{t.source_player, t.slot} == slot;
        }))
      vacated = slot;
  }
  if (vacated) {
    {
      std::lock_guard lock(slot_vacancies_.mu);
      ++slot_vacancies_.value[*vacated];
    }
    // A track that comes back from the slot may be another medium's.
    lift_backoffs_of_slot(*vacated);
  }
  // Runs after the deck_titles_ lock above has ended, because the call takes that same
  // non-recursive mutex.
  if (track_changed) lift_backoffs_of_unloaded();
  // An unloaded deck or a missing title stops only here, so the slot and back-off bookkeeping
  // above has still been done. Parked assets stay parked.
  if (track.empty() || title.empty()) co_return;
  const DeckTrack key{deck, track};

  std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> waveform;
  {
    std::lock_guard lock(pending_waveforms_.mu);
    // extract finds and removes in one step under the lock, so of two concurrent calls for the
    // same deck and track only one gets the waveform. A missing key gives an empty node.
    if (auto node = pending_waveforms_.value.extract(key)) waveform = std::move(node.mapped());
  }
  if (waveform) {
    // The permit is held to the end of this block, across the send, and preview_for is called only
    // after it was obtained.
    const auto permit = co_await conversion_permit(deck);
    event(fmt::format("Flushing parked CDJ waveform for deck {} track {} now that title {} arrived", deck,
                      track.id, rt::debug_quoted(title)));
    co_await cache_and_send_cdj_waveform(title, waveform->first, std::move(waveform->second),
                                         preview_for(deck, track));
  }

  std::optional<std::vector<std::uint8_t>> grid;
  {
    std::lock_guard lock(pending_beatgrids_.mu);
    if (auto node = pending_beatgrids_.value.extract(key)) grid = std::move(node.mapped());
  }
  if (grid) {
    event(fmt::format("Flushing parked beat grid for deck {} track {} now that title {} arrived", deck,
                      track.id, rt::debug_quoted(title)));
    transform_and_send_beatgrid(title, *grid);
  }

  std::optional<std::vector<prolink::CdjCue>> cues;
  {
    std::lock_guard lock(pending_cues_.mu);
    if (auto node = pending_cues_.value.extract(key)) cues = std::move(node.mapped());
  }
  if (cues) {
    event(fmt::format("Flushing parked cues for deck {} track {} now that title {} arrived", deck, track.id,
                      rt::debug_quoted(title)));
    send_cues_for_title(title, std::move(*cues), false);
  }
}

// --- Track-load bookkeeping ---

asio::awaitable<bool> WaveformManager::in_no_retry_titles(std::string title) {
  // A lock in a coroutine is sound here because nothing is awaited while it is held.
  std::lock_guard lock(no_retry_titles_.mu);
  co_return no_retry_titles_.value.contains(title);
}

asio::awaitable<std::optional<rt::Instant>> WaveformManager::backoff_entry(prolink::TrackRef track) {
  std::lock_guard lock(backoff_.mu);
  const auto it = backoff_.value.find(track);
  // Gives the instant the wait is counted from, not the one it ends at; the caller works out
  // whether it is over.
  co_return it == backoff_.value.end() ? std::nullopt : std::optional<rt::Instant>(it->second.counted_from);
}

void WaveformManager::set_backoff(prolink::TrackRef track, Backoff backoff) {
  std::lock_guard lock(backoff_.mu);
  backoff_.value[track] = std::move(backoff);
}

void WaveformManager::lift_backoffs_of_medium(const std::string& source) {
  std::lock_guard lock(backoff_.mu);
  std::erase_if(backoff_.value, [&](const auto& entry) { return entry.second.medium == source; });
}

void WaveformManager::lift_backoffs_of_slot(SlotKey slot) {
  std::lock_guard lock(backoff_.mu);
  // Goes by slot alone, so back-offs of every kind are lifted, including those that were merely
  // waiting out their time.
  std::erase_if(backoff_.value, [&](const auto& entry) {
    return SlotKey{entry.first.source_player, entry.first.slot} == slot;
  });
}

std::uint64_t WaveformManager::slot_vacancies(prolink::TrackRef track) const {
  std::lock_guard lock(slot_vacancies_.mu);
  const auto it = slot_vacancies_.value.find(SlotKey{track.source_player, track.slot});
  return it == slot_vacancies_.value.end() ? 0 : it->second;
}

void WaveformManager::lift_backoffs_of_unloaded() {
  // The loaded tracks are copied out first so that the deck and back-off mutexes are never held
  // together.
  std::unordered_set<prolink::TrackRef> loaded;
  {
    std::lock_guard lock(deck_titles_.mu);
    for (const auto& [deck, entry] : deck_titles_.value) loaded.insert(entry.track);
  }
  std::lock_guard lock(backoff_.mu);
  std::erase_if(backoff_.value, [&](const auto& entry) {
    // Back-offs without this flag stay even when no deck holds their track.
    return entry.second.until_track_changes && !loaded.contains(entry.first);
  });
}

asio::awaitable<bool> WaveformManager::try_begin_in_flight(prolink::TrackRef track) {
  std::lock_guard lock(in_flight_.mu);
  // Test and mark are one step: the first caller for a track gets true, and others get false for
  // as long as the track stays in the set.
  co_return in_flight_.value.insert(track).second;
}

}  // namespace waveform
