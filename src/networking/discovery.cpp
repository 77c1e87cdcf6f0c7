#include "networking/discovery.h"

#include <algorithm>

#include "prolink/deck_verdict.h"
#include "rt/log.h"

namespace networking {

QtnDiscovery::QtnDiscovery(waveform::SharedWaveformManager waveforms, std::shared_ptr<qtn::QtnSender> sender,
                           prolink::SharedObserverState state, SharedMixerRouting routing,
                           DiscoveryOptions options)
    : waveforms_(std::move(waveforms)),
      sender_(std::move(sender)),
      state_(std::move(state)),
      routing_(std::move(routing)),
      options_(std::move(options)),
      log_limits_(options_.clock ? options_.clock : rt::steady_clock()) {
  if (!options_.clock) options_.clock = rt::steady_clock();
}

bool QtnDiscovery::client_expired(rt::Instant last_seen, rt::Instant now) const {
  // The bridge's own pause is no client's silence.
  const rt::Instant from = state_ ? state_->read()->pause.heard_from(last_seen) : last_seen;
  return now - from >= options_.client_expiry;
}

bool QtnDiscovery::is_current_client(const asio::ip::address& addr) const {
  auto it = client_last_seen_.find(addr);
  return it != client_last_seen_.end() && !client_expired(it->second, options_.clock->now());
}

void QtnDiscovery::forget_client(const asio::ip::address& gone) {
  std::erase_if(client_track_keys_, [&](const auto& entry) { return entry.first.first == gone; });
  pending_.erase(gone);
}

asio::awaitable<void> QtnDiscovery::handle_discovery(asio::ip::address source) {
  const std::string source_text = source.to_string();
  if (const auto left = log_limits_.admit("discovery", source_text)) {
    VB_INFO(rt::target_log("qtn_discovery"), "QTN discovery from {}{}", source_text,
            rt::suppressed_suffix(*left));
  }

  const rt::Instant now = options_.clock->now();
  for (auto it = client_last_seen_.begin(); it != client_last_seen_.end();) {
    if (!client_expired(it->second, now)) {
      ++it;
      continue;
    }
    const asio::ip::address gone = it->first;
    forget_client(gone);
    VB_DEBUG(rt::module_log("networking"), "QTN client {} timed out; will get a full re-push if it returns",
             gone.to_string());
    it = client_last_seen_.erase(it);
  }

  // The sender now sends elsewhere (a QTN setting changed while running):
  // as after a restart, every client is new, so the new target gets it all.
  if (sender_ && sender_->route_generation() != route_generation_) {
    route_generation_ = sender_->route_generation();
    client_last_seen_.clear();
    client_track_keys_.clear();
  }

  const bool is_new = !client_last_seen_.contains(source);
  if (is_new && options_.max_clients > 0 && client_last_seen_.size() >= options_.max_clients) {
    // Sources are whatever the network claims: a full table gives up its
    // longest-silent client, which merely gets a full re-push if it returns.
    auto oldest = std::min_element(client_last_seen_.begin(), client_last_seen_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    const asio::ip::address gone = oldest->first;
    forget_client(gone);
    client_last_seen_.erase(oldest);
    if (const auto left = log_limits_.admit("client table full", "*")) {
      VB_DEBUG(rt::module_log("networking"), "QTN client {} dropped to make room for {}{}", gone.to_string(),
               source_text, rt::suppressed_suffix(*left));
    }
  }
  client_last_seen_[source] = now;

  if (is_new && waveforms_) {
    waveforms_->forget_sent_beatgrids();
    waveforms_->forget_sent_waveforms();
    co_await waveforms_->repush_cues();
  }

  // Every deck goes out to the QTN however many clients ask, so a burst of
  // discoveries is served by one re-push per interval; nobody is left out.
  pending_[source] = pending_[source] || is_new;
  if (last_full_repush_ && now - *last_full_repush_ < options_.repush_interval) co_return;
  co_await full_repush();
}

std::optional<rt::Instant> QtnDiscovery::repush_due_at() const {
  if (pending_.empty()) return std::nullopt;
  if (!last_full_repush_) return options_.clock->now();
  return *last_full_repush_ + options_.repush_interval;
}

asio::awaitable<void> QtnDiscovery::repush_if_due() {
  const auto due = repush_due_at();
  if (!due || options_.clock->now() < *due) co_return;
  co_await full_repush();
}

asio::awaitable<void> QtnDiscovery::full_repush() {
  last_full_repush_ = options_.clock->now();
  std::map<asio::ip::address, bool> clients;
  clients.swap(pending_);

  std::vector<std::uint8_t> numbers;
  if (state_) {
    auto guard = state_->read();
    // The decks the push loops send, and no more: a mixer's record is no deck.
    for (const auto& [number, deck] : guard->decks)
      if (prolink::is_deck(*guard, number)) numbers.push_back(number);
  }

  for (const std::uint8_t number : numbers) {
    // Each deck is copied just before it is sent, not with the others: the
    // waveforms sent for the decks before it take time, and a stop of the
    // process between its copy and its send makes the copy old news.
    const rt::PauseWatch copied(nullptr, rt::Duration::zero());
    std::optional<prolink::DeckState> copy;
    std::optional<prolink::DeviceRecord> device;  // the record the copy points at
    MixerBlock mixer;
    rt::PauseMark mark;
    rt::Instant now{};
    {
      auto guard = state_->read();
      now = options_.clock->now();
      // The same copy the push loops send, so both say the same of a deck.
      copy = prolink::get_deck(*guard, number);
      if (const auto* of_deck = copy ? prolink::device_of(*guard, *copy) : nullptr) device = *of_deck;
      mark = guard->pause;
      mixer = copy_mixer(*guard, now);
    }
    if (!copy) continue;
    const prolink::DeckState& deck = *copy;
    if (sender_) {
      // A deck whose value is not yet true is held back as the push loops
      // hold it. One whose player has gone unheard reads not playing, and its
      // title may no longer be the one the player holds: it goes without.
      const prolink::Told told =
          prolink::tell(deck, device ? &*device : nullptr, mark, now, prolink::kDeckLimits);
      const auto verdict = told.verdict;
      if (verdict != prolink::DeckVerdict::NotYet) {
        (void)co_await sender_->send_deck(
            build_deck_packet(number, deck, told, mixer, routing_.get(), BarCount::FromBeatOne), &copied);
      }
      if (verdict == prolink::DeckVerdict::Current && (!deck.title.empty() || !deck.artist.empty())) {
        qtn::MetaPacket meta;
        meta.deck = number;
        meta.title = deck.title;
        meta.artist = deck.artist;
        (void)co_await sender_->send_meta(std::move(meta));
      }
    }
    if (!waveforms_) continue;
    std::optional<std::string> key = co_await waveforms_->current_title_hash(number);
    if (!key) continue;
    for (const auto& [source, is_new] : clients) {
      // A client the table gave up meanwhile is not recorded again.
      if (!client_last_seen_.contains(source)) continue;
      const ClientKey ck{source, number};
      auto known = client_track_keys_.find(ck);
      if (known != client_track_keys_.end() && known->second == *key) continue;
      if (!is_new && waveforms_->was_broadcast(*key)) {
        client_track_keys_[ck] = *key;
        continue;
      }
      if (co_await waveforms_->handle_request(number)) client_track_keys_[ck] = *key;
    }
  }
}

}  // namespace networking
