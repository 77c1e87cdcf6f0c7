#include "prolink/deck_verdict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "prolink/beat_packet.h"
#include "prolink/status_packet.h"
#include "rt/bytes.h"
#include "stagelinq/beatinfo.h"
#include "stagelinq/deck_claim.h"
#include "stagelinq/statemap.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;

// The kinds of equipment a deck's values can come from.
enum Kind : std::size_t {
  StatusAndPositions,    // a Pro DJ Link player that sends position packets
  StatusOnly,            // an older Pro DJ Link player: status reports, no positions
  PositionsAndStateMap,  // a StageLinQ device: BeatInfo positions, StateMap values when they change
  StateMapOnly,          // a StageLinQ device without BeatInfo
  kKinds
};
const char* const kKindNames[kKinds] = {"status and positions", "status only", "BeatInfo and StateMap",
                                        "StateMap only"};

constexpr auto C = DeckVerdict::Current;
constexpr auto N = DeckVerdict::NotYet;
constexpr auto U = DeckVerdict::Unheard;

// A BeatInfo frame of one deck: its beat, the beat count of its track, its
// tempo and its playhead in samples at 44.1 kHz.
stagelinq::Bytes beat_frame(double ms, double track_beats) {
  stagelinq::Bytes f(stagelinq::kBeatHeaderBytes + 32);
  const auto put = [&](std::size_t at, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  };
  f[15] = 1;  // one deck
  put(16, ms / 500.0);
  put(24, track_beats);
  put(32, 120.0);
  put(40, ms / 1000.0 * 44100.0);
  return f;
}

// One deck in a booth on manual clocks, written through the observers' own
// readers (status and position packets, StateMap values, BeatInfo frames),
// and the bridge's loop that tells its pauses (a gap on the wake clock) and
// feeds the watermark, as the push loops do. The device's own playhead is
// the truth the copies are held to.
class Booth {
 public:
  Booth(Kind kind, std::string ip = "169.254.0.11") : kind_(kind), ip_(std::move(ip)) {
    state_.pause.note_end(now());  // the run begins listening
    join();
  }

  rt::Instant now() const { return clock_->now(); }
  Told told() const {
    const auto copy = get_deck(state_, 1);
    return copy ? tell(*copy, state_.devices, state_.pause, now(), kDeckLimits) : Told{DeckVerdict::Gone};
  }
  DeckVerdict verdict() const { return told().verdict; }
  std::optional<DeckState> copy() const { return get_deck(state_, 1); }
  ObserverState& state() { return state_; }
  bool has_positions() const { return kind_ == StatusAndPositions || kind_ == PositionsAndStateMap; }
  bool is_stagelinq() const { return kind_ == PositionsAndStateMap || kind_ == StateMapOnly; }
  // Where the device's playhead is at `at`.
  double truth(rt::Instant at) const {
    const double played =
        playing_ ? std::max(0.0, rt::ms_between(origin_, at)) : rt::ms_between(origin_, held_at_);
    if (!loop_ || played < loop_->second) return played;
    const auto [start, end] = *loop_;
    return start + std::fmod(played - start, end - start);
  }
  std::optional<std::pair<double, double>> loop() const { return loop_; }

