// Waveform emission and re-sends: duplicate suppression per track key by
// content, the QTN's requests and re-pushes, and the undo of failed sends.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>

#include "platform/atomic_file.h"
#include "qtn/messages.h"
#include "rt/escape.h"
#include "rt/grow.h"
#include "rt/log.h"
#include "rt/task.h"
#include "waveform/blocking_work.h"
#include "waveform/manager.h"
#include "waveform/waveform_data.h"

namespace waveform {
namespace {

spdlog::logger& wlog() { return rt::module_log("waveform"); }

Digest md5_of(std::span<const std::uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

// Cue lists are remembered as lists (their equality decides duplicates); the
// digest only tells one hand-over from another when a send fails.
Digest cue_digest(const std::vector<prolink::CdjCue>& cues) {
  std::vector<std::uint8_t> b;
  for (const auto& c : cues) {
    const auto n = static_cast<std::uint32_t>(c.name.size());
    for (const std::uint32_t v : {n, c.position_ms, c.loop_end_ms})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    b.insert(b.end(), c.name.begin(), c.name.end());
    b.insert(b.end(), {c.hot_cue, static_cast<std::uint8_t>(c.is_hot), static_cast<std::uint8_t>(c.is_loop)});
  }
  return md5_of(b);
}

// Lets go of what may be a waveform's last handle. A large one is freed where
// the runtime's threads free large buffers: unmapping 20 MB holds a thread
// for milliseconds, too long for the worker.
void let_go(WaveformBytes bytes) {
  if (bytes && bytes->size() >= rt::kReleaseElsewhereBytes) rt::release_elsewhere(std::move(bytes));
}

std::size_t hot_count(const std::vector<prolink::CdjCue>& cues) {
  return static_cast<std::size_t>(
      std::count_if(cues.begin(), cues.end(), [](const auto& c) { return c.is_hot; }));
}

}  // namespace

Digest digest_of(std::span<const std::uint8_t> bytes) { return md5_of(bytes); }

bool WaveformManager::record_sent(Guarded<std::unordered_map<std::string, Digest>>& memory,
                                  const std::string& key, const Digest& digest) {
  std::lock_guard lock(memory.mu);
  const auto it = memory.value.find(key);
  if (it != memory.value.end() && it->second == digest) return false;
  if (it == memory.value.end() && memory.value.size() >= kSentMemoryLimit) memory.value.clear();
  memory.value[key] = digest;
  return true;
}

std::function<void()> WaveformManager::undo_for(SentKind kind, const std::string& key, const Digest& digest) {
  return [weak = weak_from_this(), kind, key, digest] {
    if (auto self = weak.lock()) self->forget_sent(kind, key, digest);
  };
}

void WaveformManager::forget_sent(SentKind kind, const std::string& key, const Digest& digest) {
  auto forget = [&](auto& memory, auto&& digest_of_entry) {
    std::lock_guard lock(memory.mu);
    const auto it = memory.value.find(key);
    if (it != memory.value.end() && digest_of_entry(it->second) == digest) memory.value.erase(it);
  };
  const auto plain = [](const Digest& d) { return d; };
  switch (kind) {
    case SentKind::Waveform:
      forget(sent_waveforms_, plain);
      // Not broadcast after all, so the next re-push to a known client sends it.
      forget(broadcast_keys_, plain);
      break;
    case SentKind::BeatGrid:
      forget(sent_beatgrids_, plain);
      break;
    case SentKind::Cues:
      forget(sent_cues_, [](const auto& entry) { return entry.second; });
      break;
  }
}

Digest WaveformManager::digest(std::span<const std::uint8_t> bytes) const {
  return options_.waveform_digest ? options_.waveform_digest(bytes) : md5_of(bytes);
}

asio::awaitable<HashedWaveform> WaveformManager::hashed(WaveformBytes bytes) {
  if (!bytes) co_return HashedWaveform{};
  if (bytes->size() < kInlineDigestBytes) co_return HashedWaveform{bytes, digest(*bytes)};
  auto work = [this, bytes] { return digest(*bytes); };
  Digest d{};
  try {
    d = co_await blocking(std::move(work));
  } catch (const std::exception&) {
    d = digest(*bytes);  // the pool failed: the hand-over matters more than the worker's time
  }
  co_return HashedWaveform{std::move(bytes), d};
}

Digest WaveformManager::cache_file_digest(const std::string& key,
                                          const std::optional<platform::FileStamp>& stamp,
                                          std::span<const std::uint8_t> bytes) {
  if (stamp) {
    std::lock_guard lock(file_digests_.mu);
    const auto it = file_digests_.value.find(key);
    if (it != file_digests_.value.end() && it->second.first == *stamp) return it->second.second;
  }
  const Digest d = digest(bytes);
  if (stamp) {
    std::lock_guard lock(file_digests_.mu);
    auto& memory = file_digests_.value;
    if (!memory.contains(key) && memory.size() >= kCacheMemoryLimit) memory.clear();
    memory[key] = {*stamp, d};
  }
  return d;
}

asio::awaitable<void> WaveformManager::send_cached(std::string title, std::string key, bool replace) {
  if (!callbacks_.on_waveform_ready) co_return;
  // Opened as our own file, on the blocking pool: a FIFO, a link or a huge
  // file at the path must neither hold a runtime worker nor be sent. The
  // digest is taken there too, and only for a file not read before.
  auto read = [this, key, path = cache_path(title)]() -> std::expected<HashedWaveform, std::string> {
    before_cache_call(path);
    std::optional<platform::FileStamp> stamp;
    auto bytes = platform::read_own_file(path, kMaxWaveformBytes, &stamp);
    if (!bytes) return std::unexpected(bytes.error().text(kMaxWaveformBytes));
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    const Digest d = cache_file_digest(key, stamp, *shared);
    return HashedWaveform{std::move(shared), d};
  };
  std::expected<HashedWaveform, std::string> waveform = std::unexpected(std::string());
  try {
    waveform = co_await blocking(std::move(read));
  } catch (const std::exception& e) {
    waveform = std::unexpected(std::string(e.what()));
  }
  if (!waveform) {
    note_cache(qtn::track_key(title), false, true);
    event(fmt::format("Failed to read cache for sending: {}", waveform.error()));
    co_return;
  }
  event(fmt::format("Sending waveform for {} ({} bytes, hash {}, replace={})", rt::debug_quoted(title),
                    waveform->bytes->size(), key, replace));
  emit_waveform(std::move(key), std::move(*waveform), replace);
}

void WaveformManager::emit_waveform(std::string key, std::vector<std::uint8_t> bytes, bool replace) {
  if (!callbacks_.on_waveform_ready) return;
  emit_waveform(std::move(key), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), replace);
}

void WaveformManager::emit_waveform(std::string key, WaveformBytes bytes, bool replace) {
  if (!callbacks_.on_waveform_ready || !bytes) return;
  const Digest d = digest(*bytes);
  emit_waveform(std::move(key), HashedWaveform{std::move(bytes), d}, replace);
}

void WaveformManager::emit_waveform(std::string key, HashedWaveform waveform, bool replace) {
  if (!callbacks_.on_waveform_ready || !waveform.bytes) return;
  WaveformBytes bytes = std::move(waveform.bytes);
  const Digest digest = waveform.digest;
  if (!record_sent(sent_waveforms_, key, digest)) {
    VB_DEBUG(wlog(), "Skipping duplicate waveform send for {} ({} bytes)", key, bytes->size());
    let_go(std::move(bytes));
    return;
  }
  {
    std::lock_guard lock(broadcast_keys_.mu);
    if (!broadcast_keys_.value.contains(key) && broadcast_keys_.value.size() >= kSentMemoryLimit)
      broadcast_keys_.value.clear();
    broadcast_keys_.value[key] = digest;
  }
  WaveformBytes unused[2];  // let go of after the lock
  {
    std::lock_guard lock(waveform_sends_.mu);
    const auto it = waveform_sends_.value.find(key);
    if (it != waveform_sends_.value.end()) {
      // One send per key in flight: this one goes when it ends, and the same
      // bytes are shared rather than held twice.
      if (it->second.digest == digest) unused[0] = std::exchange(bytes, it->second.bytes);
      if (it->second.next) unused[1] = std::move(it->second.next->bytes);
      it->second.next = WaveformSend::Next{std::move(bytes), digest, replace};
    } else {
      waveform_sends_.value.emplace(key, WaveformSend{bytes, digest, std::nullopt});
    }
  }
  for (auto& b : unused) let_go(std::move(b));
  if (bytes) start_send(std::move(key), std::move(bytes), digest, replace);
}

void WaveformManager::start_send(std::string key, WaveformBytes bytes, const Digest& digest, bool replace) {
  // Ends the send once: when the send task reports, or as failed when the
  // last copy of its closure goes unreported (a task that never ran).
  struct Ending {
    std::weak_ptr<WaveformManager> manager;
    std::string key;
    Digest digest;
    std::atomic<bool> ended{false};
    void end(bool delivered) {
      if (ended.exchange(true)) return;
      if (auto m = manager.lock()) m->send_ended(key, digest, delivered);
    }
    ~Ending() { end(false); }
  };
  auto ending = std::make_shared<Ending>();
  ending->manager = weak_from_this();
  ending->key = key;
  ending->digest = digest;
  SendDone done = [ending = std::move(ending)](bool delivered) { ending->end(delivered); };
  callbacks_.on_waveform_ready(std::move(key), std::move(bytes), replace, std::move(done));
}

void WaveformManager::send_ended(const std::string& key, const Digest& digest, bool delivered) {
  std::optional<WaveformSend::Next> next;
  WaveformBytes ended;  // let go of after the lock
  {
    std::lock_guard lock(waveform_sends_.mu);
    const auto it = waveform_sends_.value.find(key);
    if (it == waveform_sends_.value.end()) return;
    next = std::move(it->second.next);
    if (next) {
      ended = std::exchange(it->second.bytes, next->bytes);
      it->second.digest = next->digest;
      it->second.next.reset();
    } else {
      ended = std::move(it->second.bytes);
      waveform_sends_.value.erase(it);
    }
  }
  let_go(std::move(ended));
  // A failed send is forgotten, unless the waiting send carries the same bytes.
  if (!delivered && !(next && next->digest == digest)) forget_sent(SentKind::Waveform, key, digest);
  if (next) start_send(key, std::move(next->bytes), next->digest, next->replace);
}

bool WaveformManager::was_broadcast(std::string_view track_key) const {
  std::lock_guard lock(broadcast_keys_.mu);
  return broadcast_keys_.value.contains(std::string(track_key));
}

void WaveformManager::forget_sent_waveforms() {
  std::lock_guard lock(sent_waveforms_.mu);
  sent_waveforms_.value.clear();
}

void WaveformManager::forget_sent_beatgrids() {
  std::lock_guard lock(sent_beatgrids_.mu);
  sent_beatgrids_.value.clear();
}

void WaveformManager::request_line(std::uint8_t deck, std::string_view kind,
                                   const std::function<std::string()>& text) {
  const char deck_text[] = {static_cast<char>('0' + deck / 100), static_cast<char>('0' + deck / 10 % 10),
                            static_cast<char>('0' + deck % 10)};
  const auto left_out = request_lines_.admit(kind, std::string_view(deck_text, sizeof deck_text));
  if (left_out) event(text() + rt::suppressed_suffix(*left_out));
}

WaveformManager::RequestTurn WaveformManager::claim_request_turn(const std::string& key, rt::Instant& at) {
  const rt::Duration gap = options_.request_gap;
  if (gap <= rt::Duration::zero()) return RequestTurn::Now;
  const rt::Instant now = options_.clock->now();
  std::lock_guard lock(request_gaps_.mu);
  auto& memory = request_gaps_.value;
  const auto it = memory.find(key);
  if (it == memory.end()) {
    // Only keys whose gap is over and that owe no answer are forgotten.
    if (memory.size() >= kSentMemoryLimit)
      std::erase_if(memory, [&](const auto& e) { return !e.second.due && now - e.second.last >= gap; });
    memory.emplace(key, RequestGap{now, false, {}});
    return RequestTurn::Now;
  }
  auto& entry = it->second;
  // An answer overdue by a whole gap never came (its task ended unrun): this
  // request is answered instead, so that no request waits for ever.
  if (entry.due && now - entry.at < gap) {
    at = entry.at;
    return RequestTurn::Covered;
  }
  entry.due = false;
  if (now - entry.last >= gap) {
    entry.last = now;
    return RequestTurn::Now;
  }
  entry.due = true;
  entry.at = at = entry.last + gap;
  return RequestTurn::Later;
}

void WaveformManager::request_gap_ended(const std::string& key) {
  const rt::Instant now = options_.clock->now();
  std::lock_guard lock(request_gaps_.mu);
  auto& entry = request_gaps_.value[key];
  entry.due = false;
  entry.last = now;
}

asio::awaitable<bool> WaveformManager::handle_request(std::uint8_t deck) {
  const std::string title = deck_title(deck).title;
  if (title.empty()) {
    request_line(deck, "no track",
                 [&] { return fmt::format("Waveform request for deck {}: no track loaded", deck); });
    co_return false;
  }
  std::string key = qtn::track_key(title);
  if (!co_await cache_ready(title) && !unwritten(key).bytes) {
    request_line(deck, "not cached", [&] {
      return fmt::format("Waveform request for deck {}: cache not ready for {}", deck,
                         rt::debug_quoted(title));
    });
    co_return false;
  }
  // However many requests come, a track's waveform goes again at most once a
  // gap: those inside it are answered by one send when it ends.
  rt::Instant at{};
  const RequestTurn turn = claim_request_turn(key, at);
  if (turn == RequestTurn::Now) {
    co_await answer_request(deck, title, std::move(key));
    co_return true;
  }
  if (turn == RequestTurn::Later) {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(std::move(executor), "waveform request at the gap's end",
              answer_at_gap_end(weak_from_this(), deck, title, key, at));
  }
  request_line(deck, "in the gap", [&] {
    return fmt::format("Waveform request for deck {}: sending {} again at the end of its {} ms gap", deck,
                       rt::debug_quoted(title), options_.request_gap.count());
  });
  co_return true;
}

asio::awaitable<void> WaveformManager::answer_at_gap_end(std::weak_ptr<WaveformManager> manager,
                                                         std::uint8_t deck, std::string title,
                                                         std::string key, rt::Instant at) {
  std::shared_ptr<const rt::Clock> clock;
  if (auto self = manager.lock()) clock = self->options_.clock;
  if (!clock) co_return;
  // By the manager's clock: a timer may end a little early by it.
  for (auto now = clock->now(); now < at; now = clock->now())
    co_await rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(at - now));
  auto self = manager.lock();
  if (!self) co_return;
  self->request_gap_ended(key);
  co_await self->answer_request(deck, std::move(title), std::move(key));
}

