#include "prolink/deck_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "prolink/deck_verdict.h"

namespace prolink {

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

const Playhead* own_playhead(const DeckState& d) {
  const Playhead& p = d.playhead;
  return p.at && p.track == d.track_gen && p.device == d.device_gen ? &p : nullptr;
}

double extrapolated_position_ms(const Playhead& p, rt::Instant now) {
  if (!p.runs || !p.at) return p.position_ms;
  // A measurement stamped after `now` (clock read before the writer's) counts
  // as no time elapsed rather than moving the playhead backwards.
  const double elapsed = std::max(0.0, rt::ms_between(*p.at, now));
  // A deck played backwards (ratio below 0) runs back to the track's start, no further.
  return std::max(
      0.0,
      p.position_ms +
          std::min(elapsed, std::chrono::duration<double, std::milli>(kDeckLimits.run_on).count()) * p.ratio);
}

double looped_position_ms(const Playhead& p, rt::Instant now) {
  const double at = extrapolated_position_ms(p, now);
  if (!p.loop) return at;
  const auto [start, end] = *p.loop;
  // A position measured outside the loop is the device's word that it left it.
  if (p.position_ms < start || p.position_ms > end) return at;
  return std::clamp(at, start, end);
}

void start_track(DeckState& d, rt::Instant at) {
  ++d.track_gen;
  d.track_since = at;
}

void measure_position(DeckState& d, double position_ms, rt::Instant measured_at) {
  Playhead& p = d.playhead;
  p.position_ms = position_ms;
  p.at = measured_at;
  p.ratio = d.bpm > 0.0 ? d.effective_bpm / d.bpm : 1.0;
  p.runs = d.playing && !d.motion_flag;
  p.loop =
      d.looping && d.loop_range && d.loop_range->first < d.loop_range->second ? d.loop_range : std::nullopt;
  p.track = d.track_gen;
  p.device = d.device_gen;
}

void note_pause_end(ObserverState& state, rt::Instant at) { state.pause.note_end(at); }

const DeviceRecord* device_of(const ObserverState& state, const DeckState& d) {
  return state.devices.find(d.device);
}

DeviceRecord* device_of(ObserverState& state, const DeckState& d) { return state.devices.find(d.device); }

namespace {

// Another deck than `d` points at the device of `id`.
bool pointed_at_by_another(const ObserverState& state, const DeckState& d, DeviceId id) {
  return std::any_of(state.decks.begin(), state.decks.end(),
                     [&](const auto& kv) { return &kv.second != &d && kv.second.device == id; });
}

// A slot for a new record: a free one, or one no deck points at any more
// (its deck went without giving it up). None when every slot is held.
DeviceId add_device(ObserverState& state, DeviceRecord record) {
  auto& entries = state.devices.entries;
  std::size_t at = entries.size();
  for (std::size_t i = 0; i < entries.size() && at == entries.size(); ++i)
    if (entries[i].record.ip.empty()) at = i;
  for (std::size_t i = 0; i < entries.size() && at == entries.size(); ++i) {
    const DeviceId id{static_cast<std::uint16_t>(i), entries[i].generation};
    if (std::none_of(state.decks.begin(), state.decks.end(),
                     [&](const auto& kv) { return kv.second.device == id; })) {
      state.devices.release(id);
      at = i;
    }
  }
  if (at == entries.size()) return {};
  entries[at].record = std::move(record);
  return {static_cast<std::uint16_t>(at), entries[at].generation};
}

}  // namespace

void release_device(ObserverState& state, DeckState& d) {
  if (!pointed_at_by_another(state, d, d.device)) state.devices.release(d.device);
  d.device = {};
}

DeviceRecord* note_device(ObserverState& state, DeckState& d, rt::Instant now) {
  if (d.ip.empty()) {
    release_device(state, d);
    return nullptr;
  }
  if (DeviceRecord* f = device_of(state, d)) {
    // A StageLinQ device is its token, which its claim checked.
    if (f->kind == SourceKind::StateMap || (f->ip == d.ip && f->number == d.player)) return f;
  }
  // Another device on this number: what the one before measured is not its.
  release_device(state, d);
  ++d.device_gen;
  DeviceRecord fresh;
  const auto carried = state.carried_devices.find(d.player);
  if (carried != state.carried_devices.end() && carried->second.ip == d.ip) {
    fresh = carried->second;
  } else {
    fresh.ip = d.ip;
    fresh.first_heard = now;
  }
  fresh.kind = d.status.kind;
  fresh.number = d.player;
  d.device = add_device(state, std::move(fresh));
  return device_of(state, d);
}

DeviceRecord* claim_device(ObserverState& state, DeckState& d, const DeviceToken& token, rt::Instant now) {
  release_device(state, d);
  ++d.device_gen;
  for (const auto& [number, other] : state.decks) {
    const DeviceRecord* f = device_of(state, other);
    if (&other != &d && f && f->kind == SourceKind::StateMap && f->token == token) {
      d.device = other.device;
      return device_of(state, d);
    }
  }
  DeviceRecord fresh;
  fresh.kind = SourceKind::StateMap;
  fresh.ip = d.ip;
  fresh.token = token;
  fresh.first_heard = now;
  d.device = add_device(state, std::move(fresh));
  return device_of(state, d);
}

void note_announced(ObserverState& state, const DeviceToken& token, rt::Instant at) {
  for (auto& slot : state.devices.entries) {
    DeviceRecord& f = slot.record;
    if (!f.ip.empty() && f.kind == SourceKind::StateMap && f.token == token &&
        (!f.announced_at || *f.announced_at < at))
      f.announced_at = at;
  }
}

void note_position(ObserverState& state, DeckState& d, double position_ms, rt::Instant measured_at,
                   rt::Instant now) {
  DeviceRecord* f = note_device(state, d, now);
  measure_position(d, position_ms, measured_at);
  if (!f) return;
  f->sends_positions = true;
  f->heard(measured_at);
  if (f->position_at && measured_at > *f->position_at) {
    const auto gap = measured_at - *f->position_at;
    if (gap <= kDeckLimits.first_position) f->position_interval = gap;
  }
  if (!f->position_at || measured_at > *f->position_at) f->position_at = measured_at;
}

void note_position_of_track(ObserverState& state, DeckState& d, double position_ms, double track_beats,
                            rt::Instant measured_at, rt::Instant now, rt::Duration unnamed_for) {
  const Playhead last = d.playhead;
  const bool same_device = last.at && last.device == d.device_gen;
  const auto other_count = [&] {
    return last.track_beats > 0 && std::abs(track_beats - last.track_beats) > 0.5;
  };
  // StateMap named another track while the device still counted the beats
  // of the one before: its next count is the named track's, not one to name.
  const bool named_first = last.track + 1 == d.track_gen && !last.unnamed_since;
  const bool counted_before = last.track == d.track_gen && last.previous_beats > 0 && d.track_since &&
                              measured_at - *d.track_since < unnamed_for;
  std::optional<rt::Instant> unnamed;
  if (track_beats > 0 && same_device) {
    if (last.track == d.track_gen && other_count() && !counted_before) {
      unnamed = measured_at;  // the first measurement of a track not named yet
    } else if (last.track == d.track_gen + 1 && last.unnamed_since && !other_count() &&
               measured_at - *last.unnamed_since < unnamed_for) {
      unnamed = last.unnamed_since;
    }
  }
  double previous = 0;
  if (track_beats > 0 && same_device && !other_count()) {
    if (named_first) previous = last.track_beats;
    if (counted_before) previous = last.previous_beats;
  }
  note_position(state, d, position_ms, measured_at, now);
  d.playhead.track_beats = track_beats;
  d.playhead.previous_beats = previous;
  d.playhead.unnamed_since = unnamed;
  if (unnamed) d.playhead.track = d.track_gen + 1;
}

std::map<std::uint8_t, DeviceRecord> device_records(const ObserverState& state) {
  std::map<std::uint8_t, DeviceRecord> out = state.carried_devices;
  for (const auto& [player, d] : state.decks) {
    // A device lost in this run takes its record with it.
    if (const DeviceRecord* f = device_of(state, d)) {
      out[player] = *f;
    } else {
      out.erase(player);
    }
  }
  return out;
}

std::optional<DeckState> get_deck(const ObserverState& state, std::uint8_t player) {
  auto it = state.decks.find(player);
  if (it == state.decks.end()) return std::nullopt;
  return it->second;
}

std::map<std::uint8_t, DeckState> get_all_decks(const ObserverState& state) { return state.decks; }

bool is_deck(const ObserverState& state, std::uint8_t number) {
  return is_player_number(number) || state.deck_owner.contains(number);
}

void copy_all_decks(const ObserverState& state, std::vector<DeckState>& out, DeviceTable& devices) {
  devices = state.devices;  // copy-assignment keeps each string's capacity
  std::size_t i = 0;
  for (const auto& [player, deck] : state.decks) {
    if (!is_deck(state, player)) continue;
    if (i == out.size()) out.emplace_back();
    DeckState& copy = out[i++];
    copy = deck;  // copy-assignment keeps each string's capacity
  }
  out.resize(i);
}

}  // namespace prolink
