#include "stagelinq/beatinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "prolink/deck_verdict.h"
#include "rt/bytes.h"
#include "stagelinq/device_clock.h"
#include "stagelinq/saturate.h"
#include "stagelinq/sockets.h"
#include "stagelinq/stream.h"

namespace stagelinq {

namespace {

constexpr std::size_t kClockAt = 4;
constexpr std::size_t kEntryBytes = 24;
constexpr std::size_t kPositionBytes = 8;
constexpr double kDefaultSampleRate = 44100.0;
// Bounds the bytes a connection reads per window: a device that floods
// still cannot hold the worker. Far above any player's stream (about 5 KB a
// second) and above a minute's backlog after a stop of the bridge, which is
// read at once.
constexpr std::size_t kBeatBytesPerWindow = 512 * 1024;
// What waits in the socket is read in slices of this many frames, the
// worker free between them; each slice's newest frame is applied.
constexpr std::size_t kFramesPerSlice = 256;
constexpr Millis kFrameWindow{100};

double f64_at(ByteSpan b, std::size_t at) { return std::bit_cast<double>(*rt::be64_at(b, at)); }

// Two returns whose lengths played differ by no more than this are one loop's
// (the device's clock dates both ends of each).
constexpr double kSameLoopMs = 5;
// A position this much below the one before, on a deck played forwards, is
// a return, not a measurement's jitter.
constexpr double kReturnMs = 1;

// Follows the returns of one deck from its record `before` to `after` (the
// frame just applied); the loop they show, if any.
std::optional<std::pair<double, double>> follow_loop(LoopSeen& seen, const prolink::Playhead& before,
                                                     const prolink::Playhead& after) {
  const bool same = before.at && after.at && before.track == after.track && before.device == after.device;
  if (!same || before.ratio <= 0 || after.ratio <= 0) {
    seen = {};
    return std::nullopt;
  }
  const double x = after.position_ms;
  const double travel =
      before.runs ? std::max(0.0, rt::ms_between(*before.at, *after.at)) * before.ratio : 0.0;
  if (before.runs && x < before.position_ms - kReturnMs) {
    const double length = before.position_ms + travel - x;
    if (seen.seen && std::abs(length - seen.length_ms) <= kSameLoopMs &&
        std::abs(x - seen.start_ms) <= std::max(travel, seen.spread_ms) + kReturnMs) {
      seen.returned = true;
      seen.start_ms = std::min(seen.start_ms, x);
      seen.end_ms = std::max(seen.end_ms, before.position_ms);
      seen.spread_ms = std::max(seen.spread_ms, travel);
    } else {
      // A first return, or a jump elsewhere: a loop only if the next return agrees.
      seen = {true, false, x, before.position_ms, length, travel};
    }
    seen.length_ms = length;
  } else if (seen.seen) {
    if (x < seen.start_ms - kReturnMs || x > seen.start_ms + seen.length_ms + kSameLoopMs) {
      seen = {};  // left the loop
    } else {
      seen.end_ms = std::max(seen.end_ms, x);
    }
  }
  if (!seen.returned) return std::nullopt;
  return std::pair(seen.start_ms, seen.end_ms);
}

}  // namespace

Bytes build_beatinfo_start() { return Bytes{0, 0, 0, 0}; }

double known_clock_unit(const prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner) {
  const auto it = st.decks.find(base);
  if (it == st.decks.end() || !owns_deck(st, base, owner)) return 0;
  const auto* device = prolink::device_of(st, it->second);
  return device ? device->clock_rate : 0;
}

void note_clock_unit(prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner, double unit) {
  for (const auto deck : {base, static_cast<std::uint8_t>(base + 1)}) {
    const auto it = st.decks.find(deck);
    if (it == st.decks.end() || !owns_deck(st, deck, owner)) continue;
    if (auto* device = prolink::device_of(st, it->second)) device->clock_rate = unit;
  }
}

std::optional<std::uint64_t> beat_frame_clock(ByteSpan payload) { return rt::be64_at(payload, kClockAt); }

bool frame_waiting(const StreamReader& reader) {
  const ByteSpan pending = reader.pending();
  if (const auto n = rt::be32_at(pending, 0); n && pending.size() - 4 >= *n) return true;
  std::error_code ec;
  return reader.stream()->available(ec) > 0 && !ec;
}

int apply_beat_frame(ByteSpan payload, std::uint8_t base, std::uint64_t owner,
                     const prolink::SharedObserverState& state, rt::Instant measured_at, rt::Instant now,
                     LoopsSeen* loops) {
  if (payload.size() < kBeatHeaderBytes) return 0;
  if (now - measured_at > prolink::kDeckLimits.run_on) return 0;
  const std::uint32_t n = std::min(*rt::be32_at(payload, 12), kMaxBeatEntries);
  auto st = state->write();
  const auto deck_of = [&](std::uint32_t i) -> prolink::DeckState* {
    if (i > 1) return nullptr;
    const auto d = static_cast<std::uint8_t>(base + i);
    const auto it = st->decks.find(d);
    if (it == st->decks.end() || !owns_deck(*st, d, owner)) return nullptr;
    const auto& known = it->second.playhead.at;
    if (known && measured_at < *known) return nullptr;
    // Measured before StateMap said another track was loaded: the old track's.
    const auto& track_since = it->second.track_since;
    if (track_since && measured_at < *track_since) return nullptr;
    return &it->second;
  };
  // Each deck's track as the frame counts its beats, and whether it plays backwards.
  std::array<double, 2> track_beats{};
  std::array<bool, 2> backwards{};
  std::size_t at = kBeatHeaderBytes;
  for (std::uint32_t i = 0; i < n && rt::fits(payload.size(), at, kEntryBytes); ++i, at += kEntryBytes) {
    auto* d = deck_of(i);
    if (!d) continue;
    const double beat = f64_at(payload, at);
    const double total = f64_at(payload, at + 8);
    const double bpm = f64_at(payload, at + 16);
    track_beats[i] = std::isfinite(total) && total > 0 ? total : 0.0;
    if (std::isfinite(beat)) {
      d->beat_number = saturate_u32(beat);
      d->beat_in_bar = static_cast<std::uint8_t>(d->beat_number % 4 + 1);
    }
    // A deck played backwards counts its tempo below 0; the tempo played is
    // its size.
    if (std::isfinite(bpm) && bpm != 0) {
      d->effective_bpm = std::abs(bpm);
      backwards[i] = bpm < 0;
    }
  }
  for (std::uint32_t i = 0; i < n && rt::fits(payload.size(), at, kPositionBytes);
       ++i, at += kPositionBytes) {
    auto* d = deck_of(i);
    if (!d) continue;
    const double samples = f64_at(payload, at);
    const double rate = d->sample_rate != 0 ? static_cast<double>(d->sample_rate) : kDefaultSampleRate;
    // 0 is a measurement too: a deck cued at the start of its track.
    if (std::isfinite(samples) && samples >= 0) {
      const prolink::Playhead before = d->playhead;
      prolink::note_position_of_track(*st, *d, samples / rate * 1000.0, track_beats[i], measured_at, now,
                                      prolink::kDeckLimits.unnamed_track);
      // Between frames the playhead runs the way the deck plays.
      if (backwards[i]) d->playhead.ratio = -std::abs(d->playhead.ratio);
      if (loops) d->playhead.loop = follow_loop((*loops)[i], before, d->playhead);
    }
  }
  return n >= 2 ? 2 : 1;
}

namespace {

asio::awaitable<void> beatinfo_stream(DeviceContext& ctx, std::uint16_t port) {
  const auto log = [&](const std::string& line) {
    if (ctx.callbacks.on_log) ctx.callbacks.on_log(line);
  };
  auto stream = co_await tcp_connect_bound(ctx.interface_ip, Tcp::endpoint(ctx.device.ip, port),
                                           ctx.timings.connect_timeout);
  if (!stream) {
    log(fmt::format("StageLinQ BeatInfo connect error: {}", stream.error()));
    co_return;
  }
  log(fmt::format("StageLinQ BeatInfo connected to {}:{}", ctx.device.ip.to_string(), port));
  std::error_code ec;
  const std::uint16_t local_port = (*stream)->local_endpoint(ec).port();
  if (co_await write_all(**stream, build_service_announcement(ctx.token, "BeatInfo", ec ? 0 : local_port),
                         ctx.timings.write_timeout))
    co_return;
  if (co_await write_frame(**stream, build_beatinfo_start(), ctx.timings.write_timeout)) co_return;
  log("StageLinQ BeatInfo: sent announce + subscribe");
  if (ctx.client_reached) ctx.client_reached->store(true);
  StreamReader reader(*stream);
  // Decks are reported at most once per push period: a device that floods
  // frames would otherwise spawn two deck updates for each. Its frames are
  // still all applied; the next report carries what they wrote.
  std::optional<std::chrono::steady_clock::time_point> reported_at;
  FrameBudget budget(kBeatBytesPerWindow, kFrameWindow);
  // Frames are dated on the boot clock, which runs on while this machine
  // sleeps, as the device's clock does; the deck model's instants are steady.
  const auto boot = rt::boot_clock();
  DeviceClock device_clock;
  bool unit_looked_up = false;
  bool unitless_said = false;
  double noted_unit = 0;
  // The newest frame read and not yet applied, and when the device measured it.
  Bytes newest;
  std::optional<std::chrono::steady_clock::time_point> newest_at;
  std::size_t sliced = 0, bytes_read = 0;
  std::uint8_t base = 0;
  LoopsSeen loops;
  while (is_running(ctx.running)) {
    auto frame = co_await read_frame(reader, ctx.timings.beatinfo_read);
    if (std::holds_alternative<TimedOut>(frame)) continue;
    if (auto* e = std::get_if<StreamError>(&frame)) {
      log(fmt::format("StageLinQ BeatInfo read error: {}", e->text));
      co_return;
    }
    const ByteSpan payload = std::get<ByteSpan>(frame);
    bytes_read += payload.size() + 4;
    if (payload.size() >= kBeatHeaderBytes) {
      base = ctx.deck_base->load();
      if (base != 0 && !unit_looked_up) {
        // The unit this device's clock was learnt to count in, on an
        // earlier connection: used from the first frame.
        unit_looked_up = true;
        noted_unit = known_clock_unit(*ctx.state->read(), base, ctx.connection_id);
        if (noted_unit > 0 && device_clock.unit() == 0) device_clock = DeviceClock(noted_unit);
      }
      const auto now = std::chrono::steady_clock::now();
      const auto read_at = boot->now();
      const auto dated = device_clock.measured(*beat_frame_clock(payload), read_at);
      if (base != 0 && device_clock.unit() != noted_unit) {
        noted_unit = device_clock.unit();
        note_clock_unit(*ctx.state->write(), base, ctx.connection_id, noted_unit);
      }
      if (device_clock.unitless() && !std::exchange(unitless_said, true))
        log("StageLinQ BeatInfo: the device's clock counts in no known unit; its frames are dated as read");
      // Kept in storage of its own: the reader's next read overwrites the frame.
      newest.assign(payload.begin(), payload.end());
      newest_at = now - (read_at - dated);
    }
    const bool more = frame_waiting(reader);
    if (more && ++sliced < kFramesPerSlice) continue;
    sliced = 0;
    if (newest_at && base != 0) {
      const auto now = std::chrono::steady_clock::now();
      const int reported =
          apply_beat_frame(newest, base, ctx.connection_id, ctx.state, *newest_at, now, &loops);
      newest_at.reset();
      if (reported != 0 && (!reported_at || now - *reported_at >= ctx.timings.beatinfo_report_every)) {
        reported_at = now;
        if (ctx.callbacks.on_deck_changed) {
          ctx.callbacks.on_deck_changed(base);
          if (reported >= 2) ctx.callbacks.on_deck_changed(static_cast<std::uint8_t>(base + 1));
        }
      }
    }
    co_await budget.take(std::exchange(bytes_read, 0));
    if (more) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> beatinfo_client(DeviceContext ctx, std::uint16_t port) {
  co_await beatinfo_stream(ctx, port);
}

}  // namespace stagelinq
