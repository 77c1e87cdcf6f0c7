#include "networking/push_loops.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "networking/loop_events.h"
#include "prolink/deck_verdict.h"
#include "rt/runtime.h"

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

// The body of both loops, one cycle a call; `with_loop_events` is the Pro DJ Link
// form. Every datagram of a cycle leaves from that call, through one sender
// cycle (one route); a datagram the system had no buffer for is retried once
// within it.
class PushCycle {
 public:
  PushCycle(prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender,
            SharedMixerRouting routing, const PushLoopOptions& options, bool with_loop_events)
      : state_(std::move(state)),
        sender_(std::move(sender)),
        routing_(std::move(routing)),
        clock_(options.clock ? options.clock : rt::steady_clock()),
        pause_(options.wake_clock, options.period),
        out_(*sender_) {
    if (with_loop_events) tracker_.emplace(clock_);
    copy_.decks.reserve(8);
    told_of_.reserve(8);
    previous_decks_.reserve(16);
  }

  void run() {
    copy_model(state_, *clock_, pause_, copy_);
    const auto& decks = copy_.decks;
    const rt::Instant now = copy_.now;

    // One judgement of each copy, for its loop events and its packet alike.
    told_of_.resize(decks.size());
    for (std::size_t i = 0; i < decks.size(); ++i)
      told_of_[i] = prolink::tell(decks[i], copy_.devices, copy_.mark, now, prolink::kDeckLimits);

    out_.begin();
    if (tracker_) send_loop_events(now);
    if (!send_decks()) return;
    send_gone_decks();
    // Only while a mixer is told of: a mixer nobody hears has no levels to tell.
    if (copy_.mixer.present) (void)out_.send_control(build_control_packet(copy_.mixer, routing_), &pause_);
  }

 private:
  void send_loop_events(rt::Instant now) {
    const auto& decks = copy_.decks;
    for (std::size_t k = 0; k < decks.size(); ++k) {
      // Until it is current, the QTN keeps its last word on the deck's loop
      // too; an unheard or lost deck plays none.
      if (told_of_[k].verdict == prolink::DeckVerdict::NotYet) continue;
      const std::uint8_t player = decks[k].player;
      if (auto ev = tracker_->update(player, told_of_[k].looping, decks[k].loop_range, now))
        (void)out_.send_event(std::move(ev->event), player, std::move(ev->values));
    }
    for (const std::uint8_t player : previous_decks_) {
      const bool present =
          std::any_of(decks.begin(), decks.end(), [&](const auto& d) { return d.player == player; });
      if (present) continue;
      if (auto ev = tracker_->remove_deck(player))
        (void)out_.send_event(std::move(ev->event), player, std::move(ev->values));
    }
    previous_decks_.clear();
    for (const auto& d : decks) previous_decks_.push_back(d.player);
  }

  // False when a pause overtook the copy: nothing more of it is told.
  bool send_decks() {
    const auto& decks = copy_.decks;
    for (std::size_t i = 0; i < decks.size(); ++i) {
      const auto& d = decks[i];
      // The process was stopped since the copy: the copies are older than
      // the pause. The next cycle notices it and copies afresh.
      if (pause_.overdue()) return false;
      auto& mem = memory_[d.player];
      const prolink::Told& told = told_of_[i];
      const auto verdict = told.verdict;
      const bool present = verdict != prolink::DeckVerdict::Gone;
      const bool lost = std::exchange(mem.was_present, present) && !present;
      // Until it is current, the QTN keeps its last word for the deck.
      if (verdict == prolink::DeckVerdict::NotYet) continue;
      if (verdict == prolink::DeckVerdict::Current) mem.told_unheard = false;
      const bool stopped = memory_.exchange_playing(d.player, told.playing) && !told.playing;
      // A deck that stops because its player went unheard, and the deck of a
      // player that is lost, get one packet that says so: no report of the
      // player will. Sent here, after every packet that still said "playing".
      // A player lost after its deck went unheard has been told of already.
      const bool unheard_now = stopped && verdict == prolink::DeckVerdict::Unheard;
      if (!told.playing && !(lost && !mem.told_unheard) && !unheard_now) continue;
      const auto packet =
          build_deck_packet(d.player, d, told, copy_.mixer, routing_.get(), BarCount::FromBarStart);
      // The sender looks once more just before the datagram leaves; a packet
      // a stop overtook is not told, nor is any later one of this copy: the
      // copies are older than the pause, and the next cycle copies afresh.
      const auto sent = out_.send_deck(packet, &pause_);
      if (!sent && sent.error() == qtn::kOvertakenByAPause) {
        if (unheard_now) memory_.exchange_playing(d.player, true);
        if (lost) mem.was_present = true;
        return false;
      }
      if (unheard_now) mem.told_unheard = true;
      if (told.playing) mem.last_playing = packet;
    }
    return !pause_.overdue();
  }

  // A deck that left the model while playing (a StageLinQ device gone):
  // its last packet once more, no longer playing.
  void send_gone_decks() {
    const auto& decks = copy_.decks;
    std::uint8_t gone[256];
    std::size_t gone_count = 0;
    memory_.for_each_playing([&](std::uint8_t n) {
      const bool in_copy =
          std::any_of(decks.begin(), decks.end(), [&](const auto& d) { return d.player == n; });
      if (!in_copy) gone[gone_count++] = n;
    });
    for (std::size_t g = 0; g < gone_count; ++g) {
      const std::uint8_t n = gone[g];
      memory_.exchange_playing(n, false);
      memory_[n].was_present = false;
      qtn::DeckPacket packet = memory_[n].last_playing;
      packet.state = prolink::kPlayStateUnknown;
      (void)out_.send_deck(packet);
    }
  }

  prolink::SharedObserverState state_;
  std::shared_ptr<qtn::QtnSender> sender_;
  SharedMixerRouting routing_;
  std::shared_ptr<const rt::Clock> clock_;
  std::optional<loop_events::LoopEventTracker> tracker_;
  ModelCopy copy_;
  std::vector<prolink::Told> told_of_;  // what may be told of each copy, in its order
  std::vector<std::uint8_t> previous_decks_;
  DeckMemory memory_;
  rt::PauseWatch pause_;
  qtn::QtnSender::Cycle out_;
};

asio::awaitable<void> push_loop(prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender,
                                SharedMixerRouting routing, PushLoopOptions options, bool with_loop_events) {
  auto cycle = std::make_shared<PushCycle>(std::move(state), std::move(sender), std::move(routing), options,
                                           with_loop_events);
  if (options.thread) {
    // Named: g++ 12 destroys a capturing temporary inside a co_await twice.
    std::function<void()> step = [cycle = std::move(cycle)] { cycle->run(); };
    co_await options.thread->run(options.period, std::move(step));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);
    cycle->run();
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
