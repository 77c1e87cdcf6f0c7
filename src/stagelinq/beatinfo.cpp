#include "stagelinq/beatinfo.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <optional>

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
constexpr std::size_t kBeatFramesPerWindow = 50;
// Frames too old to apply are read past without the deck model's lock, at
// a far higher rate: a backlog that waited out a pause or a break drains in
// a moment, and a device that floods stale frames still cannot hold the
// worker.
constexpr std::size_t kStaleFramesPerWindow = 1000;
constexpr Millis kFrameWindow{100};

double f64_at(ByteSpan b, std::size_t at) { return std::bit_cast<double>(*rt::be64_at(b, at)); }

}  // namespace

Bytes build_beatinfo_start() { return Bytes{0, 0, 0, 0}; }

double known_clock_rate(const prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner) {
  const auto it = st.decks.find(base);
  if (it == st.decks.end() || !owns_deck(st, base, owner)) return 0;
  const auto& d = it->second;
  return d.facts.same_device(d.ip) ? d.facts.clock_rate : 0;
}

void note_clock_rate(prolink::ObserverState& st, std::uint8_t base, std::uint64_t owner, double rate) {
  for (const auto deck : {base, static_cast<std::uint8_t>(base + 1)}) {
    const auto it = st.decks.find(deck);
    if (it == st.decks.end() || !owns_deck(st, deck, owner)) continue;
    auto& d = it->second;
    if (d.facts.same_device(d.ip)) d.facts.clock_rate = rate;
  }
}

std::optional<std::uint64_t> beat_frame_clock(ByteSpan payload) { return rt::be64_at(payload, kClockAt); }

bool beat_frame_read_past(double clock_rate, rt::Duration waited) {
  // A provisional rate's error grows with the distance from the frames it
  // was taken from: good enough to tell a frame waited, not to place a
  // playhead after a long pause.
  if (clock_rate == 0 && waited > rt::Duration::zero()) return true;
  return waited > prolink::kDeckLimits.frame_age;
}

bool beat_frame_of_a_backlog(double clock_rate, std::optional<rt::Instant> read_empty_at,
                             std::optional<rt::Instant> pause_since) {
  return clock_rate == 0 && pause_since && (!read_empty_at || *read_empty_at < *pause_since);
}

int apply_beat_frame(ByteSpan payload, std::uint8_t base, std::uint64_t owner,
                     const prolink::SharedObserverState& state, rt::Instant measured_at, rt::Instant now) {
  if (payload.size() < kBeatHeaderBytes) return 0;
  if (now - measured_at > prolink::kDeckLimits.frame_age) return 0;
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
  std::size_t at = kBeatHeaderBytes;
  for (std::uint32_t i = 0; i < n && rt::fits(payload.size(), at, kEntryBytes); ++i, at += kEntryBytes) {
    auto* d = deck_of(i);
    if (!d) continue;
    const double beat = f64_at(payload, at);
    const double bpm = f64_at(payload, at + 16);
    if (std::isfinite(beat)) {
      d->beat_number = saturate_u32(beat);
      d->beat_in_bar = static_cast<std::uint8_t>(d->beat_number % 4 + 1);
    }
    if (std::isfinite(bpm) && bpm > 0) d->effective_bpm = bpm;
  }
  for (std::uint32_t i = 0; i < n && rt::fits(payload.size(), at, kPositionBytes);
       ++i, at += kPositionBytes) {
    auto* d = deck_of(i);
    if (!d) continue;
    const double samples = f64_at(payload, at);
    const double rate = d->sample_rate != 0 ? static_cast<double>(d->sample_rate) : kDefaultSampleRate;
    // 0 is a measurement too: a deck cued at the start of its track.
    if (std::isfinite(samples) && samples >= 0)
      prolink::note_position(*st, *d, samples / rate * 1000.0, measured_at, now);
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
  // A player streams 20 to 60 frames a second.
  FrameBudget budget(kBeatFramesPerWindow, kFrameWindow);
  FrameBudget stale_budget(kStaleFramesPerWindow, kFrameWindow);
  // Frames are dated on the boot clock, which runs on while this machine
  // sleeps, as the device's clock does; the deck model's instants are steady.
  const auto boot = rt::boot_clock();
  DeviceClock device_clock;
  bool rate_looked_up = false;
  double noted_rate = 0;
  // When the stream was last read empty (our steady clock).
  std::optional<std::chrono::steady_clock::time_point> read_empty_at;
  while (is_running(ctx.running)) {
    auto frame = co_await read_frame(reader, ctx.timings.beatinfo_read);
    if (std::holds_alternative<TimedOut>(frame)) {
      read_empty_at = std::chrono::steady_clock::now();
      continue;
    }
    if (auto* e = std::get_if<StreamError>(&frame)) {
      log(fmt::format("StageLinQ BeatInfo read error: {}", e->text));
      co_return;
    }
    const auto& payload = std::get<Bytes>(frame);
    if (payload.size() < kBeatHeaderBytes) {
      co_await budget.take();
      continue;
    }
    const std::uint8_t base = ctx.deck_base->load();
    if (base != 0 && !rate_looked_up) {
      // The rate this device's clock was learnt to tick at, on an earlier
      // connection: trusted from the first frame.
      rate_looked_up = true;
      noted_rate = known_clock_rate(*ctx.state->read(), base, ctx.connection_id);
      if (noted_rate > 0 && device_clock.rate() == 0) device_clock = DeviceClock(noted_rate);
    }
    auto now = std::chrono::steady_clock::now();
    const auto read_at = boot->now();
    const auto dated = device_clock.measured(*beat_frame_clock(payload), read_at);
    const auto measured_at = now - (read_at - dated);
    if (const double rate = device_clock.rate();
        base != 0 && ((rate == 0) != (noted_rate == 0) ||
                      std::abs(rate - noted_rate) > noted_rate * DeviceClock::kRateAgreement)) {
      noted_rate = rate;
      note_clock_rate(*ctx.state->write(), base, ctx.connection_id, noted_rate);
    }
    const auto held_before = read_empty_at;
    if (reader.buffered() == 0) {
      std::error_code available_ec;
      if ((*stream)->available(available_ec) == 0 && !available_ec) read_empty_at = now;
    }
    // The model's pause mark is read only while the clock is untrusted: a
    // trusted clock dates a backlog itself.
    const bool backlog =
        device_clock.rate() == 0 &&
        beat_frame_of_a_backlog(device_clock.rate(), held_before, ctx.state->read()->pause.since());
    if (backlog || beat_frame_read_past(device_clock.rate(), read_at - dated)) {
      co_await stale_budget.take();
      continue;
    }
    co_await budget.take();
    now = std::chrono::steady_clock::now();
    // Before the player number is known the frame has no decks.
    if (base == 0) continue;
    const int reported = apply_beat_frame(payload, base, ctx.connection_id, ctx.state, measured_at, now);
    if (reported == 0) continue;
    if (reported_at && now - *reported_at < ctx.timings.beatinfo_report_every) continue;
    reported_at = now;
    if (ctx.callbacks.on_deck_changed) {
      ctx.callbacks.on_deck_changed(base);
      if (reported >= 2) ctx.callbacks.on_deck_changed(static_cast<std::uint8_t>(base + 1));
    }
  }
}

}  // namespace

asio::awaitable<void> beatinfo_client(DeviceContext ctx, std::uint16_t port) {
  co_await beatinfo_stream(ctx, port);
}

}  // namespace stagelinq
