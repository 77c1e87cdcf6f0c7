#pragma once
// The level of each mixer channel, as the mixer block tells it to its readers.
//
// A mixer may send two kinds of packet: fader levels (type 0x39 on the status
// port) and on-air flags (type 0x03 on the beat port). Nothing makes it repeat
// its levels while the faders rest, so a level once heard holds for as long
// as its mixer is on the link: heard within kMixerSilence by any packet of
// its own, a keepalive on the discovery port included. The on-air flag
// (1.0 / 0.0) stands for a channel's level only while no fader level of a
// mixer on the link is known; and once the mixer is off the link every
// channel reads 0.0, so that none of a mixer nobody hears stays claimed open.
// The mixer's next packet brings its levels back. With two mixers on the link
// each kind follows the mixer it heard first until that one has sent none of
// the kind for kMixerSilence, so their packets do not take turns.
//
// A level or a flag is a state, not an event: the newest of each kind stays
// true until the next, however long it waited in a socket while the bridge
// did not listen. It is dated by its arrival, and an older one never
// overwrites a newer one.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prolink/deck_model.h"
#include "rt/clock.h"

namespace prolink {

// Longer than any gap of a mixer's keepalives under loss, so a short cable
// pull changes nothing.
inline constexpr rt::Duration kMixerSilence = std::chrono::seconds(4);

// Whether the feed's mixer was heard, by any packet, at most kMixerSilence
// before `now`; the bridge's own pause (`pause`) is no mixer's silence.
bool mixer_on_link(const MixerFeed& feed, const rt::PauseMark& pause, rt::Instant now);

// Whether a packet of the feed's kind from `source`, which arrived at `now`,
// is applied: yes from the mixer the feed follows unless a newer packet of
// the kind is applied already; from another mixer once the followed one has
// sent none of the kind for kMixerSilence, the bridge's own pause not
// counted. An applied packet stamps the feed (and makes it follow `source`).
// Write lock.
bool take_mixer_packet(MixerFeed& feed, const rt::PauseMark& pause, std::string_view source, rt::Instant now);

// A datagram of mixer state (fader levels or on-air flags): the receive
// loops keep it however long it waited in their socket.
bool mixer_state_datagram(std::span<const std::uint8_t> datagram);

// Any packet from `source` at `now` (a level, an on-air flag, a keepalive):
// the feeds that follow that mixer know it is still on the link. Write lock.
void note_mixer_heard(ObserverState& state, std::string_view source, rt::Instant now);

// The levels of channels 1..6 at `now`. Read lock.
std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now);

// The fader levels of the mixer the fader feed follows, as last sent: a
// record of that mixer, kept for the bridge's next run of the same mode (a
// mixer that sends levels only when a fader moves does not send them again
// for a restart of ours).
struct MixerLevels {
  std::string source;  // the mixer that sent them
  std::optional<rt::Instant> at;
  std::array<MixerChannel, 6> channels{};
  double crossfader = 0;
};

// The levels the state holds, when a mixer sent any. Read lock.
std::optional<MixerLevels> mixer_levels(const ObserverState& state);

// A new run's model takes the levels back. They read as that mixer's once
// this run hears it (any packet of its own), until its next level packet
// replaces them; another mixer never takes them. Write lock.
void carry_mixer_levels(ObserverState& state, const MixerLevels& levels);

}  // namespace prolink
