#include "networking/push_loops.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "networking/loop_events.h"
#include "prolink/deck_verdict.h"

namespace networking {

namespace {

// The body of both loops; `with_loop_events` is the Pro DJ Link form.
asio::awaitable<void> push_loop(prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender,
                                SharedMixerRouting routing, PushLoopOptions options, bool with_loop_events) {
  const auto clock = options.clock ? options.clock : rt::steady_clock();
  std::optional<loop_events::LoopEventTracker> tracker;
  if (with_loop_events) tracker.emplace(clock);
  // Reused every cycle, so a steady deck set copies without allocating.
  std::vector<prolink::DeckState> decks;
  prolink::DeviceTable devices;        // the records the copies point at
  std::vector<prolink::Told> told_of;  // what may be told of each copy, in its order
  std::vector<std::uint8_t> previous_decks;
  // By deck number: the last packet sent said playing, and that packet; the
  // last one said its player went unheard; its player was there; the cycle
  // that last copied it.
  std::array<bool, 256> was_playing{};
  std::array<bool, 256> told_unheard{};
  std::array<qtn::DeckPacket, 256> last_playing{};
  std::array<bool, 256> was_present{};
  std::array<std::uint64_t, 256> seen_in{};
  std::uint64_t cycles = 0;
  decks.reserve(8);
  told_of.reserve(8);
  previous_decks.reserve(16);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  rt::PauseWatch pause(options.wake_clock, options.period);
  rt::PauseMark mark;

  for (;;) {
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);
    MixerBlock mixer;
    rt::Instant now;
    bool paused = false;
    {
      auto guard = state->read();
      // The clocks are read with the decks, so that a copy never sees a
      // pause the loop has not noticed.
      now = clock->now();
      paused = pause.paused();
      if (!paused) {
        prolink::copy_all_decks(*guard, decks, devices);
        mixer = copy_mixer(*guard, now);
        mark = guard->pause;
      }
    }
    if (paused) {
      // After a pause, as after a start: nothing heard before it is current.
      // The model notes it before the copies, so that the bridge's own silence
      // is no player's, for every reader.
      auto guard = state->write();
      now = clock->now();
      prolink::note_pause_end(*guard, now);
      prolink::copy_all_decks(*guard, decks, devices);
      mixer = copy_mixer(*guard, now);
      mark = guard->pause;
    }

    // One judgement of each copy, for its loop events and its packet alike.
    told_of.resize(decks.size());
    for (std::size_t i = 0; i < decks.size(); ++i)
      told_of[i] = prolink::tell(decks[i], devices, mark, now, prolink::kDeckLimits);

    if (tracker) {
      for (std::size_t k = 0; k < decks.size(); ++k) {
        // Until it is current, the QTN keeps its last word on the deck's loop
        // too; an unheard or lost deck plays none.
        if (told_of[k].verdict == prolink::DeckVerdict::NotYet) continue;
        const std::uint8_t player = decks[k].player;
        if (auto ev = tracker->update(player, told_of[k].looping, decks[k].loop_range, now)) {
          (void)co_await sender->send_event(std::move(ev->event), player, std::move(ev->values));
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

    ++cycles;
    for (std::size_t i = 0; i < decks.size(); ++i) {
      const auto& d = decks[i];
      // The process was stopped since the copy: the copies are older than
      // the pause. The next cycle notices it and copies afresh.
      if (pause.overdue()) break;
      seen_in[d.player] = cycles;
      const prolink::Told& told = told_of[i];
      const auto verdict = told.verdict;
      const bool present = verdict != prolink::DeckVerdict::Gone;
      const bool lost = std::exchange(was_present[d.player], present) && !present;
      // Until it is current, the QTN keeps its last word for the deck.
      if (verdict == prolink::DeckVerdict::NotYet) continue;
      if (verdict == prolink::DeckVerdict::Current) told_unheard[d.player] = false;
      const bool stopped = std::exchange(was_playing[d.player], told.playing) && !told.playing;
      // A deck that stops because its player went unheard, and the deck of a
      // player that is lost, get one packet that says so: no report of the
      // player will. Sent here, after every packet that still said "playing".
      // A player lost after its deck went unheard has been told of already.
      const bool unheard_now = stopped && verdict == prolink::DeckVerdict::Unheard;
      if (!told.playing && !(lost && !told_unheard[d.player]) && !unheard_now) continue;
      const auto packet = build_deck_packet(d.player, d, told, mixer, routing.get(), BarCount::FromBarStart);
      // The sender looks once more just before the datagram leaves; a
      // packet a stop overtook is not told, and the next copy decides again.
      const auto sent = co_await sender->send_deck(packet, &pause);
      if (!sent && sent.error() == qtn::kOvertakenByAPause) {
        if (unheard_now) was_playing[d.player] = true;
        if (lost) was_present[d.player] = true;
        break;
      }
      if (unheard_now) told_unheard[d.player] = true;
      if (told.playing) last_playing[d.player] = packet;
    }
    if (pause.overdue()) continue;
    // A deck that left the model while playing (a StageLinQ device gone):
    // its last packet once more, no longer playing.
    for (std::size_t n = 0; n < was_playing.size(); ++n) {
      if (!was_playing[n] || seen_in[n] == cycles) continue;
      was_playing[n] = was_present[n] = false;
      qtn::DeckPacket gone = last_playing[n];
      gone.state = prolink::kPlayStateUnknown;
      (void)co_await sender->send_deck(gone);
    }
    // Only while a mixer is told of: a mixer nobody hears has no levels to tell.
    if (mixer.present) (void)co_await sender->send_control(build_control_packet(mixer, routing), &pause);
  }
}

}  // namespace

asio::awaitable<void> ui_send_loop(std::shared_ptr<prolink::Observer> observer,
                                   std::shared_ptr<qtn::QtnSender> sender, SharedMixerRouting routing,
                                   PushLoopOptions options) {
  auto state = observer->state;
  co_await push_loop(std::move(state), std::move(sender), std::move(routing), options, true);
}

asio::awaitable<void> ui_send_loop_statemap(prolink::SharedObserverState state,
                                            std::shared_ptr<qtn::QtnSender> sender,
                                            SharedMixerRouting routing, PushLoopOptions options) {
  co_await push_loop(std::move(state), std::move(sender), std::move(routing), options, false);
}

}  // namespace networking
