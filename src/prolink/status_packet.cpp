#include "prolink/status_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "prolink/deck_verdict.h"
#include "prolink/packets.h"
#include "rt/bytes.h"
#include "rt/escape.h"

namespace prolink {

namespace {

constexpr std::size_t kNameOffset = 11;
constexpr std::size_t kNameSize = 20;
constexpr std::size_t kDeviceNumberOffset = 36;
constexpr std::size_t kLkdcOffset = 36;
constexpr std::size_t kSourcePlayerOffset = 40;
constexpr std::size_t kSlotOffset = 41;
constexpr std::size_t kTrackTypeOffset = 42;
constexpr std::size_t kTrackIdOffset = 44;
constexpr std::size_t kPlayStateOffset = 123;
constexpr std::size_t kFirmwareOffset = 124;
constexpr std::size_t kFirmwareSize = 8;
constexpr std::size_t kPitchOffset = 140;
constexpr std::size_t kBpmOffset = 146;
constexpr std::size_t kMotionOffset = 157;
constexpr std::size_t kBeatNumberOffset = 160;
constexpr std::size_t kBeatInBarOffset = 166;
constexpr std::size_t kLoopStartOffset = 440;
constexpr std::size_t kLoopEndOffset = 448;
constexpr std::size_t kLoopMinSize = 452;

constexpr std::uint32_t kPitchUnity = 0x100000;
constexpr std::uint16_t kBpmNoneLow = 0xfffe;
constexpr std::uint32_t kBeatNumberNone = 0x7fffffff;
constexpr std::uint8_t kStatePlaying = 3;
constexpr std::uint8_t kStateLooping = 4;
constexpr std::uint8_t kStatePlayingAlt = 7;
// A beat packet decides the beat in bar for this long: a status report
// written before it may still be on its way.
constexpr auto kBeatPacketHold = std::chrono::milliseconds(700);

// Whether the report moves the deck elsewhere than its playing could have
// brought it since the last report: another track, or a beat number that went
// back or further on than the tempo allows (a cue, a jump, a scrub). Its beat
// in bar is then the deck's at once: a beat packet from before the move is stale.
bool moves_deck(const DeckState& d, const CdjStatus& s, bool first, rt::Instant now) {
  if (first || TrackRef{s.track_id, s.track_source_player, s.track_slot} != d.track()) return true;
  if (s.beat_number < d.beat_number) return true;
  // A deck that plays may have begun a beat just as the last report left,
  // and then played on at its tempo; one that stands still moves only when
  // it is moved.
  if (!d.playing && !s.playing) return s.beat_number != d.beat_number;
  double allowed = 1.0;
  if (d.status.at && now > *d.status.at) {
    const double bpm = std::max({d.effective_bpm, s.effective_bpm, 0.0});
    allowed += bpm / 60.0 * std::chrono::duration<double>(now - *d.status.at).count();
  }
  return static_cast<double>(s.beat_number - d.beat_number) > allowed;
}

void read_firmware(std::span<const std::uint8_t> field, FixedString<8>& out) {
  out.clear();
  std::size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  for (std::size_t i = 0; i < n; ++i) {
    if (field[i] < 0x20 || field[i] > 0x7e) return;
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(field[i]));
}

}  // namespace

std::optional<CdjStatus> parse_cdj_status(std::span<const std::uint8_t> p) {
  if (!has_magic(p) || p[kTypeOffset] != kTypeCdjStatus || p.size() < kCdjStatusMinSize) return std::nullopt;
  rt::FieldReader r(p);
  CdjStatus s;
  s.device_number = r.u8(kDeviceNumberOffset);
  decode_device_name_to(r.bytes(kNameOffset, kNameSize), s.name);
  read_firmware(r.bytes(kFirmwareOffset, kFirmwareSize), s.firmware);

  const std::uint16_t bpm_raw = r.be16(kBpmOffset);
  s.bpm = bpm_raw >= kBpmNoneLow ? 0.0 : bpm_raw / 100.0;
  if (s.bpm > 0.0) {
    const double fraction = (static_cast<double>(r.be32(kPitchOffset)) - kPitchUnity) / kPitchUnity;
    s.effective_bpm = s.bpm + s.bpm * fraction;
    s.pitch_percent = fraction * 100.0;
  }

  s.play_state = r.u8(kPlayStateOffset);
  s.playing =
      s.play_state == kStatePlaying || s.play_state == kStateLooping || s.play_state == kStatePlayingAlt;
  s.looping = s.play_state == kStateLooping;
  if (p.size() >= kLoopMinSize) {
    const std::uint32_t start = r.be32(kLoopStartOffset), end = r.be32(kLoopEndOffset);
    if (start < end) s.loop = std::pair<double, double>(start, end);
  }
  const std::uint8_t motion = r.u8(kMotionOffset);
  s.motion = (motion == 1 || motion == 11) && s.play_state == kStatePlaying;
  const std::uint32_t beat = r.be32(kBeatNumberOffset);
  s.beat_number = beat >= kBeatNumberNone ? 0 : beat;
  if (p.size() > kBeatInBarOffset) {
    const std::uint8_t bib = r.u8(kBeatInBarOffset);
    s.beat_in_bar = (bib >= 1 && bib <= 4) ? bib : 0;
  }
  s.track_id = r.be32(kTrackIdOffset);
  s.track_source_player = r.u8(kSourcePlayerOffset);
  s.track_slot = r.u8(kSlotOffset);
  s.track_type = r.u8(kTrackTypeOffset);
  s.has_lkdc = lkdc_parse_fields(p.subspan(kLkdcOffset), s.lkdc);
  if (!r.ok()) return std::nullopt;  // unreachable above the minimum size; kept as the guard
  return s;
}

CdjStatusApplied apply_cdj_status(ObserverState& state, std::string_view source_ip, const CdjStatus& s,
                                  rt::Instant now) {
  CdjStatusApplied out;
  std::uint8_t player = s.device_number;
  if (!is_player_number(player)) {
    player = state.pid_for_ip(source_ip);
    if (player == 0) return out;
  }
  // Two players set to one number: the deck stays the one's on the link
  // first, while it is there, rather than going to each in turn.
  const auto held = state.decks.find(player);
  const DeviceRecord* holder = held != state.decks.end() ? device_of(state, held->second) : nullptr;
  if (holder && holder->ip != source_ip && held->second.ip != source_ip &&
      present(*holder, state.pause, now, kDeckLimits) != Presence::Gone) {
    out.held_by_another = true;
    return out;
  }
  out.accepted = true;
  out.player = player;

  state.map_ip(source_ip, player);
  DeckState& d = state.deck(player);
  out.first = d.status_count == 0 || d.ip.empty();
  out.previous_track = d.track();
  const bool moved = moves_deck(d, s, out.first, now);

  d.name.assign(s.name.view());
  if (!s.firmware.empty()) d.firmware.assign(s.firmware.view());
  d.ip.assign(source_ip);
  d.playing = s.playing;
  d.play_state = s.play_state;
  if (s.looping) {
    if (!d.looping) {
      d.loop_query_pending = true;
      out.loop_entered = true;
    }
    d.looping = true;
    if (s.loop) d.loop_range = s.loop;
  } else {
    d.looping = false;
    d.loop_range.reset();
  }
  d.bpm = s.bpm;
  d.effective_bpm = s.effective_bpm;
  d.pitch_percent = s.pitch_percent;
  d.beat_number = s.beat_number;
  if (moved) {
    d.beat_in_bar = s.beat_in_bar;
  } else if (s.beat_in_bar != 0 && (!d.last_beat_at || now - *d.last_beat_at >= kBeatPacketHold)) {
    d.beat_in_bar = s.beat_in_bar;
  }
  d.motion_flag = s.motion;
  d.track_id = s.track_id;
  d.track_source_player = s.track_source_player;
  d.track_slot = s.track_slot;
  d.track_type = s.track_type;
  d.status_count += 1;
  // A datagram is dated by its arrival: it says all the stream held then.
  d.status.ended = false;
  d.status.heard(now);
  if (DeviceRecord* device = note_device(state, d, now)) {
    device->heard(now);
    if (!device->status_at || *device->status_at < now) device->status_at = now;
  }

  // Ids are per medium: the same id from another source player or slot is another track.
  const bool other_track = d.track() != out.previous_track;
  out.track_changed = other_track || (s.track_id != 0 && out.first);
  if (out.track_changed) {
    // What was learned of the old track goes with it: the new one's length
    // and playhead read as not reported until they are.
    d.title.clear();
    d.artist.clear();
    d.track_length_ms = 0;
    start_track(d, now);
  }
  if (s.has_lkdc) {
    if (!s.lkdc.title.empty()) d.title.assign(s.lkdc.title.view());
    if (!s.lkdc.artist.empty()) d.artist.assign(s.lkdc.artist.view());
    if (s.bpm == 0.0 && s.lkdc.tempo != 0) d.bpm = s.lkdc.tempo / 100.0;
    out.log_lkdc = (!s.lkdc.title.empty() || !s.lkdc.artist.empty()) && (other_track || out.first);
  }
  return out;
}

std::string player_connected_line(std::uint8_t player, std::string_view name, std::string_view ip) {
  return fmt::format("Player {}: {} at {}", player, rt::escape_text(name), ip);
}

std::string track_change_line(std::uint8_t player, const CdjStatus& s) {
  return fmt::format("Player {}: track→{} src={} slot={} type={}", player, s.track_id, s.track_source_player,
                     s.track_slot, s.track_type);
}

std::string lkdc_track_line(const CdjStatus& s) {
  return fmt::format("LKDC Track: \"{}\" — \"{}\" bpm={}", rt::escape_text(s.lkdc.title.view()),
                     rt::escape_text(s.lkdc.artist.view()), s.lkdc.tempo);
}

}  // namespace prolink
