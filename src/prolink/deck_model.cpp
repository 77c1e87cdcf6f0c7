#include "prolink/deck_model.h"

#include <algorithm>
#include <chrono>

namespace prolink {

namespace {
constexpr double kMaxExtrapolationMs = std::chrono::duration<double, std::milli>(kExtrapolationCap).count();

// The copy handed out: playhead extrapolated, an unheard deck no longer playing.
void settle(DeckState& copy, const DeckState& stored, std::optional<rt::Instant> listening_since,
            rt::Instant now) {
  copy.position_ms = extrapolated_position_ms(stored, now);
  settle_unheard(copy, now, listening_since);
}
}  // namespace

DeckState& ObserverState::deck(std::uint8_t player) {
  auto [it, added] = decks.try_emplace(player);
  if (added) it->second.player = player;
  return it->second;
}

std::uint8_t ObserverState::pid_for_ip(std::string_view ip) const {
  auto it = player_by_ip.find(ip);
  return it == player_by_ip.end() ? 0 : it->second;
}

void ObserverState::map_ip(std::string_view ip, std::uint8_t player) {
  auto it = player_by_ip.find(ip);
  if (it != player_by_ip.end()) {
    it->second = player;
  } else {
    player_by_ip.emplace(std::string(ip), player);
  }
}

double extrapolated_position_ms(const DeckState& d, rt::Instant now) {
  if (!d.playing || !d.last_position_at || d.position_ms == 0.0 || d.motion_flag) return d.position_ms;
  // A measurement stamped after `now` (clock read before the writer's) counts
  // as no time elapsed rather than moving the playhead backwards.
  const double elapsed = std::max(0.0, rt::ms_between(*d.last_position_at, now));
  const double ratio = d.bpm > 0.0 ? d.effective_bpm / d.bpm : 1.0;
  return d.position_ms + std::min(elapsed, kMaxExtrapolationMs) * ratio;
}

bool silent_beyond(std::optional<rt::Instant> last, std::optional<rt::Instant> listening_since, rt::Instant now,
                   rt::Duration limit) {
  if (!last) return false;
  const rt::Instant from = listening_since ? std::max(*last, *listening_since) : *last;
  return now > from && now - from > limit;
}

void note_pause_end(ObserverState& state, rt::Instant at) {
  if (!state.listening_since || *state.listening_since < at) state.listening_since = at;
}

bool status_unheard(const DeckState& d, rt::Instant now, std::optional<rt::Instant> listening_since) {
  // Status reports and positions both come several times a second.
  const auto& last = d.last_status_at ? d.last_status_at : d.last_position_at;
  return silent_beyond(last, listening_since, now, kExtrapolationCap);
}

void settle_unheard(DeckState& copy, rt::Instant now, std::optional<rt::Instant> listening_since) {
  if (!copy.playing || !status_unheard(copy, now, listening_since)) return;
  copy.playing = false;
  copy.play_state = kPlayStateUnknown;
}

std::optional<DeckState> get_deck(const ObserverState& state, std::uint8_t player, rt::Instant now) {
  auto it = state.decks.find(player);
  if (it == state.decks.end()) return std::nullopt;
  DeckState copy = it->second;
  settle(copy, it->second, state.listening_since, now);
  return copy;
}

std::map<std::uint8_t, DeckState> get_all_decks(const ObserverState& state, rt::Instant now) {
  std::map<std::uint8_t, DeckState> out;
  for (const auto& [player, deck] : state.decks) {
    auto& copy = out.emplace_hint(out.end(), player, deck)->second;
    settle(copy, deck, state.listening_since, now);
  }
  return out;
}

void copy_all_decks(const ObserverState& state, rt::Instant now, std::vector<DeckState>& out) {
  out.resize(state.decks.size());
  std::size_t i = 0;
  for (const auto& [player, deck] : state.decks) {
    DeckState& copy = out[i++];
    copy = deck;  // copy-assignment keeps each string's capacity
    settle(copy, deck, state.listening_since, now);
  }
}

}  // namespace prolink
