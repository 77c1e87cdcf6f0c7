#pragma once
// QTN discovery and re-push.
//
// A QTN announces itself with a type-9 datagram on port 7000. For each one,
// handle_discovery brings the QTN up to date through the shared QtnSender and
// the waveform manager (never by replying to the announcing address, which
// only identifies the client): the deck packet of every deck the push loops
// tell the QTN of (prolink::is_deck: a mixer's record is none; not playing
// once its player has gone unheard), metadata for every deck with a title or
// artist whose player is still heard, and the waveform of every loaded track
// the client has not been recorded as having. A client that is new, or back
// after 20 s of silence, first gets the waveform manager's duplicate
// suppression reset and the cue lists sent again.
//
// Owned and awaited by the listener task: no lock on the tables, which hold
// at most `max_clients` clients. The clock is injected so the expiry is
// testable.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "networking/deck_packet.h"
#include "networking/mixer_routing.h"
#include "prolink/deck_model.h"
#include "qtn/messages.h"
#include "qtn/sender.h"
#include "rt/clock.h"
#include "rt/rate_limit.h"
#include "waveform/manager_api.h"

namespace networking {

struct DiscoveryOptions {
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  rt::Duration client_expiry = std::chrono::seconds(20);
  // Clients remembered at once; the longest-silent one makes room for a new one.
  std::size_t max_clients = 256;
  // At most one full re-push this often: discoveries within it are served together when it ends.
  rt::Duration repush_interval = std::chrono::seconds(1);
};

class QtnDiscovery {
 public:
  using ClientKey = std::pair<asio::ip::address, std::uint8_t>;

  QtnDiscovery(waveform::SharedWaveformManager waveforms, std::shared_ptr<qtn::QtnSender> sender,
               prolink::SharedObserverState state, SharedMixerRouting routing, DiscoveryOptions options = {});

  // One discovery datagram from `source` (the port plays no part). A new
  // client's reset and cue re-push run at once; the full re-push runs now,
  // or, within the interval of the last one, later in repush_if_due() for
  // every client that asked meanwhile. Awaits every send and request in turn.
  asio::awaitable<void> handle_discovery(asio::ip::address source);
  // The deferred full re-push, once its interval has ended.
  asio::awaitable<void> repush_if_due();
  // When the deferred re-push is due; none while no client waits.
  std::optional<rt::Instant> repush_due_at() const;

  // A client whose latest discovery lies less than the expiry before now,
  // the bridge's own pause not counted.
  bool is_current_client(const asio::ip::address& addr) const;

  const std::map<asio::ip::address, rt::Instant>& client_last_seen() const { return client_last_seen_; }
  const std::map<ClientKey, std::string>& client_track_keys() const { return client_track_keys_; }

 private:
  bool client_expired(rt::Instant last_seen, rt::Instant now) const;
  waveform::SharedWaveformManager waveforms_;
  std::shared_ptr<qtn::QtnSender> sender_;
  prolink::SharedObserverState state_;
  SharedMixerRouting routing_;
  DiscoveryOptions options_;
  std::map<asio::ip::address, rt::Instant> client_last_seen_;
  std::map<ClientKey, std::string> client_track_keys_;
  rt::LogRateLimiter log_limits_;  // discovery lines, per sender
  // Clients waiting for the next full re-push, each with whether it was new.
  std::map<asio::ip::address, bool> pending_;
  std::optional<rt::Instant> last_full_repush_;
  std::uint64_t route_generation_ = 0;  // the sender's, when the tables were last valid

  asio::awaitable<void> full_repush();
  void forget_client(const asio::ip::address& gone);
};

}  // namespace networking
