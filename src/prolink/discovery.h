#pragma once
// Discovery on UDP 50000: the keepalives of the DJ network, other bridges and
// their Link IDs, registration of players and mixers, and their loss.
//
// Discovery holds the discovery loop's private tables and does the work of
// one datagram and of one housekeeping pass, given the instant; the loop
// (Observer::discover_loop) only receives and calls it. It is used from that
// one task only. It takes the deck model's lock for single updates and calls
// the callbacks after releasing it.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "prolink/deck_verdict.h"
#include "prolink/observer.h"
#include "rt/clock.h"
#include "rt/rate_limit.h"

namespace prolink {

// Another bridge heard on the discovery port: the Link ID its keepalive
// marker carries and when it was last heard.
struct OtherBridge {
  std::uint8_t link_id = 0;
  rt::Instant last_heard{};
};
using OtherBridges = std::map<std::string, OtherBridge, std::less<>>;

// Bounds of the tables keyed by sender addresses. Senders are whatever the
// network claims, so a flood of invented addresses must not grow them without
// end. Real networks stay far below: a few dozen devices, at most 255 decks.
inline constexpr std::size_t kMaxTrackedSenders = 1024;  // per private table of the loop
inline constexpr std::size_t kMaxMappedAddresses = 256;  // player_by_ip

// Devices one sender address may register: an all-in-one unit announces two
// players and its mixer from one address.
inline constexpr std::size_t kMaxDevicesPerAddress = 3;
// Decks numbered outside 1..6 (mixers, among them the usual number 33) the
// deck model holds at once, live or gone. Players are bounded by their numbers.
inline constexpr std::size_t kMaxOtherDevices = 8;

// Whether `sender` may register device `number` now. A number the sender
// already holds is always admitted. A new one is refused beyond the sender's
// share; a new number outside 1..6 beyond kMaxOtherDevices takes the place of
// a gone one (`evict`), else it is refused. A number another device holds
// while it is on the link (present()) is refused: two players set to one
// number would each take the deck from the other at every packet. Read lock.
struct DeviceAdmission {
  bool admitted = false;
  std::optional<std::uint8_t> evict;  // a gone deck to drop first
  std::string_view reason;            // why not, when refused
};
DeviceAdmission admit_device(const ObserverState& state, std::string_view sender, std::uint8_t number,
                             rt::Instant now, const DeckLimits& limits);

// Once player_by_ip holds more than kMaxMappedAddresses entries, forgets every
// address that is no longer its deck's address (a player that moved, or an
// invented sender whose number another address has taken since). At most one
// address per deck remains. Write lock.
void forget_stale_addresses(ObserverState& state);

// The first of 1..8 not in the set; 1 when all are taken.
std::uint8_t lowest_free_link_id(const std::set<std::uint8_t>& in_use);

// Keeps `current` unless another bridge with a lower or equal address holds it
// (addresses compared as 32-bit numbers; unreadable ones count as 0); then the
// lowest free Link ID. A current value outside 1..8 always gives the lowest
// free one.
std::uint8_t choose_auto_link_id(std::uint8_t current, const OtherBridges& bridges,
                                 const asio::ip::address_v4& own);

// The Link ID in use: the pinned one when set, else the automatic one when
// set, else 1; values above 8 count as 8.
constexpr std::uint8_t link_id_in_use(std::uint8_t requested, std::uint8_t automatic) {
  const std::uint8_t v = requested != 0 ? requested : (automatic != 0 ? automatic : 1);
  return v > 8 ? 8 : v;
}

class Discovery {
 public:
  // `in` supplies the cells, the state, the callbacks and the timings; the own
  // address is fixed now and not followed later.
  Discovery(const LoopInputs& in, rt::Instant start);

  // One datagram of the discovery port from `sender` (dotted IPv4 text).
  void handle_datagram(std::span<const std::uint8_t> datagram, std::string_view sender, rt::Instant now);

  bool housekeeping_due(rt::Instant now) const {
    return now - last_housekeeping_ >= timings_.housekeeping_interval;
  }
  // Forgets silent bridges and NXS2 devices, gives the NXS2 warning and
  // declares lost every device whose status packets and keepalives both
  // stopped too long ago.
  void housekeeping(rt::Instant now);

  const OtherBridges& other_bridges() const { return other_bridges_; }

 private:
  using Stamps = std::map<std::string, rt::Instant, std::less<>>;
  bool expired(rt::Instant stamp, rt::Instant now) const;
  void drop_expired(Stamps& m, rt::Instant now);
  // Sets the sender's stamp; a new sender finds no room while the table is
  // full of unexpired entries.
  void stamp(Stamps& m, std::string_view sender, rt::Instant now);
  bool drop_expired_bridges(rt::Instant now);  // true when an entry went
  std::set<std::uint8_t> link_ids_in_use() const;
  void handle_bridge(std::string_view sender, std::uint8_t link_id, rt::Instant now);
  void register_device(std::string_view sender, std::uint8_t number, const std::string& name,
                       rt::Instant now);
  // A keepalive of a sender that registers nothing still tells that it is on the link.
  void note_heard(std::string_view sender, rt::Instant now);
  void scan_for_lost_devices(rt::Instant now);

  SharedObserverState state_;
  SharedByte requested_link_id_, auto_link_id_, devices_seen_;
  ObserverCallbacks callbacks_;
  ObserverTimings timings_;
  asio::ip::address_v4 own_addr_;
  std::string own_text_;

  OtherBridges other_bridges_;
  Stamps keepalive_peers_;
  Stamps nxs2_devices_;
  // The table of limits with this run's loss of a device.
  DeckLimits limits_;
  bool conflict_warned_ = false;
  std::uint8_t conflict_warned_id_ = 0;
  bool nxs2_warned_ = false;
  rt::Instant last_housekeeping_;
  rt::LogRateLimiter refusals_;  // refused registrations, per reason and sender
};

}  // namespace prolink