asio::awaitable<void> WaveformManager::answer_request(std::uint8_t deck, std::string title, std::string key) {
  // Every request reaches the QTN, even one for the bytes it was sent a moment ago.
  {
    std::lock_guard lock(sent_waveforms_.mu);
    sent_waveforms_.value.erase(key);
  }
  if (!co_await cache_ready(title)) {
    // A waveform the disk did not take is still the track's: sent from memory.
    auto kept = unwritten(key);
    if (!kept.bytes) co_return;
    request_line(deck, "from memory", [&] {
      return fmt::format("Waveform request for deck {}: sending {} from memory ({} bytes, not cached)", deck,
                         rt::debug_quoted(title), kept.bytes->size());
    });
    emit_waveform(key, std::move(kept), false);
    co_return;
  }
  // A send of the key in flight serves the request by one more send once it
  // ends (one at most, whatever the number of requests meanwhile), with the
  // bytes it already holds: the file is not read again.
  std::optional<std::pair<Digest, std::size_t>> joined;
  {
    std::lock_guard lock(waveform_sends_.mu);
    const auto it = waveform_sends_.value.find(key);
    if (it != waveform_sends_.value.end()) {
      auto& send = it->second;
      if (!send.next) send.next = WaveformSend::Next{send.bytes, send.digest, false};
      joined.emplace(send.next->digest, send.next->bytes->size());
    }
  }
  if (joined) {
    record_sent(sent_waveforms_, key, joined->first);
    request_line(deck, "again", [&] {
      return fmt::format("Waveform request for deck {}: sending {} again after the send in flight ({} bytes)",
                         deck, rt::debug_quoted(title), joined->second);
    });
    co_return;
  }
  co_await send_cached(title, key, false);
}

