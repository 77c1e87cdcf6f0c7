#pragma once
// What the observer's tasks share: the periods, the running flag and the one
// context of a device connection, with its queue of download requests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "prolink/deck_model.h"
#include "rt/broadcast.h"
#include "rt/clock.h"
#include "rt/task.h"
#include "stagelinq/admission.h"
#include "stagelinq/download_queue.h"
#include "stagelinq/observer_api.h"
#include "stagelinq/wire.h"

namespace stagelinq {

using Millis = std::chrono::milliseconds;

// The observer's periods. The defaults are the product's; tests shorten them.
struct Timings {
  AdmissionLimits admission;
  Millis discovery_receive{1000};  // one receive of the discovery loop
  Millis announce_every{1000};
  Millis admission_pause{500};  // before each admitted device's task starts
  // A discovery announcement that waited longer in the socket is not news.
  Millis queue_age_limit{2000};
  Millis connect_timeout{5000};
  Millis greeting_deadline{15000};
  Millis greeting_read{5000};
  Millis directory_deadline{10000};
  Millis directory_read{5000};  // for a message id, and again for its rest
  // Once StateMap and BeatInfo are announced, the directory waits this long
  // for another announcement: a device sends all of its own in one go.
  Millis directory_settle{100};
  Millis keepalive_every{1000};
  Millis keepalive_read{100};
  Millis statemap_read{5000};
  Millis reclaim_every{1000};  // a displaced StateMap client looks for its decks this often
  // The values of a load are gathered until the track is whole, or until
  // none of them has changed for load_gather (a value sent again unchanged is
  // no news), at most load_gather_cap from the first. A slow device spreads a
  // load over a second or more, 450 ms between two values at worst: the
  // window is longer than that, and short enough that a load is told within
  // half a second of its last value.
  Millis load_gather{470};
  // Past the 1.5 s over which the slowest device spreads one load, with room
  // for a stall of the bridge while it is read; the deck is held back no longer.
  Millis load_gather_cap{2000};
  Millis beatinfo_read{3000};
  // The longest wait before a BeatInfo client that ended starts again.
  Millis beatinfo_retry_cap{2000};
  Millis beatinfo_report_every{5};  // the deck push period
  Millis ft_sources_deadline{10000};
  Millis ft_sources_read{5000};
  Millis ft_sources_retry{2000};
  // Asking again for sources while requests wait for one: from ft_sources_retry, doubling to this.
  Millis ft_sources_backoff_cap{30000};
  Millis ft_request_wait{1000};
  Millis ft_transfer_id{10000};
  Millis ft_chunk{60000};  // without a new chunk; a transfer has no other limit
  // A download looks at its limits at least this often. One of its waits for
  // the device that took rt::kPauseAfter longer than it may on the boot clock
  // was a pause of the bridge itself.
  Millis ft_poll{1000};
  // A download that failed in a way worth another try is asked for again
  // after this pause, doubling up to the cap.
  Millis ft_retry_first{2000};
  Millis ft_retry_cap{30000};
  Millis ft_reconnect{2000};   // before the file-transfer service is opened again
  Millis write_timeout{5000};  // one whole write to a device
  Millis client_end{2000};     // an aborted service client's wait at the connection's end
};

// How the downloads tell time. `clock` dates their limits. `pause_end`, when
// set, reads the bridge's pause watermark (an instant of `clock`); beside it
// each download finds the pauses it lived through itself from its waits on
// `boot`. A limit counts from the later of its start and the end of the last
// pause: the bridge's pause is nobody's stall. This is the one place where
// the file-transfer client learns of pauses.
struct FtClocks {
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  std::shared_ptr<const rt::Clock> boot = rt::boot_clock();
  std::function<rt::Instant()> pause_end;
};

// False once the observer was told to stop; never true again.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;
// The first of a device's two decks (2p - 1 for player p), 0 while it has none.
using DeckBase = std::shared_ptr<std::atomic<std::uint8_t>>;

inline bool is_running(const RunningFlag& f) { return f->load(std::memory_order_acquire); }

struct DeviceContext;

// Starters of the three service clients. The connection starts each one it
// holds for a service the device offers, keeps the task and, at its end,
// aborts and joins it. An empty starter starts nothing.
struct ServiceClients {
  std::function<rt::Task(const DeviceContext& ctx, std::uint16_t port)> statemap;
  std::function<rt::Task(const DeviceContext& ctx, std::uint16_t port)> beatinfo;
  std::function<rt::Task(const DeviceContext& ctx, std::uint16_t port, DownloadReceiver requests)>
      filetransfer;
};

// One device connection's parameters, shared by the discovery loop's task for
// the device and the connection it runs. `callbacks` never holds on_warning.
struct DeviceContext {
  DiscoveredDevice device;
  Token token{};
  Ipv4 interface_ip;
  prolink::SharedObserverState state;
  RunningFlag running;
  DeckBase deck_base;
  DownloadSender download_tx;                    // this connection's own queue
  std::shared_ptr<std::atomic<bool>> connected;  // set once the directory connection is open
  std::uint8_t slot = 0;
  bool is_retry = false;
  StageLinqCallbacks callbacks;
  Timings timings;
  ServiceClients clients;
  // Unique per connection in the process: marks the decks this connection owns.
  std::uint64_t connection_id = 0;
  // Raised by the discovery run when the device is gone or came back elsewhere.
  SharedEndSignal end;
  // Given fresh to each start of a service client, which sets it once it has
  // reached its service: a client that ends after that starts again at once.
  std::shared_ptr<std::atomic<bool>> client_reached;
  FtClocks ft_clocks{};
};

// Which decks a connection owns, read under the deck model's lock.
inline bool owns_deck(const prolink::ObserverState& st, std::uint8_t deck, std::uint64_t connection) {
  const auto it = st.deck_owner.find(deck);
  return it != st.deck_owner.end() && it->second == connection;
}

}  // namespace stagelinq