  // The device plays and its values reach the bridge for `span`: a status
  // report every 100 ms (Pro DJ Link), a position every 30 ms; the bridge's
  // loop steps every 10 ms.
  void hear(rt::Duration span, bool positions = true, bool status = true) {
    for (rt::Duration t{}; t < span; t += 10ms) {
      step(10ms);
      if ((since_status_ += 10ms) >= 100ms && status) {
        since_status_ = {};
        report(now());
        // StageLinQ: the StateMap stream read empty, its values the device's as of now.
        if (is_stagelinq()) state_.deck(1).status.drained_at = now();
      }
      if ((since_position_ += 10ms) >= 30ms && positions) {
        since_position_ = {};
        measure(now());
      }
      // StageLinQ: the device announces itself on the link every second
      // (by its token, from whichever address).
      if ((since_announced_ += 10ms) >= 1s && status && is_stagelinq()) {
        since_announced_ = {};
        note_announced(state_, token_, now());
      }
    }
  }
  // Positions stop; status reports go on.
  void positions_stop(rt::Duration span) { hear(span, false, true); }
  // Nothing reaches the bridge for `span` (a link break, the power lost):
  // the bridge runs on.
  // The device's own announcements keep their cadence, lost on the way.
  void silent(rt::Duration span) {
    for (rt::Duration t{}; t < span; t += 10ms) {
      step(10ms);
      since_announced_ += 10ms;
    }
  }
  // The device's status source ends: StageLinQ's StateMap connection closes
  // (the device left or rebooted); a Pro DJ Link player just falls silent.
  void status_ends() {
    if (is_stagelinq()) stagelinq::end_deck_status(state_, 1, connection_);
  }
  // The bridge's loop does not step for `span`; what the device sent
  // meanwhile waited in the socket, dated by its arrival, and is read at once.
  void stall(rt::Duration span) {
    const auto from = now();
    advance(span);
    for (auto at = from + 30ms; at <= now(); at += 30ms) {
      measure(at);
      if ((at - from) % 100ms < 30ms) report(at);
    }
    step(0ms);
  }
  // The bridge itself is stopped or asleep for `span`: nothing is read, and
  // what waited is lost or too old; the loop notices the gap at the wake.
  void pause(rt::Duration span) {
    advance(span);
    step(0ms);
  }
  // The motion byte (Pro DJ Link): the playhead is not run on from a record.
  void motion(bool set) {
    motion_ = set;
    report(now());
  }
  // The DJ cues the deck back to the start of its track and stops it there.
  void cue_to_start() {
    playing_ = false;
    origin_ = held_at_ = now();
    report(now());
    hear(100ms);
  }
  // The player loads another track and plays it from the start.
  void change_track() {
    load_track();
    name_track();
  }
  // The device plays another track from the start; what names it comes later.
  void load_track() {
    ++track_;
    origin_ = now();
  }
  // The DJ sets a loop of `length` from where the playhead is (Pro DJ Link:
  // the status reports say so with its bounds), or leaves it (nullopt).
  void loop(std::optional<rt::Duration> length) {
    if (length) {
      const double start = truth(now());
      loop_ = std::pair(start, start + std::chrono::duration<double, std::milli>(*length).count());
    } else {
      origin_ = now() - std::chrono::duration_cast<rt::Duration>(
                            std::chrono::duration<double, std::milli>(truth(now())));
      loop_.reset();
    }
    report(now());
  }
  // The DJ moves the playhead by `by` on the same track.
  void seek(rt::Duration by) { origin_ -= by; }
  // StateMap names the next track while BeatInfo still counts the old one's
  // beats, at its playhead, for `stale`.
  void name_before_positions(rt::Duration stale) {
    old_origin_ = origin_;
    old_track_ = track_;
    stale_until_ = now() + stale;
    load_track();
    name_track();
  }
  // The device revises the beat count of the track it plays.
  void revise_beats() { beats_revision_ += 1; }
  // StateMap's values of the new track, or the status report that names it.
  void name_track() {
    if (is_stagelinq())
      value("/Engine/Deck1/Track/SongName", fmt::format(R"({{"string":"track {}"}})", track_));
    report(now());
  }
  // Time passes with nothing for the bridge to do (between two runs).
  void skip(rt::Duration d) { advance(d); }
  // Another device takes the deck's number.
  void replace_by(Kind kind, std::string ip) {
    kind_ = kind;
    ip_ = std::move(ip);
    if (is_stagelinq()) {
      state_.decks.erase(1);
      state_.deck_owner.erase(1);
      state_.deck_owner.erase(2);
      token_[0] += 1;  // another device has its own token
    } else {
      DeckState& d = state_.deck(1);
      d.ip.clear();  // the loss scan lost the first one
      note_device(state_, d, now());
    }
    join();
  }