void WaveformManager::send_cues_for_title(std::string title, std::vector<prolink::CdjCue> cues, bool force) {
  if (!callbacks_.on_cues_ready) return;
  std::string key = qtn::track_key(title);
  const Digest digest = cue_digest(cues);
  {
    std::lock_guard lock(sent_cues_.mu);
    auto& memory = sent_cues_.value;
    const auto it = memory.find(key);
    if (!force && it != memory.end() && it->second.first == cues) return;
    if (it == memory.end() && memory.size() >= kSentMemoryLimit) memory.clear();
    memory[key] = {cues, digest};
  }
  event(fmt::format("Sending {} cues for {} ({} hot) (hash {})", cues.size(), rt::debug_quoted(title),
                    hot_count(cues), key));
  auto undo = undo_for(SentKind::Cues, key, digest);
  callbacks_.on_cues_ready(std::move(key), std::move(cues), std::move(undo));
}

asio::awaitable<void> WaveformManager::repush_cues() {
  std::vector<std::string> titles;
  {
    std::lock_guard lock(deck_titles_.mu);
    for (const auto& [deck, entry] : deck_titles_.value)
      if (!entry.title.empty()) titles.push_back(entry.title);
  }
  for (auto& title : titles) {
    std::optional<std::vector<prolink::CdjCue>> cues;
    {
      std::lock_guard lock(sent_cues_.mu);
      const auto it = sent_cues_.value.find(qtn::track_key(title));
      if (it != sent_cues_.value.end()) cues = it->second.first;
    }
    if (cues) send_cues_for_title(std::move(title), std::move(*cues), true);
  }
  co_return;
}

asio::awaitable<std::optional<std::string>> WaveformManager::current_title_hash(std::uint8_t deck) {
  const std::string title = deck_title(deck).title;
  if (title.empty()) co_return std::nullopt;
  co_return qtn::track_key(title);
}

}  // namespace waveform
