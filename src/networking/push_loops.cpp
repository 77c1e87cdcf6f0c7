#include "networking/push_loops.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "networking/loop_events.h"

namespace networking {

MixerBlock copy_mixer(const prolink::ObserverState& state) {
  return MixerBlock{state.mixer_channels, state.crossfader, state.mixer_present};
}

double push_position2(std::uint32_t beat_number, std::uint8_t beat_in_bar) {
  const std::uint32_t k = beat_in_bar >= 1 ? beat_in_bar - 1u : 0u;
  const std::uint32_t whole = beat_number == 0 ? 0u : (k > beat_number ? 0u : beat_number - k) / 4u;
  const double fraction = beat_in_bar != 0 ? (beat_in_bar - 1) * 0.25 : 0.0;
  return whole + fraction;
}

qtn::DeckPacket build_deck_packet(const prolink::DeckState& deck, const MixerBlock& mixer,
                                  const SharedMixerRouting& routing, double position2) {
  qtn::DeckPacket p;
  p.pitch = deck.pitch_percent / 100.0 + 1.0;
  p.position = deck.position_ms / 1000.0;
  p.position2 = position2;
  p.bpm = deck.effective_bpm;
  p.length = deck.track_length_ms / 1000.0;
  p.normalized_position = p.length > 0 ? std::clamp(p.position / p.length, 0.0, 1.0) : 0.0;
  if (mixer.present) {
    if (const auto ch = find_mixer_channel_for_player(routing, deck.player)) {
      const prolink::MixerChannel& rec = mixer.channels[*ch];
      p.eq_low = static_cast<float>(rec.eq_low);
      p.eq_mid = static_cast<float>(rec.eq_mid);
      p.eq_high = static_cast<float>(rec.eq_high);
    }
  }
  p.deck = deck.player;
  p.beat = deck.beat_in_bar;
  p.state = deck.play_state;
  return p;
}

qtn::ControlPacket build_control_packet(const MixerBlock& mixer, const SharedMixerRouting& routing) {
  const auto fader_of = [&](std::uint8_t player) {
    const auto ch = find_mixer_channel_for_player(routing, player);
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

namespace {

// The body of both loops; `with_loop_events` is the Pro DJ Link form.
asio::awaitable<void> push_loop(prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender,
                                SharedMixerRouting routing, PushLoopOptions options, bool with_loop_events) {
  const auto clock = options.clock ? options.clock : rt::steady_clock();
  std::optional<loop_events::LoopEventTracker> tracker;
  if (with_loop_events) tracker.emplace(clock);
  // Reused every cycle, so a steady deck set copies without allocating.
  std::vector<prolink::DeckState> decks;
  std::vector<std::uint8_t> previous_decks;
  decks.reserve(8);
  previous_decks.reserve(16);
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);

    MixerBlock mixer;
    {
      auto guard = state->read();
      prolink::copy_all_decks(*guard, clock->now(), decks);
      mixer = copy_mixer(*guard);
    }

    if (tracker) {
      for (const auto& d : decks) {
        if (auto ev = tracker->update(d.player, d.looping, d.loop_range)) {
          (void)co_await sender->send_event(std::move(ev->event), d.player, std::move(ev->values));
        }
      }
      for (const std::uint8_t player : previous_decks) {
        const bool present =
            std::any_of(decks.begin(), decks.end(), [&](const auto& d) { return d.player == player; });
        if (present) continue;
        if (auto ev = tracker->remove_deck(player)) {
          (void)co_await sender->send_event(std::move(ev->event), player, std::move(ev->values));
        }
      }
      previous_decks.clear();
      for (const auto& d : decks) previous_decks.push_back(d.player);
    }

    for (const auto& d : decks) {
      if (!d.playing) continue;
      (void)co_await sender->send_deck(
          build_deck_packet(d, mixer, routing, push_position2(d.beat_number, d.beat_in_bar)));
    }
    if (mixer.present) (void)co_await sender->send_control(build_control_packet(mixer, routing));
  }
}

// The loop is one sequential coroutine and needs no strand of its own. Run on
// the pool's plain executor, which fits Asio's small executor buffer, its
// waits and resumptions do not copy a strand to the heap every cycle. An abort
// of the calling task reaches the loop through co_spawn's cancellation slot.
asio::awaitable<void> run_on_pool(asio::awaitable<void> loop) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = strand->get_inner_executor();
  }
  co_await asio::co_spawn(executor, std::move(loop), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ui_send_loop(std::shared_ptr<prolink::Observer> observer,
                                   std::shared_ptr<qtn::QtnSender> sender, SharedMixerRouting routing,
                                   PushLoopOptions options) {
  auto state = observer->state;
  co_await run_on_pool(push_loop(std::move(state), std::move(sender), std::move(routing), options, true));
}

asio::awaitable<void> ui_send_loop_statemap(prolink::SharedObserverState state,
                                            std::shared_ptr<qtn::QtnSender> sender,
                                            SharedMixerRouting routing, PushLoopOptions options) {
  co_await run_on_pool(push_loop(std::move(state), std::move(sender), std::move(routing), options, false));
}

}  // namespace networking
