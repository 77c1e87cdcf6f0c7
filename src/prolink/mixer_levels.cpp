#include "prolink/mixer_levels.h"

#include "prolink/mixer_packet.h"
#include "prolink/on_air.h"
#include "prolink/packets.h"

namespace prolink {

namespace {

// Packets are applied by tasks of their own, not always in arrival order.
void stamp(std::optional<rt::Instant>& at, rt::Instant now) {
  if (!at || *at < now) at = now;
}

}  // namespace

bool mixer_on_link(const MixerFeed& feed, const rt::PauseMark& pause, rt::Instant now) {
  // The bridge's own pause silences no mixer.
  return feed.at && feed.heard && !pause.silent_beyond(feed.heard, now, kMixerSilence);
}

bool take_mixer_packet(MixerFeed& feed, const rt::PauseMark& pause, std::string_view source,
                       rt::Instant now) {
  if (feed.source != source) {
    // Time the bridge did not listen is not the followed mixer's silence.
    if (feed.at && !pause.silent_beyond(feed.at, now, kMixerSilence)) return false;
    feed.source.assign(source);  // an IPv4 text fits the string's own buffer
    feed.heard.reset();
  } else if (feed.at && now < *feed.at) {
    return false;  // a newer one of the kind is applied already
  }
  stamp(feed.at, now);
  stamp(feed.heard, now);
  return true;
}

bool mixer_state_datagram(std::span<const std::uint8_t> d) {
  if (!has_magic(d)) return false;
  const std::uint8_t type = d[kTypeOffset];
  return (type == kTypeMixer && d.size() >= kDjmStatusMinSize) ||
         (type == kTypeOnAir && d.size() == kOnAirSize);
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

std::optional<MixerLevels> mixer_levels(const ObserverState& state) {
  if (!state.fader_feed.at) return std::nullopt;
  return MixerLevels{state.fader_feed.source, state.fader_feed.at, state.mixer_channels, state.crossfader};
}

void carry_mixer_levels(ObserverState& state, const MixerLevels& levels) {
  state.mixer_channels = levels.channels;
  state.crossfader = levels.crossfader;
  // Not heard in this run yet: the levels stand for nothing until the mixer is.
  state.fader_feed = MixerFeed{levels.source, levels.at, std::nullopt};
}

}  // namespace prolink
