#pragma once
// The deck push loops: the periodic half of the bridge's traffic to the QTN.
//
// Each cycle sleeps first and then works (so the period is the pause plus the
// work): one read of the deck model copies every deck and the mixer block,
// the lock is released, and only then are the datagrams built and sent, in
// this order: loop events (Pro DJ Link only), the vanished decks' loop exits,
// one DeckPacket per playing deck that is current (and one more for
// a deck that stopped because its player went unheard, and for the deck of a
// player that is lost), one ControlPacket while a mixer is present.
//
// Hot path: a cycle is one wake of the loop. On the runtime's push threads a
// loop's thread sleeps and then runs the cycle, with no reactor and no
// coroutine in between. A steady cycle allocates nothing (the deck copies
// reuse their storage, the sender encodes into a per-thread buffer), sends
// every datagram from that one call on one route (qtn::QtnSender::Cycle),
// holds no lock while sending and logs nothing. Failed sends are dropped; the
// sender counts them.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "networking/deck_packet.h"
#include "networking/mixer_routing.h"
#include "prolink/deck_model.h"
#include "prolink/observer.h"
#include "qtn/messages.h"
#include "qtn/sender.h"
#include "rt/clock.h"

namespace rt {
class PeriodicThreads;
}

namespace networking {

// Which deck goes out, and when, is the deck verdict's (prolink/deck_verdict.h).
// A pause of the process is a gap between two cycles longer than the period
// plus rt::kPauseAfter, read on `wake_clock`, which also runs through a
// suspend; the loop notes it in the model's pause watermark, so that the
// bridge's own silence stops no deck.
struct PushLoopOptions {
  std::chrono::milliseconds period{10};
  std::shared_ptr<const rt::Clock> clock{};       // playhead extrapolation; default steady
  std::shared_ptr<const rt::Clock> wake_clock{};  // default rt::boot_clock()
  // Where the cycles run: on a thread of their own from these, the loop's task
  // only waiting for it; none: in the task, after a timer on its executor.
  std::shared_ptr<rt::PeriodicThreads> thread{};
};

// Pro DJ Link, every 10 ms: loop events, playing decks, control packet. Runs until aborted.
asio::awaitable<void> ui_send_loop(std::shared_ptr<prolink::Observer> observer,
                                   std::shared_ptr<qtn::QtnSender> sender, SharedMixerRouting routing,
                                   PushLoopOptions options = {});

// StageLinQ, every 5 ms: playing decks and control packet, no loop events. Runs until aborted.
asio::awaitable<void> ui_send_loop_statemap(
    prolink::SharedObserverState state, std::shared_ptr<qtn::QtnSender> sender, SharedMixerRouting routing,
    PushLoopOptions options = {.period = std::chrono::milliseconds(5)});

}  // namespace networking
