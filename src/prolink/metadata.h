#pragma once
// Metadata requests: whether a deck still lacks its track's title or assets
// and is due to be asked again, which query packets one request consists of,
// and the request task that sends them and keeps the deck's bookkeeping.
//
// The answers come back as data packets on the status port; nothing here waits
// for them. metadata_query_due() and metadata_queries() are pure.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "prolink/deck_model.h"
#include "prolink/observer.h"
#include "rt/clock.h"
#include "rt/rate_limit.h"

namespace prolink {

struct MissingPayloads {
  bool waveform = false;
  bool beatgrid = false;
  bool cues = false;
  bool operator==(const MissingPayloads&) const = default;
};

// What to ask a player for: every query of the profile, or only those of the
// missing payloads.
struct MetaQuery {
  struct Full {
    bool operator==(const Full&) const = default;
  };
  struct Payloads {
    MissingPayloads missing;
    bool operator==(const Payloads&) const = default;
  };
  std::variant<Full, Payloads> value;

  static MetaQuery full() { return {Full{}}; }
  static MetaQuery payloads(MissingPayloads m) { return {Payloads{m}}; }
  bool is_full() const { return std::holds_alternative<Full>(value); }
  // "Full", or "Payloads(MissingPayloads { waveform: true, beatgrid: false, cues: false })".
  std::string debug_text() const;
  bool operator==(const MetaQuery&) const = default;
};

// One query packet of a request: bytes 36..39 (in wire order) and bytes 32,
// 34, 35 and 40 (the data kind asked for).
struct QuerySelector {
  std::array<std::uint8_t, 4> word{};
  std::uint8_t byte32 = 0, byte34 = 0, byte35 = 0, kind = 0;
  bool operator==(const QuerySelector&) const = default;
};

// Data kinds of the player's answers.
inline constexpr std::uint8_t kKindPreview = 3;
inline constexpr std::uint8_t kKindWaveform = 4;
inline constexpr std::uint8_t kKindCues = 5;
inline constexpr std::uint8_t kKindBeatgrid = 6;
inline constexpr std::uint8_t kKindLoop = 8;

// One deck found due.
struct MetaRequest {
  std::string ip;
  std::uint8_t player = 0;
  std::uint32_t track_id = 0;
  std::uint8_t track_slot = 0;
  TrackRef track;        // the deck's whole track, which the request is stamped with
  bool is_3000 = false;  // the deck's name contains "CDJ-3000" or "CDJ-1500X"
  MetaQuery query;
};

// Decks named like these get the second query profile.
bool uses_3000_profile(std::string_view name);

// Whether an answer belongs to the deck's current track: the deck holds a
// track, it is the one last asked for, and when the answer names a track
// (`named`, 0 = not given) it names that one. An answer that lands after the
// next track's query would otherwise be taken for the next track. No effects.
inline bool answers_current_track(const DeckState& deck, std::uint32_t named = 0) {
  return deck.track_id != 0 && deck.queried_track == deck.track() && (named == 0 || named == deck.track_id);
}

// Whether the deck is due for a request at `now`, and for what. No effects.
std::optional<MetaQuery> metadata_query_due(const DeckState& deck, rt::Instant now);

// When the sender loop sends a request to a player. A track's first request
// goes out in the first pass that finds it due, whatever other players were
// asked just before: its title, waveform and length must not wait behind
// another deck's request. A retry waits `spacing` after the player's previous
// request and after the last retry to any player (the retries that fall due
// in one pass go out together). A player's request never starts while its
// previous one is still being sent. Only the sender loop uses it.
class RequestSchedule {
 public:
  struct Due {
    std::uint8_t player = 0;
    bool first = false;  // the first request for the deck's track
    bool operator==(const Due&) const = default;
  };

  explicit RequestSchedule(rt::Duration spacing) : spacing_(spacing) {}

  // The players to send a request to at `now`, in the deck map's order.
  // `busy` tells whether a player's previous request is still being sent.
  // No effects. Read lock on the decks.
  std::vector<Due> due(const std::map<std::uint8_t, DeckState>& decks, rt::Instant now,
                       const std::function<bool(std::uint8_t)>& busy) const;
  // Those requests were started at `now`.
  void started(const std::vector<Due>& requests, rt::Instant now);

 private:
  rt::Duration spacing_;
  std::map<std::uint8_t, rt::Instant> last_to_player_;
  std::optional<rt::Instant> last_retry_;
};

// The ordered query selectors of one request.
std::vector<QuerySelector> metadata_queries(bool is_3000, std::uint32_t track_id, const MetaQuery& query);

// The 44-byte query packet of one selector for a player.
std::array<std::uint8_t, kQuerySize> build_selector_query(const Mac& mac, const QuerySelector& s,
                                                          std::uint8_t player, std::uint8_t track_slot,
                                                          std::uint8_t link_id);

// The request task: stamps every due deck (only `only_player`'s when it is
// not 0), then sends its queries to the player's port 50002, pausing `pause`
// after every packet. Runs to its end; it holds no lock while sending or
// sleeping. Failed sends are reported through `on_log`, limited by
// `send_errors` when given.
asio::awaitable<void> send_metadata_requests(SharedUdpSocket socket, Mac mac, SharedObserverState state,
                                             std::function<void(const std::string&)> on_log,
                                             std::uint8_t link_id,
                                             std::shared_ptr<const rt::Clock> clock = rt::steady_clock(),
                                             std::chrono::milliseconds pause = std::chrono::milliseconds(30),
                                             std::shared_ptr<rt::LogRateLimiter> send_errors = nullptr,
                                             std::uint8_t only_player = 0);

}  // namespace prolink
