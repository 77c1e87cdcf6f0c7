#include "networking/push_loops.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "networking/loop_events.h"
#include "prolink/deck_verdict.h"

namespace networking {

namespace {

// What the loop remembers of each deck number from one cycle to the next, all in one place.
class DeckMemory {
 public:
  struct Entry {
    bool told_unheard = false;       // the last packet said its player went unheard
    bool was_present = false;        // its player was there at the last look
    qtn::DeckPacket last_playing{};  // the last packet that said playing
  };
  Entry& operator[](std::uint8_t deck) { return entries_[deck]; }
  // The last packet sent of the deck said playing.
  bool was_playing(std::uint8_t deck) const { return (playing_[deck / 64] >> (deck % 64)) & 1; }
  // Sets it and returns what it was.
  bool exchange_playing(std::uint8_t deck, bool playing) {
    const bool was = was_playing(deck);
    const std::uint64_t bit = std::uint64_t{1} << (deck % 64);
    playing_[deck / 64] = playing ? playing_[deck / 64] | bit : playing_[deck / 64] & ~bit;
    return was;
  }
  // The decks whose last packet said playing, in deck order (kept as bits, so the
  // vanished decks are found without walking every number).
  template <typename F>
  void for_each_playing(F f) const {
    for (std::size_t w = 0; w < playing_.size(); ++w)
      for (std::uint64_t bits = playing_[w]; bits; bits &= bits - 1)
        f(static_cast<std::uint8_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
  }

 private:
  std::array<Entry, 256> entries_{};
  std::array<std::uint64_t, 4> playing_{};
};

// One look at the model: every deck, the mixer block and the pause mark. The clocks
// are read with the decks, so that a copy never sees a pause the loop has not noticed;
// after a pause, as after a start, nothing heard before it is current: the model notes
// its end before the copies, so that the bridge's own silence is no player's, for
// every reader.
struct ModelCopy {
  std::vector<prolink::DeckState> decks;  // reused every cycle: a steady deck set copies without allocating
  prolink::DeviceTable devices;           // the records the copies point at
  MixerBlock mixer;
  rt::PauseMark mark;
  rt::Instant now;
};

void copy_model(const prolink::SharedObserverState& state, const rt::Clock& clock, rt::PauseWatch& pause,
                ModelCopy& out) {
  {
    auto guard = state->read();
    out.now = clock.now();
    if (!pause.paused()) {
      prolink::copy_all_decks(*guard, out.decks, out.devices);
      out.mixer = copy_mixer(*guard, out.now);
      out.mark = guard->pause;
      return;
    }
  }
  auto guard = state->write();
  out.now = clock.now();
  prolink::note_pause_end(*guard, out.now);
  prolink::copy_all_decks(*guard, out.decks, out.devices);
  out.mixer = copy_mixer(*guard, out.now);
  out.mark = guard->pause;
}

// The body of both loops; `with_loop_events` is the Pro DJ Link form. A cycle is one
// wake: after the timer, every datagram of the cycle leaves from this resume, through
// one sender cycle (one route); only a datagram the system had no buffer for waits.
asio::awaitable<void> push_loop(prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender,
                                SharedMixerRouting routing, PushLoopOptions options, bool with_loop_events) {
  const auto clock = options.clock ? options.clock : rt::steady_clock();
  std::optional<loop_events::LoopEventTracker> tracker;
  if (with_loop_events) tracker.emplace(clock);
  ModelCopy copy;
  std::vector<prolink::Told> told_of;  // what may be told of each copy, in its order
  std::vector<std::uint8_t> previous_decks;
  DeckMemory memory;
  copy.decks.reserve(8);
  told_of.reserve(8);
  previous_decks.reserve(16);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  rt::PauseWatch pause(options.wake_clock, options.period);
  qtn::QtnSender::Cycle out(*sender);

  for (;;) {
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);
    copy_model(state, *clock, pause, copy);
    const auto& decks = copy.decks;
    const rt::Instant now = copy.now;

    // One judgement of each copy, for its loop events and its packet alike.
    told_of.resize(decks.size());
    for (std::size_t i = 0; i < decks.size(); ++i)
      told_of[i] = prolink::tell(decks[i], copy.devices, copy.mark, now, prolink::kDeckLimits);

    out.begin();
    if (tracker) {
      for (std::size_t k = 0; k < decks.size(); ++k) {
        // Until it is current, the QTN keeps its last word on the deck's loop
        // too; an unheard or lost deck plays none.
        if (told_of[k].verdict == prolink::DeckVerdict::NotYet) continue;
        const std::uint8_t player = decks[k].player;
        if (auto ev = tracker->update(player, told_of[k].looping, decks[k].loop_range, now)) {
          (void)out.send_event(std::move(ev->event), player, std::move(ev->values));
          if (out.must_retry()) (void)co_await out.retry();
        }
      }
      for (const std::uint8_t player : previous_decks) {
        const bool present =
            std::any_of(decks.begin(), decks.end(), [&](const auto& d) { return d.player == player; });
        if (present) continue;
        if (auto ev = tracker->remove_deck(player)) {
          (void)out.send_event(std::move(ev->event), player, std::move(ev->values));
          if (out.must_retry()) (void)co_await out.retry();
        }
      }
      previous_decks.clear();
      for (const auto& d : decks) previous_decks.push_back(d.player);
    }

    bool overtaken = false;
    for (std::size_t i = 0; i < decks.size(); ++i) {
      const auto& d = decks[i];
      // The process was stopped since the copy: the copies are older than
      // the pause. The next cycle notices it and copies afresh.
      if (pause.overdue()) break;
      auto& mem = memory[d.player];
      const prolink::Told& told = told_of[i];
      const auto verdict = told.verdict;
      const bool present = verdict != prolink::DeckVerdict::Gone;
      const bool lost = std::exchange(mem.was_present, present) && !present;
      // Until it is current, the QTN keeps its last word for the deck.
      if (verdict == prolink::DeckVerdict::NotYet) continue;
      if (verdict == prolink::DeckVerdict::Current) mem.told_unheard = false;
      const bool stopped = memory.exchange_playing(d.player, told.playing) && !told.playing;
      // A deck that stops because its player went unheard, and the deck of a
      // player that is lost, get one packet that says so: no report of the
      // player will. Sent here, after every packet that still said "playing".
      // A player lost after its deck went unheard has been told of already.
      const bool unheard_now = stopped && verdict == prolink::DeckVerdict::Unheard;
      if (!told.playing && !(lost && !mem.told_unheard) && !unheard_now) continue;
      const auto packet =
          build_deck_packet(d.player, d, told, copy.mixer, routing.get(), BarCount::FromBarStart);
      // The sender looks once more just before the datagram leaves; a packet
      // a stop overtook is not told, nor is any later one of this copy: the
      // copies are older than the pause, and the next cycle copies afresh.
      auto sent = out.send_deck(packet, &pause);
      if (out.must_retry()) sent = co_await out.retry();
      if (!sent && sent.error() == qtn::kOvertakenByAPause) {
        if (unheard_now) memory.exchange_playing(d.player, true);
        if (lost) mem.was_present = true;
        overtaken = true;
        break;
      }
      if (unheard_now) mem.told_unheard = true;
      if (told.playing) mem.last_playing = packet;
    }
    if (overtaken || pause.overdue()) continue;
    // A deck that left the model while playing (a StageLinQ device gone):
    // its last packet once more, no longer playing.
    std::uint8_t gone[256];
    std::size_t gone_count = 0;
    memory.for_each_playing([&](std::uint8_t n) {
      const bool in_copy =
          std::any_of(decks.begin(), decks.end(), [&](const auto& d) { return d.player == n; });
      if (!in_copy) gone[gone_count++] = n;
    });
    for (std::size_t g = 0; g < gone_count; ++g) {
      const std::uint8_t n = gone[g];
      memory.exchange_playing(n, false);
      memory[n].was_present = false;
      qtn::DeckPacket packet = memory[n].last_playing;
      packet.state = prolink::kPlayStateUnknown;
      (void)out.send_deck(packet);
      if (out.must_retry()) (void)co_await out.retry();
    }
    // Only while a mixer is told of: a mixer nobody hears has no levels to tell.
    if (copy.mixer.present) {
      (void)out.send_control(build_control_packet(copy.mixer, routing), &pause);
      if (out.must_retry()) (void)co_await out.retry();
    }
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
