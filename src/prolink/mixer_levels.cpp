#include "prolink/mixer_levels.h"

namespace prolink {

namespace {

bool within_silence(const std::optional<rt::Instant>& at, rt::Instant now) {
  return at && (now <= *at || now - *at <= kMixerSilence);
}

// Packets are applied by tasks of their own, not always in arrival order.
void stamp(std::optional<rt::Instant>& at, rt::Instant now) {
  if (!at || *at < now) at = now;
}

}  // namespace

bool mixer_feed_live(const MixerFeed& feed, rt::Instant now) { return within_silence(feed.at, now); }

bool mixer_on_link(const MixerFeed& feed, const rt::PauseMark& pause, rt::Instant now) {
  // The bridge's own pause silences no mixer.
  return feed.at && feed.heard && !pause.silent_beyond(feed.heard, now, kMixerSilence);
}

bool take_mixer_packet(MixerFeed& feed, std::string_view source, rt::Instant now) {
  if (feed.source != source) {
    if (mixer_feed_live(feed, now)) return false;
    feed.source.assign(source);  // an IPv4 text fits the string's own buffer
    feed.heard.reset();
  }
  stamp(feed.at, now);
  stamp(feed.heard, now);
  return true;
}

void note_mixer_heard(ObserverState& state, std::string_view source, rt::Instant now) {
  for (MixerFeed* feed : {&state.fader_feed, &state.on_air_feed}) {
    if (feed->at && feed->source == source) stamp(feed->heard, now);
  }
}

std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now) {
  std::array<double, 6> out{};
  if (mixer_on_link(state.fader_feed, state.pause, now)) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = state.mixer_channels[c].fader;
  } else if (mixer_on_link(state.on_air_feed, state.pause, now)) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = state.on_air[c] ? 1.0 : 0.0;
  }
  return out;
}

}  // namespace prolink
