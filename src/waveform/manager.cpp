// Waveform manager core: creation, status lines, cache naming, the switch,
// the media caches and set_deck_title with the flush of parked assets.

#include "waveform/manager.h"

#include <fmt/format.h>

#include <filesystem>

#include "qtn/messages.h"
#include "rt/escape.h"
#include "rt/log.h"

namespace waveform {
namespace {
spdlog::logger& wlog() { return rt::module_log("waveform"); }
}  // namespace

std::shared_ptr<WaveformManager> WaveformManager::create(std::string cache_dir, WaveformCallbacks callbacks,
                                                         ManagerOptions options) {
  return std::shared_ptr<WaveformManager>(
      new WaveformManager(std::move(cache_dir), std::move(callbacks), std::move(options)));
}

WaveformManager::WaveformManager(std::string cache_dir, WaveformCallbacks callbacks, ManagerOptions options)
    : cache_dir_(std::move(cache_dir)), callbacks_(std::move(callbacks)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  std::error_code ec;
  std::filesystem::create_directories(cache_dir_, ec);  // a failure shows up at the first cache write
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
  std::error_code ec;
  (void)std::filesystem::symlink_status(cache_path(title), ec);
  return !ec;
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

asio::awaitable<void> WaveformManager::set_deck_title(std::uint8_t deck, std::uint32_t track_id,
                                                      std::string title) {
  {
    std::lock_guard lock(deck_titles_.mu);
    deck_titles_.value[deck] = DeckTitle{track_id, title};
  }
  if (track_id == 0 || title.empty()) co_return;
  const DeckTrack key{deck, track_id};

  std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> waveform;
  {
    std::lock_guard lock(pending_waveforms_.mu);
    if (auto node = pending_waveforms_.value.extract(key)) waveform = std::move(node.mapped());
  }
  if (waveform) {
    const auto permit = co_await conversion_permit(deck);
    event(fmt::format("Flushing parked CDJ waveform for deck {} track {} now that title {} arrived", deck,
                      track_id, rt::debug_quoted(title)));
    cache_and_send_cdj_waveform(title, waveform->first, waveform->second, preview_for(deck, track_id));
  }

  std::optional<std::vector<std::uint8_t>> grid;
  {
    std::lock_guard lock(pending_beatgrids_.mu);
    if (auto node = pending_beatgrids_.value.extract(key)) grid = std::move(node.mapped());
  }
  if (grid) {
    event(fmt::format("Flushing parked beat grid for deck {} track {} now that title {} arrived", deck,
                      track_id, rt::debug_quoted(title)));
    transform_and_send_beatgrid(title, *grid);
  }

  std::optional<std::vector<prolink::CdjCue>> cues;
  {
    std::lock_guard lock(pending_cues_.mu);
    if (auto node = pending_cues_.value.extract(key)) cues = std::move(node.mapped());
  }
  if (cues) {
    event(fmt::format("Flushing parked cues for deck {} track {} now that title {} arrived", deck, track_id,
                      rt::debug_quoted(title)));
    send_cues_for_title(title, std::move(*cues), false);
  }
}

// --- Track-load bookkeeping ---

asio::awaitable<bool> WaveformManager::in_no_retry_titles(std::string title) {
  std::lock_guard lock(no_retry_titles_.mu);
  co_return no_retry_titles_.value.contains(title);
}

asio::awaitable<std::optional<rt::Instant>> WaveformManager::backoff_entry(std::uint32_t track_id) {
  std::lock_guard lock(backoff_.mu);
  const auto it = backoff_.value.find(track_id);
  co_return it == backoff_.value.end() ? std::nullopt : std::optional<rt::Instant>(it->second);
}

asio::awaitable<bool> WaveformManager::try_begin_in_flight(std::uint32_t track_id) {
  std::lock_guard lock(in_flight_.mu);
  co_return in_flight_.value.insert(track_id).second;
}

}  // namespace waveform
