/*
 * Converts observer state into the units of the outgoing packets: percent to factor, milliseconds
 * to seconds, beats to bars. copy_mixer yields the MixerBlock that both builders read, and the
 * routing decides which mixer channel belongs to which player.
 */
#include "networking/deck_packet.h"

#include <algorithm>

#include "prolink/mixer_levels.h"

namespace networking {

MixerBlock copy_mixer(const prolink::ObserverState& state, rt::Instant now) {
  MixerBlock m;
  if (const auto told = prolink::told_mixer_levels(state, now)) m = {told->channels, told->crossfader, true};
  return m;
}

// Counts bars from zero, with the beat as a quarter fraction. Beat 5 with beat_in_bar 3 gives (5 -
// 2) / 4 = 0, so 0.5, under FromBarStart, but (5 - 1) / 4 = 1, so 1.5, otherwise.
double bar_position(std::uint32_t beat_number, std::uint8_t beat_in_bar, BarCount count) {
  const std::uint32_t into_bar = beat_in_bar >= 1 ? beat_in_bar - 1u : 0u;
  std::uint32_t whole = 0;
  if (beat_number != 0) {
    if (count == BarCount::FromBarStart) {
      // The comparison keeps the unsigned subtraction from wrapping when beat_number is smaller
      // than into_bar.
      whole = (into_bar > beat_number ? 0u : beat_number - into_bar) / 4u;
    } else {
      whole = (beat_number - 1u) / 4u;
    }
  }
  const double fraction = beat_in_bar != 0 ? (beat_in_bar - 1) * 0.25 : 0.0;
  return whole + fraction;
}

qtn::DeckPacket build_deck_packet(std::uint8_t deck_number, const prolink::DeckState& deck,
                                  const prolink::Told& told, const MixerBlock& mixer,
                                  const MixerRoutingTable* routing, BarCount count) {
  qtn::DeckPacket p;
  // A pitch of +6 percent becomes 1.06.
  p.pitch = deck.pitch_percent / 100.0 + 1.0;
  p.position = told.position_ms / 1000.0;
  p.position2 = bar_position(deck.beat_number, deck.beat_in_bar, count);
  p.bpm = deck.effective_bpm;
  p.length = deck.track_length_ms / 1000.0;
  // A zero length gives 0 instead of a division by zero.
  p.normalized_position = p.length > 0 ? std::clamp(p.position / p.length, 0.0, 1.0) : 0.0;
  // Without mixer levels, routing or a channel for this deck, the EQ fields keep the packet's
  // defaults.
  if (mixer.present && routing != nullptr) {
    if (const auto ch = find_mixer_channel_for_player(*routing, deck_number)) {
      const prolink::MixerChannel& rec = mixer.channels[*ch];
      p.eq_low = static_cast<float>(rec.eq_low);
      p.eq_mid = static_cast<float>(rec.eq_mid);
      p.eq_high = static_cast<float>(rec.eq_high);
    }
  }
  p.deck = deck_number;
  p.beat = deck.beat_in_bar;
  p.state = told.play_state;
  return p;
}

qtn::ControlPacket build_control_packet(const MixerBlock& mixer, const SharedMixerRouting& routing) {
  const auto fader_of = [&](std::uint8_t player) {
    const auto ch = find_mixer_channel_for_player(routing, player);
    // A player with no routed channel reports a closed fader.
    return ch ? mixer.channels[*ch].fader : 0.0;
  };
  qtn::ControlPacket p;
  p.upfader_a = fader_of(1);
  p.upfader_b = fader_of(2);
  p.upfader_c = fader_of(3);
  p.upfader_d = fader_of(4);
  p.crossfader = mixer.crossfader;
  p.active = 0;
  return p;
}

}  // namespace networking
