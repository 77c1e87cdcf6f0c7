#pragma once
// The level of each mixer channel, as the mixer block tells it to its readers.
//
// A mixer may send two kinds of packet a few times a second each: fader
// levels (type 0x39 on the status port) and on-air flags (type 0x03 on the
// beat port). Both feed the channel's level, so they must not take turns: a
// channel's level is its fader level while fader levels arrive, its on-air
// flag (1.0 / 0.0) while only on-air flags arrive, and 0.0 once the mixer has
// been silent for kMixerSilence, so that no channel of a mixer nobody hears
// stays claimed open. With two mixers on the link each kind follows the mixer
// it heard first until that one falls silent.

#include <array>
#include <chrono>
#include <string_view>

#include "prolink/deck_model.h"
#include "rt/clock.h"

namespace prolink {

// Longer than any gap of a mixer's periodic packets under loss, so a short
// cable pull changes nothing.
inline constexpr rt::Duration kMixerSilence = std::chrono::seconds(4);

// Whether the feed's last packet came at most kMixerSilence before `now`.
bool mixer_feed_live(const MixerFeed& feed, rt::Instant now);

// Whether a packet of the feed's kind from `source`, received at `now`, is
// applied: yes from the mixer the feed follows, or from any mixer once that
// one has fallen silent. An applied packet stamps the feed (and makes it
// follow `source`). Write lock.
bool take_mixer_packet(MixerFeed& feed, std::string_view source, rt::Instant now);

// The levels of channels 1..6 at `now`. Read lock.
std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now);

}  // namespace prolink
