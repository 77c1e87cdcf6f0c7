/*
 * Implements the waveform manager's interface with no waveform work behind it; one mutex guards
 * the call log, the prepared answers and the captured payloads. A test fills in answers, passes
 * recording_factory() to the code it exercises, then waits on the log or reads it. Recorded
 * queries log the call first and read their answer under a second lock. Operations that keep bytes
 * or cues store them before logging, so a test woken by the log entry finds the payload in place.
 */
#pragma once
// A recording stand-in for the waveform manager.
//
// Every call is appended to a log as one text ("handle_request(3)",
// "forget_sent_waveforms()", ...), in call order, and answered from tables the
// test fills beforehand. Thread-safe: the bridge calls it from several worker
// threads, and tests wait for calls made by spawned tasks with wait_for().

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/wait.h"
#include "waveform/manager_api.h"

namespace test_support {

// A track in the call log: its id alone when it names no medium, else
// "id:source player:slot".
inline std::string track_text(prolink::TrackRef t) {
  // Track 7 with both numbers zero gives "7"; with source player 2 and slot 3 it gives "7:2:3".
  // One nonzero number is enough for the long form, as in "7:2:0".
  if (t.source_player == 0 && t.slot == 0) return std::to_string(t.id);
  return std::to_string(t.id) + ":" + std::to_string(t.source_player) + ":" + std::to_string(t.slot);
}

// The awaitable operations start only when awaited, so one that is created and dropped leaves no
// log entry. The plain methods record as soon as they are called.
class RecordingWaveformManager : public waveform::WaveformManagerApi {
 public:
  // --- Answers, set by the test ---
  void set_request_result(std::uint8_t deck, bool ok) {
    with_lock([&] { request_results_[deck] = ok; });
  }
  void set_title_hash(std::uint8_t deck, std::optional<std::string> key) {
    // Passing nullopt removes the entry, after which current_title_hash() answers nullopt again,
    // as for a deck that was never set.
    with_lock([&] {
      if (key)
        title_hashes_[deck] = *key;
      else
        title_hashes_.erase(deck);
    });
  }
  void set_broadcast(const std::string& key, bool yes) {
    with_lock([&] {
      if (yes)
        broadcast_.insert(key);
      else
        broadcast_.erase(key);
    });
  }
  void set_has_cache(const std::string& title, bool yes) {
    with_lock([&] {
      if (yes)
        cached_titles_.insert(title);
      else
        cached_titles_.erase(title);
    });
  }
  void set_nfs_generation(bool on) {
    with_lock([&] { nfs_ = on; });
  }
  void add_no_retry_title(const std::string& title) {
    with_lock([&] { no_retry_.insert(title); });
  }
  void set_backoff(prolink::TrackRef track, rt::Instant at) {
    // A later call for the same track replaces the earlier time; there is no setter that removes
    // an entry.
    with_lock([&] { backoff_[track] = at; });
  }