 private:
  void advance(rt::Duration d) {
    clock_->advance(d);
    wake_->advance(d);
  }
  void step(rt::Duration d) {
    advance(d);
    if (watch_.paused()) note_pause_end(state_, now());
  }
  void join() {
    reported_playing_.reset();
    if (is_stagelinq()) {
      stagelinq::claim_deck_pair(state_, 1, ++connection_, ip_, now(), token_);
      note_announced(state_, token_, now());
      value("/Engine/Deck1/Track/CurrentBPM", R"({"value":120})");
      value("/Engine/Deck1/Track/TrackLength", R"({"value":300})");
      name_track();
    }
    report(now());
    if (has_positions()) measure(now());
  }
  void value(std::string_view path, std::string_view json) {
    stagelinq::apply_state_update(path, json, 1, connection_, shared_, {}, false, now());
  }
  // A status report measured at `at`, applied now. StageLinQ's StateMap
  // sends a value only when it changes.
  void report(rt::Instant at) {
    if (is_stagelinq()) {
      if (reported_playing_ != playing_)
        value("/Engine/Deck1/Play", playing_ ? "{\"state\":true}" : "{\"state\":false}");
      reported_playing_ = playing_;
      return;
    }
    CdjStatus s;
    s.device_number = 1;
    for (const char c : std::string_view("CDJ")) s.name.push_back(c);
    s.playing = playing_;
    s.play_state = playing_ ? (loop_ ? 4 : 3) : 5;
    s.looping = playing_ && loop_;
    s.loop = loop_;
    s.motion = motion_ && playing_;
    s.bpm = s.effective_bpm = 120;
    s.track_id = track_;
    s.track_source_player = 1;
    s.track_slot = 3;
    apply_cdj_status(state_, ip_, s, at);
  }
  // A position the device measured at `at`, applied now.
  void measure(rt::Instant at) {
    if (kind_ == StatusAndPositions) {
      apply_position(state_, 1, {truth(at), 120}, at);
    } else if (kind_ == PositionsAndStateMap) {
      const bool stale = at < stale_until_;
      const double ms = stale ? rt::ms_between(old_origin_, at) : truth(at);
      const double beats = 400.0 + (stale ? old_track_ : track_) + beats_revision_;
      stagelinq::apply_beat_frame(beat_frame(ms, beats), 1, connection_, shared_, at, now(), &loops_);
    }
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::ManualClock> wake_ = std::make_shared<rt::ManualClock>();
  rt::PauseWatch watch_{wake_, 10ms};
  SharedObserverState shared_ = make_shared_state();
  // The tests run on one thread: the booth writes the model unlocked where
  // it plays a device's writer that has no reader of its own here.
  ObserverState& state_ = *shared_->write();
  std::optional<bool> reported_playing_;
  rt::Instant stale_until_{};
  rt::Instant old_origin_{};
  std::uint32_t old_track_ = 0;
  double beats_revision_ = 0;
  Kind kind_;
  std::string ip_;
  rt::Instant origin_ = clock_->now() - 10s;  // the track plays from 10 s in
  rt::Instant held_at_{};
  bool playing_ = true;
  bool motion_ = false;
  std::optional<std::pair<double, double>> loop_;
  rt::Duration since_status_{};
  rt::Duration since_position_{};
  rt::Duration since_announced_{};
  std::uint32_t track_ = 7;
  std::uint64_t connection_ = 0;
  DeviceToken token_{7, 7, 7};
  stagelinq::LoopsSeen loops_;  // the BeatInfo connection's
};

// What the QTN is told of the deck at a moment: its playhead as the device
// measured it (run on from a record of this track and device), the deck
// without a position source (Position 0), held back, or unheard.
enum Told : char {
  Measured = 'P',  // current and playing, within 50 ms of the device's playhead
  NoSource = '0',  // current and playing, at position 0
  Stopped = 'S',   // current, not playing, at the device's playhead
  Held = 'N',
  Quiet = 'U',
  Skip = '-',  // the kind has no such habit
};

std::string told(Booth& b) {
  const auto t = b.told();
  if (t.verdict == N) return "N";
  if (t.verdict == U) return "U";
  if (t.verdict != C) return "gone";
  const double truth = b.truth(b.now());
  if (!t.playing) return std::abs(t.position_ms - truth) <= 50 ? "S" : fmt::format("S at {}", t.position_ms);
  if (t.position_ms == 0) return "0";
  if (std::abs(t.position_ms - truth) <= 50) return "P";
  return fmt::format("P at {:.0f} ms, the device at {:.0f} ms", t.position_ms, truth);
}

struct Moment {
  const char* what;
  void (*act)(Booth&);
  const char* want;  // one Told a kind, in Kind order
};

struct Scene {
  const char* what;
  std::vector<Moment> moments;
};

// Each scene starts from a deck of each kind heard playing for 2 s.
const Scene kScenes[] = {
    {"positions that stop while status goes on",
     {{"0.5 s later", [](Booth& b) { b.positions_stop(500ms); }, "P0P0"},
      {"5 s later", [](Booth& b) { b.positions_stop(4500ms); }, "00N0"},
      {"9 s later", [](Booth& b) { b.positions_stop(4s); }, "00N0"},
      {"11 s later", [](Booth& b) { b.positions_stop(2s); }, "0000"},
      {"positions again", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
    {"a stream silent with its connection open",
     {{"30 s later", [](Booth& b) { b.positions_stop(30s); }, "0000"},
      {"frames again", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
    {"the status source's connection ends",
     {{"at once", [](Booth& b) { b.status_ends(); }, "P0UU"},
      {"5 s later", [](Booth& b) { b.silent(5s); }, "UUUU"}}},
    {"power lost with the motion byte set",
     {{"the byte set",
       [](Booth& b) {
         b.motion(true);
         b.hear(1s);
       },
       "P0--"},
      {"0.5 s after", [](Booth& b) { b.silent(500ms); }, "N0--"},
      {"5 s after", [](Booth& b) { b.silent(4500ms); }, "UU--"}}},
    {"power lost with the motion byte clear",
     {{"1 s after", [](Booth& b) { b.silent(1s); }, "P0--"},
      {"5 s after", [](Booth& b) { b.silent(4s); }, "UU--"}}},
    {"a position of 0",
     {{"cued at the start and stopped", [](Booth& b) { b.cue_to_start(); }, "SSSS"},
      {"9 s later", [](Booth& b) { b.hear(9s); }, "SSSS"}}},
    {"a track change",
     {{"the new track", [](Booth& b) { b.change_track(); }, "N0N0"},
      {"its first position", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
    // The new track's positions come before the report that names it. A
    // BeatInfo frame counts another track's beats; a position packet says
    // nothing of its track: told as it comes, beside the old track's length
    // until the report, and held back from it until the next position.
    {"a track change whose positions come before its name",
     {{"its positions, not named yet",
       [](Booth& b) {
         b.load_track();
         b.hear(60ms, true, false);
       },
       "P-N-"},
      {"named", [](Booth& b) { b.name_track(); }, "N-P-"},
      {"its next position", [](Booth& b) { b.hear(100ms); }, "P-P-"}}},
    // A scratch moves the playhead less than a load does: it is told as it goes.
    {"a scratch",
     {{"the playhead moved back 200 ms",
       [](Booth& b) {
         b.seek(-200ms);
         b.hear(60ms, true, false);
       },
       "P-P-"}}},
    // StateMap names the next track while BeatInfo still measures the old
    // one: the count that follows is the named track's, nothing to wait for.
    {"a track named before its positions follow",
     {{"the old track's positions after the name",
       [](Booth& b) {
         b.name_before_positions(100ms);
         b.hear(60ms);
       },
       "----"},
      {"the new track's", [](Booth& b) { b.hear(100ms); }, "--P-"}}},
    // A count that changes with nothing named is held at most unnamed_track.
    {"the beat count revised on the same track",
     {{"at once",
       [](Booth& b) {
         b.revise_beats();
         b.hear(100ms);
       },
       "--N-"},
      {"past the limit", [](Booth& b) { b.hear(kDeckLimits.unnamed_track); }, "--P-"}}},
    // Only a BeatInfo frame tells of which track it is.
    {"a jump on the same track",
     {{"before the next report",
       [](Booth& b) {
         b.seek(60s);
         b.hear(60ms, true, false);
       },
       "P-P-"},
      {"the next report", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
    {"a jump back on the same track (a hot cue)",
     {{"its first position",
       [](Booth& b) {
         b.seek(-8s);
         b.hear(30ms, true, false);
       },
       "P-P-"}}},
    // The frame that counted another track's beats was the last: nothing
    // will name that track, and no next frame will tell the limit is spent.
    {"the beat count revised on the last frame",
     {{"at once",
       [](Booth& b) {
         b.revise_beats();
         b.hear(40ms);
       },
       "--N-"},
      // The frames are held up past the limit: nothing tells where it
      // plays until they come back, or until they are lost.
      {"frames stop, past the limit", [](Booth& b) { b.positions_stop(kDeckLimits.unnamed_track); }, "--N-"},
      {"positions lapsed", [](Booth& b) { b.positions_stop(3s); }, "--N-"},
      {"positions lost", [](Booth& b) { b.positions_stop(kDeckLimits.beatinfo.loss - 4s); }, "--0-"}}},
    // A player switched off just after a status report that followed its
    // last position: its positions lapse before its status does.
    {"switched off, the last status after the last position",
     {{"positions lapsed, status not yet",
       [](Booth& b) {
         b.positions_stop(200ms);
         b.silent(3900ms);
       },
       "N0N0"},
      {"status quiet", [](Booth& b) { b.silent(300ms); }, "UUN0"}}},
    // A StageLinQ player switched off: its frames stop with everything else.
    {"switched off",
     {{"0.5 s after", [](Booth& b) { b.silent(500ms); }, "--P-"},
      {"1.1 s after", [](Booth& b) { b.silent(600ms); }, "--N-"},
      {"4 s after", [](Booth& b) { b.silent(2900ms); }, "--N-"}}},
    {"a link break",
     {{"0.5 s into it", [](Booth& b) { b.silent(500ms); }, "P0P0"},
      {"3 s into it", [](Booth& b) { b.silent(2500ms); }, "P0N0"},
      {"5 s into it", [](Booth& b) { b.silent(2s); }, "UUN0"},
      {"over", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
    // The announcements and StateMap come back before BeatInfo resends what
    // waited: held back, never told playing at position 0, until its frames
    // come; the same while its stream stalls or its connection is refused.
    {"a cut of 3 s, the announcements back before the frames",
     {{"the cut", [](Booth& b) { b.silent(3s); }, "--N-"},
      {"announced again, 1.5 s without frames", [](Booth& b) { b.positions_stop(1500ms); }, "--N-"},
      {"the frames again", [](Booth& b) { b.hear(100ms); }, "--P-"}}},
    {"BeatInfo stalled 6 s, StateMap and the announcements on",
     {{"5 s into it", [](Booth& b) { b.positions_stop(5s); }, "--N-"},
      {"6 s into it", [](Booth& b) { b.positions_stop(1s); }, "--N-"},
      {"the frames again", [](Booth& b) { b.hear(100ms); }, "--P-"}}},
    // BeatInfo gone for good (its service closed) while the device plays on
    // the link: not silent for good, whatever address it announces from.
    {"BeatInfo gone for good",
     {{"past the stream's loss", [](Booth& b) { b.positions_stop(kDeckLimits.beatinfo.loss + 100ms); },
       "--0-"},
      {"the frames again", [](Booth& b) { b.hear(100ms); }, "--P-"}}},
    {"the bridge stalled 1.5 s", {{"after the stall", [](Booth& b) { b.stall(1500ms); }, "P0P0"}}},
    {"the bridge paused 10 s",
     {{"at the wake", [](Booth& b) { b.pause(10s); }, "NNNN"},
      {"the first fresh report", [](Booth& b) { b.hear(100ms); }, "P0P0"}}},
};

TEST(DeckVerdict, WhatTheQtnIsToldOfADeckOfEveryKind) {
  for (const auto& scene : kScenes) {
    for (std::size_t k = 0; k < kKinds; ++k) {
      Booth booth(static_cast<Kind>(k));
      booth.hear(2s);
      ASSERT_EQ(told(booth), std::string(1, "P0P0"[k])) << kKindNames[k] << ", warmed up";
      for (const auto& m : scene.moments) {
        m.act(booth);
        if (m.want[k] == Skip) continue;
        EXPECT_EQ(told(booth), std::string(1, m.want[k]))
            << kKindNames[k] << ", " << scene.what << ", " << m.what;
      }
    }
  }
}

TEST(DeckVerdict, APlayingDeckOfEveryKindAtTheStart) {
  const struct {
    const char* what;
    rt::Duration heard;
    const char* want;
  } rows[] = {{"at the start", 0ms, "PNPN"},
              {"a position measured", 200ms, "PNPN"},
              {"a second on the link", 1s, "P0P0"}};
  for (const auto& r : rows) {
    for (std::size_t k = 0; k < kKinds; ++k) {
      Booth booth(static_cast<Kind>(k));
      booth.hear(r.heard);
      EXPECT_EQ(told(booth), std::string(1, r.want[k])) << kKindNames[k] << ", " << r.what;
    }
  }
}

// A deck in a loop, its positions every 30 ms: no playhead is told past the
// loop's end (nor before its start), each position is told as it arrives,
// the loop's return included, and a player switched off mid-loop is told to
// play no loop. A Pro DJ Link player's status gives the loop's bounds; a
// StageLinQ device's stream gives none, and the loop is known once its
// positions returned to its start twice.
TEST(DeckVerdict, APlayheadInALoopIsToldWithinItAndEachPositionAsItArrives) {
  const struct {
    const char* what;
    rt::Duration length;
  } loops[] = {{"1/8 beat", 62500us}, {"1 beat", 500ms}, {"4 beats", 2s}};
  for (const Kind kind : {StatusAndPositions, PositionsAndStateMap}) {
    for (const auto& l : loops) {
      const std::string what = fmt::format("{}, {}", kKindNames[kind], l.what);
      Booth b(kind);
      b.hear(2s);
      b.loop(l.length);
      b.hear(100ms);
      if (kind == StatusAndPositions) {
        ASSERT_TRUE(b.told().looping) << what;
      } else {
        // Two returns, and a frame of the next pass.
        b.hear(l.length * 2 + 50ms);
      }
      const auto [start, end] = *b.loop();
      std::size_t past = 0, late = 0, steps = 0;
      double furthest = 0;
      std::optional<rt::Instant> measured = b.copy()->playhead.at;
      for (; steps < 600; ++steps) {
        b.hear(10ms);
        const prolink::Told t = b.told();
        ASSERT_EQ(t.verdict, C) << what;
        if (t.position_ms > end + 1e-6 || t.position_ms < start - 1e-6) {
          ++past;
          furthest = std::max(furthest, t.position_ms - end);
        }
        // Just measured: the deck's playhead is the device's, wherever it went.
        const auto at = b.copy()->playhead.at;
        if (at != measured && std::abs(t.position_ms - b.truth(b.now())) > 1.0) ++late;
        measured = at;
      }
      EXPECT_EQ(past, 0u) << what << ": of " << steps
                          << " moments, told outside the loop, past its end by up to " << furthest << " ms";
      EXPECT_EQ(late, 0u) << what << ": of " << steps << " moments, a position not told as it came";
      // Out of the loop: the playhead runs on as measured again.
      b.loop(std::nullopt);
      b.hear(200ms);
      EXPECT_EQ(told(b), "P") << what << ": out of the loop";
      b.silent(5s);
      EXPECT_FALSE(b.told().looping) << what << ": switched off mid-loop";
    }
  }
}

// A fact learnt from a device belongs to it: another device on the same
// number starts with none, and streams as its own kind allows. A device that
// was there before the bridge's restart is known at once.
// (and what another device measured is not its playhead).
struct Replacement {
  Kind first;
  Kind second;
  const char* after_a_moment;  // 200 ms after the new device joined
  const char* after_a_second;
};

TEST(DeckVerdict, ADeviceThatTakesANumberBringsItsOwnFacts) {
  const Replacement rows[] = {
      {StatusAndPositions, StatusOnly, "N", "0"},
      {StatusOnly, StatusAndPositions, "P", "P"},
      {PositionsAndStateMap, StateMapOnly, "N", "0"},
      {StateMapOnly, PositionsAndStateMap, "P", "P"},
  };
  for (const auto& r : rows) {
    Booth booth(r.first);
    booth.hear(2s);
    booth.replace_by(r.second, "169.254.0.12");
    booth.hear(200ms);
    EXPECT_EQ(told(booth), r.after_a_moment) << kKindNames[r.first] << " → " << kKindNames[r.second];
    booth.hear(1s);
    EXPECT_EQ(told(booth), r.after_a_second) << kKindNames[r.first] << " → " << kKindNames[r.second];
  }
}

TEST(DeckVerdict, TheFactsOfTheDeviceOnANumberOutliveARestartOfTheBridge) {
  for (const Kind kind : {StatusAndPositions, StatusOnly}) {
    Booth before(kind);
    before.hear(2s);
    // The next run's model, with the facts of the last one; its device
    // reports at once, its positions later.
    Booth after(kind == StatusAndPositions ? StatusOnly : kind);
    after.state().carried_devices = device_records(before.state());
    after.state().decks.clear();
    after.skip(2s);  // the same evening: the restart took its time
    after.hear(200ms);
    const auto want = kind == StatusAndPositions ? N : C;
    EXPECT_EQ(after.verdict(), want) << kKindNames[kind] << ": known from the last run, not re-learnt";
    // The bridge's own pause is not time this run heard the device without them.
    after.pause(10s);
    after.hear(200ms);
    EXPECT_EQ(after.verdict(), want) << kKindNames[kind] << ": a pause spends none of the wait";
    after.hear(kDeckLimits.positions.silence);
    EXPECT_EQ(after.verdict(), C) << kKindNames[kind]
                                  << ": positions that never reach this run hold it no longer";
    Booth stranger(kind == StatusAndPositions ? StatusOnly : kind, "169.254.0.99");
    stranger.state().carried_devices = device_records(before.state());
    stranger.state().decks.clear();
    stranger.skip(2s);
    stranger.hear(200ms);
    EXPECT_EQ(stranger.verdict(), N) << kKindNames[kind] << ": another device learns its own";
  }
}

// Whether a device is there is present()'s alone: a StageLinQ device heard
// by nothing for its loss (switched off, before its connection's end removes
// its decks) is no device, and its playing deck is held back, not told
// playing at position 0.
TEST(DeckVerdict, ADeviceHeardByNothingForItsLossIsHeldNotToldPlaying) {
  for (const Kind kind : {PositionsAndStateMap, StateMapOnly}) {
    Booth b(kind);
    b.hear(2s);
    b.silent(kDeckLimits.statemap.loss - 100ms);
    EXPECT_EQ(told(b), kind == StateMapOnly ? "0" : "N") << kKindNames[kind] << ", within its loss";
    b.silent(200ms);
    EXPECT_EQ(told(b), "N") << kKindNames[kind] << ", past its loss";
  }
}

// One record per device, which its decks point at by id and generation: a
// deck's copy taken before its device was lost reads no device, not the
// dates of the device that took its number since; a StageLinQ device's two
// decks share one record, so one BeatInfo frame dates both.
TEST(DeviceTable, AStaleIdReadsNoDeviceAndAStageLinqDevicesDecksShareOneRecord) {
  const rt::Instant t0 = rt::Instant{} + 1h;
  for (const bool lost_first : {true, false}) {
    ObserverState s;
    DeckState& d = s.deck(2);
    d.ip = "169.254.0.11";
    note_device(s, d, t0)->status_at = t0;
    const DeckState before = d;  // a reader's copy
    ASSERT_NE(device_of(s, before), nullptr);
    if (lost_first) {
      d.ip.clear();  // the loss scan lost it
      note_device(s, d, t0 + 15s);
    }
    d.ip = "169.254.0.12";  // another device on the number
    DeviceRecord* other = note_device(s, d, t0 + 16s);
    ASSERT_NE(other, nullptr);
    other->status_at = t0 + 16s;
    const char* what = lost_first ? "lost, then its number taken" : "its number taken";
    EXPECT_EQ(device_of(s, before), nullptr) << what << ": the old copy reads no device";
    EXPECT_EQ(device_of(s, d)->status_at, t0 + 16s) << what;
  }

  ObserverState s;
  const DeviceToken token{1, 2, 3};
  stagelinq::claim_deck_pair(s, 1, 1, "169.254.0.20", t0, token);
  ASSERT_NE(device_of(s, s.decks.at(1)), nullptr);
  EXPECT_EQ(s.decks.at(1).device, s.decks.at(2).device) << "one record for the device";
  // A frame of one deck: the device gives positions, for both its decks.
  s.pause.note_end(t0);
  stagelinq::Bytes frame = beat_frame(1000, 400);
  const auto state = std::make_shared<rt::RwLocked<ObserverState>>();
  {
    auto w = state->write();
    *w = s;
  }
  stagelinq::apply_beat_frame(frame, 1, 1, state, t0 + 10ms, t0 + 10ms);
  const auto r = state->read();
  EXPECT_EQ(device_of(*r, r->decks.at(2))->position_at, t0 + 10ms);
  EXPECT_TRUE(gives_positions_now(device_of(*r, r->decks.at(2)), r->pause, t0 + 20ms, kDeckLimits));
}

}  // namespace
}  // namespace prolink
