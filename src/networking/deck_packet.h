#pragma once
// The one mapping from a deck copy to its QTN DeckPacket, and from the mixer
// block to the ControlPacket. Used by the push loops, the per-deck update task
// and the discovery re-push; pure and allocation-free.

#include <array>
#include <cstdint>

#include "networking/mixer_routing.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "qtn/messages.h"

namespace networking {

// The mixer block of the deck model, copied under the same read as the decks.
// `present`: a mixer is told of (prolink::told_mixer_levels); only then does
// a ControlPacket go out and a DeckPacket carry EQ values.
struct MixerBlock {
  std::array<prolink::MixerChannel, 6> channels{};
  double crossfader = 0;
  bool present = false;
};

// The levels of the mixer told of at `now`, each fader the channel's level.
MixerBlock copy_mixer(const prolink::ObserverState& state, rt::Instant now);

// How the whole bars of Position2 are counted. The push loops count from the
// bar's first beat; the per-deck update task and the re-push from beat 1.
// Both forms reach the QTN, so they stay apart on purpose.
enum class BarCount {
  FromBarStart,  // (beat_number - (beat_in_bar - 1)) / 4, not below 0
  FromBeatOne,   // (beat_number - 1) / 4
};

// Bar position: 0 whole bars at beat_number 0, else as `count` says; plus a
// quarter per beat after the first of the bar when beat_in_bar is known.
double bar_position(std::uint32_t beat_number, std::uint8_t beat_in_bar, BarCount count);

// The DeckPacket of one deck copy, numbered `deck_number`. EQ values come from
// that number's routed mixer channel while a mixer is present, else 0. The
// position and the play state are what may be told of it (prolink::tell()).
qtn::DeckPacket build_deck_packet(std::uint8_t deck_number, const prolink::DeckState& deck,
                                  const prolink::Told& told, const MixerBlock& mixer,
                                  const MixerRoutingTable* routing, BarCount count);

// The ControlPacket: upfaders of the channels routed to players 1..4, the crossfader.
qtn::ControlPacket build_control_packet(const MixerBlock& mixer, const SharedMixerRouting& routing);

}  // namespace networking