  // --- What happened ---
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& call) const {
    // Compares whole texts, arguments included: "handle_request(3)" does not count calls for deck
    // 4.
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  void clear_calls() {
    // Empties the log alone. Answers, in-flight tracks and captured payloads stay, and later waits
    // count from zero again.
    with_lock([&] { calls_.clear(); });
  }
  // Waits until `call` has been recorded at least `times` times; false on time-out.
  bool wait_for(const std::string& call, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    // The condition is checked before sleeping, so calls recorded earlier count towards `times`.
    // The limit goes through patient(): with a wait factor of 4, the default 5 seconds become 20.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test_support::patient(timeout), [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times;
    });
  }
  // Waits until at least `n` calls of any kind have been recorded.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    // `n` is a total since the last clear_calls(), and recorded queries such as was_broadcast()
    // count too. To wait for two more calls after three, ask for 5.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test_support::patient(timeout), [&] { return calls_.size() >= n; });
  }
  // The bytes of the last player-supplied asset of a kind ("waveform",
  // "beatgrid", "preview"), and the last cue list; empty before any.
  std::vector<std::uint8_t> last_bytes(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto it = last_bytes_.find(kind);
    // An asset that arrived with no bytes looks the same as one that never arrived; the call log
    // tells them apart.
    return it == last_bytes_.end() ? std::vector<std::uint8_t>{} : it->second;
  }
  std::vector<prolink::CdjCue> last_cues() const {
    std::lock_guard lock(mutex_);
    return last_cues_;
  }
  std::set<prolink::TrackRef> in_flight() const {
    // Holds the tracks accepted by try_begin_in_flight() that handle_track_load() has not yet
    // released.
    std::lock_guard lock(mutex_);
    return in_flight_;
  }

  // --- The manager's operations ---
  asio::awaitable<bool> handle_request(std::uint8_t deck) override {
    record("handle_request(" + std::to_string(deck) + ")");
    // Taken after record(), which locks the same mutex itself. Nothing is awaited while the lock
    // is held, so the coroutine cannot resume on another thread with it.
    std::lock_guard lock(mutex_);
    auto it = request_results_.find(deck);
    // A deck without a prepared result answers false.
    co_return it != request_results_.end() && it->second;
  }
  void forget_sent_waveforms() override { record("forget_sent_waveforms()"); }
  void forget_sent_beatgrids() override { record("forget_sent_beatgrids()"); }
  asio::awaitable<void> repush_cues() override {
    record("repush_cues()");
    co_return;
  }
  asio::awaitable<std::optional<std::string>> current_title_hash(std::uint8_t deck) override {
    record("current_title_hash(" + std::to_string(deck) + ")");
    std::lock_guard lock(mutex_);
    auto it = title_hashes_.find(deck);
    if (it == title_hashes_.end()) co_return std::nullopt;
    co_return it->second;
  }
  bool was_broadcast(std::string_view key) const override {
    // Recording from a const method is why the log, the mutex and the condition variable are
    // mutable.
    record("was_broadcast(" + std::string(key) + ")");
    std::lock_guard lock(mutex_);
    return broadcast_.count(std::string(key)) > 0;
  }
  void send_cues_for_title(std::string title, std::vector<prolink::CdjCue> cues, bool force) override {
    // Two cues for "Song" with force set read "send_cues_for_title(Song,2,true)". The cues
    // themselves are not kept: last_cues() reports those from handle_cdj_cues().
    record("send_cues_for_title(" + title + "," + std::to_string(cues.size()) + "," +
           (force ? "true" : "false") + ")");
  }
  void set_nfs_enabled(bool enabled) override {
    record(std::string("set_nfs_enabled(") + (enabled ? "true" : "false") + ")");
    // Changes the same flag as set_nfs_generation(), but this way the change also appears in the
    // log.
    with_lock([&] { nfs_ = enabled; });
  }
  asio::awaitable<void> clear_cache() override {
    // Leaves cached_titles_ alone, so cache_ready() keeps the answer the test prepared.
    record("clear_cache()");
    co_return;
  }
  asio::awaitable<bool> cache_ready(std::string title) override {
    record("cache_ready(" + title + ")");
    std::lock_guard lock(mutex_);
    co_return cached_titles_.count(title) > 0;
  }
  asio::awaitable<void> set_deck_title(std::uint8_t deck, prolink::TrackRef track,
                                       std::string title) override {
    record("set_deck_title(" + std::to_string(deck) + "," + track_text(track) + "," + title + ")");
    co_return;
  }
  bool nfs_generation_enabled() const override {
    // Not recorded, so reading the flag does not disturb expectations on the exact list of calls.
    std::lock_guard lock(mutex_);
    return nfs_;
  }
  asio::awaitable<bool> in_no_retry_titles(std::string title) override {
    record("in_no_retry_titles(" + title + ")");
    std::lock_guard lock(mutex_);
    co_return no_retry_.count(title) > 0;
  }
  asio::awaitable<std::optional<rt::Instant>> backoff_entry(prolink::TrackRef track) override {
    record("backoff_entry(" + track_text(track) + ")");
    std::lock_guard lock(mutex_);
    auto it = backoff_.find(track);
    if (it == backoff_.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<bool> try_begin_in_flight(prolink::TrackRef track) override {
    record("try_begin_in_flight(" + track_text(track) + ")");
    std::lock_guard lock(mutex_);
    // insert() reports true only if the track was absent, so a second attempt gets false until
    // handle_track_load() has released the track.
    co_return in_flight_.insert(track).second;
  }
  asio::awaitable<void> handle_track_load(std::string host_ip, std::string title,
                                          prolink::TrackRef track) override {
    record("handle_track_load(" + host_ip + "," + title + "," + track_text(track) + ")");
    // The load counts as finished at once, and the track may begin again.
    with_lock([&] { in_flight_.erase(track); });
    co_return;
  }
  asio::awaitable<void> handle_cdj_waveform(std::uint8_t deck, prolink::TrackRef track,
                                            std::uint16_t bytes_per_column,
                                            std::vector<std::uint8_t> waveform) override {
    // The size is read before the move below empties the vector, since the log text still needs
    // it.
    const std::size_t n = waveform.size();
    with_lock([&] { last_bytes_["waveform"] = std::move(waveform); });
    record("handle_cdj_waveform(" + std::to_string(deck) + "," + track_text(track) + "," +
           std::to_string(bytes_per_column) + "," + std::to_string(n) + ")");
    co_return;
  }
  asio::awaitable<void> handle_cdj_beatgrid(std::uint8_t deck, prolink::TrackRef track,
                                            std::vector<std::uint8_t> beatgrid) override {
    const std::size_t n = beatgrid.size();
    with_lock([&] { last_bytes_["beatgrid"] = std::move(beatgrid); });
    record("handle_cdj_beatgrid(" + std::to_string(deck) + "," + track_text(track) + "," + std::to_string(n) +
           ")");
    co_return;
  }
  asio::awaitable<void> handle_cdj_cues(std::uint8_t deck, prolink::TrackRef track,
                                        std::vector<prolink::CdjCue> cues) override {
    const std::size_t n = cues.size();
    // Each call replaces the previous list, whichever deck or track it was for.
    with_lock([&] { last_cues_ = std::move(cues); });
    record("handle_cdj_cues(" + std::to_string(deck) + "," + track_text(track) + "," + std::to_string(n) +
           ")");
    co_return;
  }
  asio::awaitable<void> handle_cdj_wave_preview(std::uint8_t deck, prolink::TrackRef track,
                                                std::vector<std::uint8_t> preview) override {
    const std::size_t n = preview.size();
    with_lock([&] { last_bytes_["preview"] = std::move(preview); });
    record("handle_cdj_wave_preview(" + std::to_string(deck) + "," + track_text(track) + "," +
           std::to_string(n) + ")");
    co_return;
  }
  asio::awaitable<void> handle_audio_bytes(std::shared_ptr<rt::RwLocked<prolink::ObserverState>> state,
                                           waveform::TrackAudio audio) override {
    // Only the number of audio bytes is logged; the bytes are dropped and `state` is not touched.
    record("handle_audio_bytes(" + std::to_string(audio.deck) + "," + audio.title + "," + audio.path + "," +
           std::to_string(audio.bytes.size()) + ")");
    co_return;
  }

 private:
  // `f` must not call record() or another locking method of this class: the mutex is not
  // recursive.
  template <typename F>
  void with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }
  void record(std::string call) const {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Waiters may be looking for different calls, so all are woken to check their own condition.
    // The lock is released first, so they need not block on it straight away.
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> calls_;
  std::map<std::uint8_t, bool> request_results_;
  std::map<std::uint8_t, std::string> title_hashes_;
  std::set<std::string> broadcast_;
  std::set<std::string> cached_titles_;
  std::set<std::string> no_retry_;
  std::map<prolink::TrackRef, rt::Instant> backoff_;
  std::set<prolink::TrackRef> in_flight_;
  std::map<std::string, std::vector<std::uint8_t>> last_bytes_;
  std::vector<prolink::CdjCue> last_cues_;
  // On until a test or set_nfs_enabled() turns it off.
  bool nfs_ = true;
};

// A factory that hands out one shared double and keeps it for inspection.
inline waveform::WaveformManagerFactory recording_factory(std::shared_ptr<RecordingWaveformManager> double_) {
  // However often the factory runs, it returns the same object, so log and answers carry over
  // between managers. The callbacks are ignored, so the double never calls back into the code that
  // made it.
  return [double_](std::string, waveform::WaveformCallbacks,
                   asio::any_io_executor) -> waveform::SharedWaveformManager { return double_; };
}

}  // namespace test_support
