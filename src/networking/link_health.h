#pragma once
// The link health loop (Pro DJ Link only): every period it looks for players
// that discovery sees but that send no status, marks them in the main window
// (PlayerSilent), explains the probable cause once per distinct finding
// (Warning, from the silent-player diagnosis) and clears the mark when a
// player stops being silent. A player that does send status but from outside
// the bound adapter's range (status arrives on every address) is reported once
// per finding (WrongAdapter, naming the adapter that reaches it), and its end is
// said once none of its players is left (gone, or in range now). One task; the
// deck model's read lock is held only to copy a few fields per deck.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "networking/gui_command.h"
#include "platform/interfaces.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace networking {

struct LinkHealthOptions {
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds silent_after{
      std::chrono::duration_cast<std::chrono::milliseconds>(prolink::kDeckLimits.unsent_status)};
  std::shared_ptr<const rt::Clock> clock;                       // default steady
  std::shared_ptr<const platform::InterfaceSource> interfaces;  // default: this machine's
};

// Whether a deck counts as silent at `now`: a "CDJ"/"XDJ" name, and its
// device (the record the deck points at; none: no device) on the link
// without a status report since its first hearing, or its last one, within
// `silent_after` (prolink::present()).
bool is_silent(const prolink::DeckState& deck, const prolink::DeviceRecord* device, rt::Instant now,
               std::chrono::milliseconds silent_after, const rt::PauseMark& pause = {});

// Runs until aborted; ends at once, silently, when `bound_ip` is not IPv4.
asio::awaitable<void> link_health_loop(prolink::SharedObserverState state, std::string bound_ip,
                                       rt::Sender<GuiCommand> gui_tx, LinkHealthOptions options = {});

}  // namespace networking
