#include "networking/discovery.h"

#include <algorithm>

#include "rt/log.h"

namespace networking {

qtn::DeckPacket repush_deck_packet(std::uint8_t deck_number, const prolink::DeckState& deck,
                                   const MixerSnapshot& mixer, const MixerRoutingTable* routing) {
  qtn::DeckPacket p;
  p.pitch = deck.pitch_percent / 100.0 + 1.0;
  p.position = deck.position_ms / 1000.0;
  const std::uint32_t bars = deck.beat_number == 0 ? 0 : (deck.beat_number - 1) / 4;
  p.position2 = static_cast<double>(bars);
  if (deck.beat_in_bar != 0) p.position2 += (static_cast<int>(deck.beat_in_bar) - 1) * 0.25;
  p.length = static_cast<double>(deck.track_length_ms) / 1000.0;
  p.normalized_position = p.length > 0 ? std::clamp(p.position / p.length, 0.0, 1.0) : 0.0;
  p.bpm = deck.effective_bpm;
  if (mixer.mixer_present && routing != nullptr) {
    if (auto ch = find_mixer_channel_for_player(*routing, deck_number)) {
      const prolink::MixerChannel& m = mixer.mixer_channels[*ch];
      p.eq_high = static_cast<float>(m.eq_high);
      p.eq_mid = static_cast<float>(m.eq_mid);
      p.eq_low = static_cast<float>(m.eq_low);
    }
  }
  p.deck = deck_number;
  p.beat = deck.beat_in_bar;
  p.state = deck.play_state;
  return p;
}

QtnDiscovery::QtnDiscovery(waveform::SharedWaveformManager waveforms, std::shared_ptr<qtn::QtnSender> sender,
                           prolink::SharedObserverState state, SharedMixerRouting routing,
                           DiscoveryOptions options)
    : waveforms_(std::move(waveforms)),
      sender_(std::move(sender)),
      state_(std::move(state)),
      routing_(std::move(routing)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
}

bool QtnDiscovery::is_current_client(const asio::ip::address& addr) const {
  auto it = client_last_seen_.find(addr);
  return it != client_last_seen_.end() && options_.clock->now() - it->second < options_.client_expiry;
}

asio::awaitable<void> QtnDiscovery::handle_discovery(asio::ip::address source) {
  const std::string source_text = source.to_string();
  VB_INFO(rt::target_log("qtn_discovery"), "QTN discovery from {}", source_text);

  std::map<std::uint8_t, prolink::DeckState> decks;
  MixerSnapshot mixer;
  if (state_) {
    auto guard = state_->read();
    decks = guard->decks;
    mixer.mixer_channels = guard->mixer_channels;
    mixer.crossfader = guard->crossfader;
    mixer.mixer_present = guard->mixer_present;
  }

  const rt::Instant now = options_.clock->now();
  for (auto it = client_last_seen_.begin(); it != client_last_seen_.end();) {
    if (now - it->second < options_.client_expiry) {
      ++it;
      continue;
    }
    const asio::ip::address gone = it->first;
    std::erase_if(client_track_keys_, [&](const auto& entry) { return entry.first.first == gone; });
    VB_DEBUG(rt::module_log("networking"), "QTN client {} timed out; will get a full re-push if it returns",
             gone.to_string());
    it = client_last_seen_.erase(it);
  }

  const bool is_new = !client_last_seen_.contains(source);
  if (is_new && options_.max_clients > 0 && client_last_seen_.size() >= options_.max_clients) {
    // Sources are whatever the network claims: a full table gives up its
    // longest-silent client, which merely gets a full re-push if it returns.
    auto oldest = std::min_element(client_last_seen_.begin(), client_last_seen_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    const asio::ip::address gone = oldest->first;
    std::erase_if(client_track_keys_, [&](const auto& entry) { return entry.first.first == gone; });
    client_last_seen_.erase(oldest);
    VB_DEBUG(rt::module_log("networking"), "QTN client {} dropped to make room for {}", gone.to_string(),
             source_text);
  }
  client_last_seen_[source] = now;

  if (is_new && waveforms_) {
    waveforms_->forget_sent_beatgrids();
    waveforms_->forget_sent_waveforms();
    co_await waveforms_->repush_cues();
  }

  for (const auto& [number, deck] : decks) {
    if (sender_) {
      (void)co_await sender_->send_deck(repush_deck_packet(number, deck, mixer, routing_.get()));
      if (!deck.title.empty() || !deck.artist.empty()) {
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

}  // namespace networking
