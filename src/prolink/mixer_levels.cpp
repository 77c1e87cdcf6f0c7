#include "prolink/mixer_levels.h"

namespace prolink {

bool mixer_feed_live(const MixerFeed& feed, rt::Instant now) {
  return feed.at && (now <= *feed.at || now - *feed.at <= kMixerSilence);
}

bool take_mixer_packet(MixerFeed& feed, std::string_view source, rt::Instant now) {
  if (feed.source != source) {
    if (mixer_feed_live(feed, now)) return false;
    feed.source.assign(source);  // an IPv4 text fits the string's own buffer
  }
  // Packets are applied by tasks of their own, not always in arrival order.
  if (!feed.at || *feed.at < now) feed.at = now;
  return true;
}

std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now) {
  // The bridge's own pause silences no mixer.
  const auto live = [&](const MixerFeed& feed) {
    return feed.at && !silent_beyond(feed.at, state.listening_since, now, kMixerSilence);
  };
  std::array<double, 6> out{};
  if (live(state.fader_feed)) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = state.mixer_channels[c].fader;
  } else if (live(state.on_air_feed)) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = state.on_air[c] ? 1.0 : 0.0;
  }
  return out;
}

}  // namespace prolink
