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

// The latest instant known of the record's mixer: a record carried from the
// bridge's previous run has levels but has not been heard in this one.
std::optional<rt::Instant> last_known(const MixerHeard& h) {
  std::optional<rt::Instant> out = h.at;
  for (const auto& t : {h.levels_at, h.on_air_at}) {
    if (t && (!out || *out < *t)) out = t;
  }
  return out;
}

bool holds_levels(const MixerRecord& r) {
  return !r.source.empty() && (r.heard.levels_at || r.heard.on_air_at);
}

// Silent for the limit: a slot may go to another mixer, the faders to another.
bool unheard_for_limit(const MixerRecord& r, const rt::PauseMark& pause, rt::Instant now) {
  return r.source.empty() || pause.silent_beyond(last_known(r.heard), now, kDeckLimits.mixer.silence);
}

}  // namespace

bool mixer_heard(const MixerRecord& record, const rt::PauseMark& pause, rt::Instant now) {
  // The bridge's own pause silences no mixer.
  return record.heard.at && !pause.silent_beyond(record.heard.at, now, kDeckLimits.mixer.silence);
}

const MixerRecord* told_mixer(const ObserverState& state, rt::Instant now) {
  const MixerRecord& followed = state.mixers[state.followed_mixer];
  if (holds_levels(followed)) {
    if (mixer_heard(followed, state.pause, now)) return &followed;
    // Not heard, and not long enough for another to take over.
    if (!unheard_for_limit(followed, state.pause, now)) return nullptr;
  }
  for (const MixerRecord& r : state.mixers) {
    if (&r != &followed && holds_levels(r) && mixer_heard(r, state.pause, now)) return &r;
  }
  return nullptr;
}

std::optional<ToldMixer> told_mixer_levels(const ObserverState& state, rt::Instant now) {
  const MixerRecord* r = told_mixer(state, now);
  if (!r) return std::nullopt;
  ToldMixer out{r->mixer_channels, r->crossfader};
  if (!r->heard.levels_at) {
    for (std::size_t c = 0; c < out.channels.size(); ++c) out.channels[c].fader = r->on_air[c] ? 1.0 : 0.0;
  }
  return out;
}

std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now) {
  std::array<double, 6> out{};
  if (const auto told = told_mixer_levels(state, now)) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = told->channels[c].fader;
  }
  return out;
}

MixerRecord* mixer_record_for(ObserverState& state, std::string_view source, rt::Instant now) {
  MixerRecord* slot = nullptr;
  for (MixerRecord& r : state.mixers) {
    if (!r.source.empty() && r.source == source) {
      stamp(r.heard.at, now);
      return &r;
    }
  }
  // A free slot, else the one of the mixer unheard the longest.
  std::optional<rt::Instant> oldest;
  for (std::size_t i = 0; i < state.mixers.size(); ++i) {
    MixerRecord& r = state.mixers[i];
    if (r.source.empty()) {
      slot = &r;
      break;
    }
    if (i == state.followed_mixer || !unheard_for_limit(r, state.pause, now)) continue;
    const auto known = last_known(r.heard);
    if (!slot || (known && (!oldest || *known < *oldest))) {
      slot = &r;
      oldest = known;
    }
  }
  if (!slot) return nullptr;
  *slot = MixerRecord{};
  slot->source.assign(source);  // an IPv4 text fits the string's own buffer
  slot->heard.at = now;
  return slot;
}

bool take_newer(std::optional<rt::Instant>& at, rt::Instant now) {
  if (at && now < *at) return false;
  at = now;
  return true;
}

void follow_told_mixer(ObserverState& state, rt::Instant now) {
  if (const MixerRecord* r = told_mixer(state, now)) {
    state.followed_mixer = static_cast<std::size_t>(r - state.mixers.data());
  }
}

bool mixer_state_datagram(std::span<const std::uint8_t> d) {
  if (!has_magic(d)) return false;
  const std::uint8_t type = d[kTypeOffset];
  return (type == kTypeMixer && d.size() >= kDjmStatusMinSize) ||
         (type == kTypeOnAir && d.size() == kOnAirSize);
}

void note_mixer_heard(ObserverState& state, std::string_view source, rt::Instant now) {
  for (MixerRecord& r : state.mixers) {
    if (!r.source.empty() && r.source == source) {
      stamp(r.heard.at, now);
      follow_told_mixer(state, now);
      return;
    }
  }
}

std::optional<MixerLevels> mixer_levels(const ObserverState& state) {
  const MixerRecord& r = state.mixers[state.followed_mixer];
  if (r.source.empty() || !r.heard.levels_at) return std::nullopt;
  return MixerLevels{r.source, r.heard.levels_at, r.mixer_channels, r.crossfader};
}

void carry_mixer_levels(ObserverState& state, const MixerLevels& levels) {
  MixerRecord& r = state.mixers[0];
  r = MixerRecord{};
  r.source = levels.source;
  r.mixer_channels = levels.channels;
  r.crossfader = levels.crossfader;
  // Not heard in this run yet: the levels stand for nothing until the mixer is.
  r.heard.levels_at = levels.at;
  state.followed_mixer = 0;
}

void forget_mixer(ObserverState& state, std::string_view source) {
  for (MixerRecord& r : state.mixers) {
    if (!r.source.empty() && r.source == source) r = MixerRecord{};
  }
}

}  // namespace prolink
