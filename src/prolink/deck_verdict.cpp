#include "prolink/deck_verdict.h"

#include <algorithm>

namespace prolink {

namespace {

// The record of the deck's device while present() says it is on the link;
// none for a device lost, replaced, or heard of by nothing for its loss.
const DeviceRecord* there(const DeviceRecord* device, const rt::PauseMark& pause, rt::Instant now,
                          const DeckLimits& limits) {
  return device && present(*device, pause, now, limits) != Presence::Gone ? device : nullptr;
}

// The device gives positions now: it is there, it sends them, and its
// newest one is within its row's limit of listened time.
bool gives_positions(const DeviceRecord* device, const rt::PauseMark& pause, rt::Instant now,
                     const DeckLimits& limits) {
  return device && device->sends_positions && device->position_at &&
         !pause.silent_beyond(device->position_at, now, limits.positions_row(device->kind).silence);
}

std::optional<rt::Instant> later(std::optional<rt::Instant> a, std::optional<rt::Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The deck's record holds positions of a track its status stream has not
// named (yet).
bool unnamed(const DeckState& d) {
  const Playhead& p = d.playhead;
  return p.at && p.unnamed_since && p.track == d.track_gen + 1 && p.device == d.device_gen;
}

// Filed under a track nobody has named within the limit: the same track,
// its beat count revised. Judged from the record's own date, so that a
// stream that stops on such a frame is not held back for ever.
bool unnamed_past_limit(const DeckState& d, rt::Instant now, const DeckLimits& limits) {
  return unnamed(d) && now - *d.playhead.unnamed_since >= limits.unnamed_track;
}

// The record of the deck's track and device, if any.
const Playhead* record_of(const DeckState& d, rt::Instant now, const DeckLimits& limits) {
  if (const Playhead* own = own_playhead(d)) return own;
  return unnamed_past_limit(d, now, limits) ? &d.playhead : nullptr;
}

DeckVerdict judge(const DeckState& d, const DeviceRecord* device, const Playhead* record, bool gives,
                  const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  // A report that waited out the bridge's pause was true then, not now; so
  // are a stream's values until it is read empty since the pause.
  if (d.status.drained_at && !pause.since_pause(d.status.drained_at)) return DeckVerdict::NotYet;
  // A load being gathered: the deck's values are one track's, its playhead another's.
  if (d.loading) return DeckVerdict::NotYet;
  // Positions of a track the status stream has not named yet.
  if (unnamed(d) && !unnamed_past_limit(d, now, limits)) return DeckVerdict::NotYet;
  if (!d.playing) return DeckVerdict::Current;
  if (gives) {
    // A device that measures its playhead is sent with one it measured of
    // this track, since the bridge listens again: a false position is worse
    // than silence.
    if (!record || !pause.since_pause(record->at)) return DeckVerdict::NotYet;
    // Nor one run on past what it covers (a stream held up by a break).
    if (pause.silent_beyond(record->at, now, limits.run_on)) return DeckVerdict::NotYet;
    // A playhead held still is true only while positions say so.
    const auto still = std::max(limits.still_floor, device->position_interval * limits.still_intervals);
    if (!record->runs && pause.silent_beyond(record->at, now, still)) return DeckVerdict::NotYet;
    return DeckVerdict::Current;
  }
  // A device without positions now, once it has had time to show one (a
  // fact of the device, kept through pauses and restarts), goes out as the
  // deck without a position source.
  if (!device || !device->first_heard || now - *device->first_heard < limits.first_position)
    return DeckVerdict::NotYet;
  // One that gave positions is never told as one without while they may come
  // back: its stream is held up (a link cut, a stall), and is waited for up
  // to its loss; nor before a status stream that would have gone quiet since
  // had the device been switched off has spoken since (a player switched off
  // at its last status report goes unheard, not playing at position 0).
  if (device->sends_positions && device->position_at) {
    if (!pause.silent_beyond(device->position_at, now, limits.positions_row(d.status.kind).loss))
      return DeckVerdict::NotYet;
    const rt::Duration status_silence = limits.row(d.status.kind).silence;
    if (status_silence > rt::Duration::zero() &&
        !(device->status_at && *device->status_at >= pause.heard_from(*device->position_at) + status_silence))
      return DeckVerdict::NotYet;
  }
  return DeckVerdict::Current;
}

}  // namespace

Presence present(const DeviceRecord& device, const rt::PauseMark& pause, rt::Instant now,
                 const DeckLimits& limits) {
  if (device.ip.empty()) return Presence::Gone;
  const std::optional<rt::Instant> last = later(device.announced_at, device.streams_at);
  if (!last || pause.silent_beyond(last, now, limits.row(device.kind).loss)) return Presence::Gone;
  // StateMap is silent while nothing changes: no silence of it is a sign.
  // Silent from its first hearing, or its last status since, for the limit or more.
  const std::optional<rt::Instant> status_from = later(device.first_heard, device.status_at);
  if (device.kind == SourceKind::Status && status_from && now >= pause.heard_from(*status_from) &&
      now - pause.heard_from(*status_from) >= limits.unsent_status)
    return Presence::Silent;
  return Presence::There;
}

bool gives_positions_now(const DeviceRecord* device, const rt::PauseMark& pause, rt::Instant now,
                         const DeckLimits& limits) {
  return gives_positions(there(device, pause, now, limits), pause, now, limits);
}

bool quiet(const Heard& heard, const rt::PauseMark& pause, rt::Instant now, const DeckLimits& limits) {
  if (heard.ended) return true;
  const rt::Duration limit = limits.row(heard.kind).silence;
  return limit > rt::Duration::zero() && pause.silent_beyond(heard.at, now, limit);
}

Told tell(const DeckState& d, const DeviceTable& devices, const rt::PauseMark& pause, rt::Instant now,
          const DeckLimits& limits) {
  return tell(d, devices.find(d.device), pause, now, limits);
}

Told tell(const DeckState& d, const DeviceRecord* of_deck, const rt::PauseMark& pause, rt::Instant now,
          const DeckLimits& limits) {
  Told t{DeckVerdict::Current, 0.0, d.playing, d.play_state};
  t.looping = d.looping;
  // A lost device's deck holds no track, which may be told whenever.
  t.track = d.ip.empty() || (!d.loading && (!d.status.drained_at || pause.since_pause(d.status.drained_at)));
  const Playhead* record = record_of(d, now, limits);
  const auto run_on = [&] { return record ? looped_position_ms(*record, now) : 0.0; };
  // A lost device's deck stands where it was last measured, and plays no loop.
  if (d.ip.empty()) {
    t.verdict = DeckVerdict::Gone;
    t.looping = false;
    t.position_ms = run_on();
    return t;
  }
  // The one word on an unheard deck says where its run-on stopped.
  if (quiet(d.status, pause, now, limits)) {
    t.verdict = DeckVerdict::Unheard;
    t.position_ms = run_on();
    t.looping = false;
    if (t.playing) {
      t.playing = false;
      t.play_state = kPlayStateUnknown;
    }
    return t;
  }
  const DeviceRecord* device = there(of_deck, pause, now, limits);
  const bool gives = gives_positions(device, pause, now, limits);
  // A stopped deck stands where it was measured.
  const bool stopped = !d.playing && !(record && record->runs);
  t.position_ms = stopped || gives ? run_on() : 0.0;
  t.verdict = judge(d, device, record, gives, pause, now, limits);
  return t;
}

std::map<std::uint8_t, DeckView> get_deck_views(const ObserverState& state, rt::Instant now,
                                                const DeckLimits& limits) {
  std::map<std::uint8_t, DeckView> out;
  for (const auto& [player, deck] : state.decks) {
    out.emplace_hint(out.end(), player, DeckView{deck, tell(deck, state.devices, state.pause, now, limits)});
  }
  return out;
}

}  // namespace prolink
