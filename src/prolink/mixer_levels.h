#pragma once
// What the mixer block tells its readers: the levels of one mixer.
//
// A mixer may send two kinds of packet: fader levels with its EQ values and
// crossfader (type 0x39 on the status port) and on-air flags (type 0x03 on
// the beat port). Each mixer's packets go into a record of that mixer
// (MixerRecord), dated by the record of its stream (MixerHeard). Nothing
// makes a mixer repeat its levels while the faders rest, so its last levels
// hold, all of them, for as long as it is heard: within the mixer row's silence by any
// packet of its own, a keepalive on the discovery port included. Its on-air
// flags (1.0 / 0.0) stand for a channel's level only where it sent no fader
// levels. Once nothing of it has been heard for the mixer row's silence it is told of
// no more, and neither is anything else until a mixer is heard again: the
// QTN gets no ControlPacket, and DeckPackets no EQ values, rather than a
// level nobody sent. Its next packet, a keepalive included, brings its last
// levels back.
//
// With two mixers on the link, the levels told are the followed mixer's for
// as long as it is heard; another mixer's take over only once the followed
// one has been unheard for the mixer row's silence, and that one is followed from then
// on. The bridge's own pause (rt::PauseMark) is no mixer's silence.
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
#include "prolink/deck_verdict.h"
#include "rt/clock.h"

namespace prolink {

// The record's mixer has been heard, by any packet, at most the mixer row's silence
// before `now` in this run; the bridge's own pause (`pause`) is no mixer's
// silence.
bool mixer_heard(const MixerRecord& record, const rt::PauseMark& pause, rt::Instant now);

// The record whose levels are told at `now`: the followed mixer's while it
// is heard; once it has been unheard for the mixer row's silence (counted from the
// latest instant known of it, and not before the bridge's own pause ended),
// the first record of a mixer that is heard; none otherwise. Read lock.
const MixerRecord* told_mixer(const ObserverState& state, rt::Instant now);

// The told mixer's channels, each fader the channel's level (the fader as
// sent, or where the mixer sent no fader levels its on-air flag as 1.0 /
// 0.0), and its crossfader.
struct ToldMixer {
  std::array<MixerChannel, 6> channels{};
  double crossfader = 0;
};

// What the mixer block tells at `now`; nothing while no mixer is told of.
// Allocation-free. Read lock.
std::optional<ToldMixer> told_mixer_levels(const ObserverState& state, rt::Instant now);

// The levels of channels 1..6 at `now` (0.0 while no mixer is told of). Read lock.
std::array<double, 6> channel_levels(const ObserverState& state, rt::Instant now);

// A packet of mixer state (fader levels or on-air flags) from `source`
// arrived at `now`: the record it goes into, its mixer noted heard. A new
// mixer takes a free slot, else that of a mixer unheard for the mixer row's silence
// (never the followed one's); none when every slot holds a mixer on the link.
// The caller then dates the packet's kind (take_newer) and calls
// follow_told_mixer. Write lock.
MixerRecord* mixer_record_for(ObserverState& state, std::string_view source, rt::Instant now);

// Whether a state that arrived at `now` replaces the one of its kind dated
// `at` (not when that one is newer); if so, `at` becomes `now`.
bool take_newer(std::optional<rt::Instant>& at, rt::Instant now);

// After any packet of a mixer: the mixer told of at `now` is the followed
// one from now on. Write lock.
void follow_told_mixer(ObserverState& state, rt::Instant now);

// A datagram of mixer state (fader levels or on-air flags): the receive
// loops keep it however long it waited in their socket.
bool mixer_state_datagram(std::span<const std::uint8_t> datagram);

// Any packet from `source` at `now` (a level, an on-air flag, a keepalive):
// the record of that mixer, if there is one, knows it is still on the link.
// Write lock.
void note_mixer_heard(ObserverState& state, std::string_view source, rt::Instant now);

// The fader levels of the followed mixer, as last sent: a record of that
// mixer, kept for the bridge's next run of the same mode (a mixer that sends
// levels only when a fader moves does not send them again for a restart of
// ours).
struct MixerLevels {
  std::string source;  // the mixer that sent them
  std::optional<rt::Instant> at;
  std::array<MixerChannel, 6> channels{};
  double crossfader = 0;
};

// The levels the state holds, when the followed mixer sent any. Read lock.
std::optional<MixerLevels> mixer_levels(const ObserverState& state);

// A new run's model takes the levels back, as the record of the mixer it
// follows. They read as that mixer's once this run hears it (any packet of
// its own), until its next level packet replaces them; another mixer never
// takes them, nor the faders before that mixer has been unheard for
// the mixer row's silence of this run. Write lock.
void carry_mixer_levels(ObserverState& state, const MixerLevels& levels);

// The mixer at `source` was lost (prolink::present()): its record goes, so
// that when it is back its levels are unknown until it sends them (a mixer
// that rebooted starts from its own). Write lock.
void forget_mixer(ObserverState& state, std::string_view source);

}  // namespace prolink
