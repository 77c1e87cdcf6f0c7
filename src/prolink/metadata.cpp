/*
 * Decides when a deck's track metadata must be asked for and sends the query packets.
 * metadata_query_due judges a single deck from the tracks and times recorded in it;
 * RequestSchedule runs it over the deck map and adds spacing between retries.
 * send_metadata_requests runs it again, stamps the chosen decks and then sends what
 * metadata_queries lists. Those stamps are what the next judgement reads, so they are written
 * before the first packet leaves. What RequestSchedule::due returns has to be passed to started
 * when the requests begin, or the spacing has nothing to measure from.
 */
#include "prolink/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/interfaces.h"
#include "prolink/sender.h"
#include "rt/log.h"

namespace prolink {

namespace {

using namespace std::chrono_literals;

// While fragments arrive closer together than this, a transfer counts as running and nothing is
// asked again.
constexpr auto kFragmentQuiet = 1500ms;
constexpr auto kRetryWindow = 30s;
constexpr auto kSlowInterval = 30s;
constexpr std::uint8_t kTableRetriesBelow = 10;
constexpr std::array<rt::Duration, 4> kRetryIntervals = {1s, 2s, 4s, 8s};

// Elapsed time, clamped at zero: a stamp later than `now` counts as having just happened.
rt::Duration since(rt::Instant t, rt::Instant now) { return now > t ? now - t : rt::Duration::zero(); }

std::array<std::uint8_t, 4> be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Low byte first: 0x01020304 gives 04 03 02 01, where be() gives 01 02 03 04.
std::array<std::uint8_t, 4> le(std::uint32_t v) {
  auto b = be(v);
  std::reverse(b.begin(), b.end());
  return b;
}

// Text for the retry log line. A full query reads as "title" because, once a track has been asked
// for, a full query is only repeated when the title is missing.
std::string asked_for(const MetaQuery& q) {
  if (q.is_full()) return "title";
  const auto& m = std::get<MetaQuery::Payloads>(q.value).missing;
  std::string out;
  const auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(m.waveform, "waveform");
  add(m.beatgrid, "beat grid");
  add(m.cues, "cues");
  return out;
}

}  // namespace

std::string MetaQuery::debug_text() const {
  if (is_full()) return "Full";
  const auto& m = std::get<Payloads>(value).missing;
  return fmt::format("Payloads(MissingPayloads {{ waveform: {}, beatgrid: {}, cues: {} }})", m.waveform,
                     m.beatgrid, m.cues);
}

bool uses_3000_profile(std::string_view name) {
  return name.find("CDJ-3000") != std::string_view::npos || name.find("CDJ-1500X") != std::string_view::npos;
}

std::optional<MetaQuery> metadata_query_due(const DeckState& d, rt::Instant now) {
  // The same id from another player's medium or another slot is another track.
  const TrackRef track = d.track();
  if (d.ip.empty() || track.empty()) return std::nullopt;
  // Comes before the quiet and interval checks, whose times may still belong to the previous track
  // and would delay the new one.
  if (d.queried_track != track) return MetaQuery::full();

  const bool in_table = d.metadata_retries < kTableRetriesBelow && d.first_query_at &&
                        since(*d.first_query_at, now) <= kRetryWindow;
  const MissingPayloads missing{
      .waveform = d.waveform_track != track,
      .beatgrid = d.beatgrid_track != track,
      // The one cue query of a request may be lost before any fragment shows
      // that the track has cues, so the table's requests ask again; after the
      // table, only a cue list seen in part is asked for, since a track
      // without cues may get no answer at all.
      .cues = d.cues_track != track && (in_table || d.cues_expected_track == track),
  };
  const bool title_missing = d.title.empty();
  if (!missing.waveform && !missing.beatgrid && !missing.cues && !title_missing) return std::nullopt;

  if (d.last_fragment_at && since(*d.last_fragment_at, now) < kFragmentQuiet) return std::nullopt;

  // With prompt passes and no answer, retries follow the first query at 1, 3, 7, 15 and 23 s. The
  // next would fall at 31 s, outside the 30 s window, so the slow interval applies and it goes out
  // at 53 s.
  rt::Duration interval = kSlowInterval;
  if (in_table) interval = kRetryIntervals[std::min<std::size_t>(d.metadata_retries, 3)];
  if (d.last_query_at && since(*d.last_query_at, now) < interval) return std::nullopt;

  // MissingPayloads has no flag for the title, so a missing title repeats the whole profile even
  // when some payloads are already there.
  return title_missing ? MetaQuery::full() : MetaQuery::payloads(missing);
}

std::vector<RequestSchedule::Due> RequestSchedule::due(const std::map<std::uint8_t, DeckState>& decks,
                                                       rt::Instant now,
                                                       const std::function<bool(std::uint8_t)>& busy) const {
  const auto spaced = [&](const std::optional<rt::Instant>& last) {
    return !last || since(*last, now) >= spacing_;
  };
  const bool retries_open = spaced(last_retry_);
  std::vector<Due> out;
  for (const auto& [player, d] : decks) {
    if (!metadata_query_due(d, now)) continue;
    // An empty `busy` function is allowed and means that no player is busy. The check also holds
    // back first requests, which skip only the spacing.
    if (busy && busy(player)) continue;
    // The same comparison that makes metadata_query_due ask for everything at once, so `first`
    // marks exactly the requests for a track not yet asked for.
    const bool first = d.queried_track != d.track();
    if (!first) {
      if (!retries_open) continue;
      const auto last = last_to_player_.find(player);
      if (last != last_to_player_.end() && !spaced(last->second)) continue;
    }
    out.push_back({player, first});
  }
  return out;
}

void RequestSchedule::started(const std::vector<Due>& requests, rt::Instant now) {
  for (const auto& r : requests) {
    last_to_player_[r.player] = now;
    // A first request does not touch the shared retry time, so loading a track on one deck does
    // not put off another deck's retry.
    if (!r.first) last_retry_ = now;
  }
}

std::vector<QuerySelector> metadata_queries(bool is_3000, std::uint32_t track_id, const MetaQuery& query) {
  const auto tb = be(track_id);
  const auto tl = le(track_id);
  std::vector<QuerySelector> profile;
  if (!is_3000) {
    for (std::uint8_t kind : {kKindBeatgrid, kKindWaveform, kKindPreview, std::uint8_t{1}, std::uint8_t{2},
                              kKindLoop, kKindCues}) {
      profile.push_back({tb, 0, 0, 8, kind});
    }
  } else {
    // Fields are word, byte32, byte34, byte35 and kind. The beat grid and preview entries carry
    // the track id low byte first, the others high byte first.
    profile = {
        {tb, 0, 8, 0, kKindCues},
        {tb, 2, 0, 0, 2},
        {tl, 0, 8, 0, kKindBeatgrid},
        {tb, 2, 0, 8, kKindWaveform},
        {tl, 2, 0, 8, kKindPreview},
        {tb, 0, 8, 0, 1},
        {tb, 0, 8, 0, 2},
    };
  }
  if (query.is_full()) return profile;
  const auto& m = std::get<MetaQuery::Payloads>(query.value).missing;
  std::vector<QuerySelector> out;
  // Filtering keeps the profile's order: with waveform and cues missing, the first profile sends
  // waveform then cues, the second cues then waveform. Preview, loop and kinds 1 and 2 go out only
  // with a full query.
  for (const auto& s : profile) {
    if ((s.kind == kKindWaveform && m.waveform) || (s.kind == kKindBeatgrid && m.beatgrid) ||
        (s.kind == kKindCues && m.cues)) {
      out.push_back(s);
    }
  }
  return out;
}

// A slot of 0 is replaced by the player's own number: player 3 with slot 0 is sent 3 in that
// place.
std::array<std::uint8_t, kQuerySize> build_selector_query(const Mac& mac, const QuerySelector& s,
                                                          std::uint8_t player, std::uint8_t track_slot,
                                                          std::uint8_t link_id) {
  return build_obs_query(bridge_device_name(), mac, s.byte32, s.byte34, s.byte35, s.word, s.kind, player,
                         track_slot != 0 ? track_slot : player, 1, link_id);
}

asio::awaitable<void> send_metadata_requests(SharedUdpSocket socket, Mac mac, SharedObserverState state,
                                             std::function<void(const std::string&)> on_log,
                                             std::uint8_t link_id, std::shared_ptr<const rt::Clock> clock,
                                             std::chrono::milliseconds pause,
                                             std::shared_ptr<rt::LogRateLimiter> send_errors,
                                             std::uint8_t only_player) {
  const rt::Instant now = clock->now();

  std::vector<MetaRequest> requests;
  {
    // Everything needed later is copied into the request, so no reference into the deck map
    // outlives this lock.
    auto st = state->read();
    for (const auto& [player, d] : st->decks) {
      if (only_player != 0 && player != only_player) continue;
      if (auto q = metadata_query_due(d, now)) {
        requests.push_back(
            {d.ip, d.player, d.track_id, d.track_slot, d.track(), uses_3000_profile(d.name), *q});
      }
    }
  }
  if (requests.empty()) co_return;

  struct Retry {
    std::uint8_t count;
    std::uint8_t player;
    std::uint32_t track_id;
    std::string what;
  };
  std::vector<Retry> retries;
  {
    // A deck may change between the two locks. It is therefore stamped with the track found due,
    // not with its current one; if another track was loaded meanwhile, the stamp differs from it
    // and the next pass treats that track as a first request.
    auto st = state->write();
    for (const auto& r : requests) {
      auto& d = st->deck(r.player);
      if (d.queried_track != r.track) {
        d.queried_track = r.track;
        d.first_query_at = now;
        d.metadata_retries = 0;
      } else {
        // Stops at 255, since wrapping to 0 would bring the count back under kTableRetriesBelow.
        if (d.metadata_retries < 255) ++d.metadata_retries;
        retries.push_back({d.metadata_retries, r.player, r.track_id, asked_for(r.query)});
      }
      d.last_query_at = now;
    }
  }
  // Logged after the write lock's scope has ended, so the callback does not run under it.
  if (on_log) {
    for (const auto& r : retries) {
      on_log(
          fmt::format("Metadata retry {} for player {} track {}: {}", r.count, r.player, r.track_id, r.what));
    }
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto& r : requests) {
    VB_DEBUG(rt::module_log("prolink"), "[META] Querying player {} track {} slot={} is3000={} {} at {}",
             r.player, r.track_id, r.track_slot, r.is_3000, r.query.debug_text(), r.ip);
    const auto addr = platform::parse_ipv4(r.ip);
    // Only this deck is skipped. Its stamps stay, so its next request for the track counts as a
    // retry.
    if (!addr) continue;
    const asio::ip::udp::endpoint to(asio::ip::address_v4(*addr), kStatusPort);
    for (const auto& s : metadata_queries(r.is_3000, r.track_id, r.query)) {
      const auto packet = build_selector_query(mac, s, r.player, r.track_slot, link_id);
      // A failed send is reported and the remaining queries still go out; whatever stays missing
      // is picked up by a later retry.
      if (auto ec = send_datagram(*socket, packet, to)) {
        report_query_send_failure(on_log, send_errors.get(), "meta query", r.ip, ec);
      }
      // Decks are served one after another, so a full request of seven queries at the default 30
      // ms holds the next deck back by at least 210 ms.
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace prolink
