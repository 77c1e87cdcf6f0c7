#include "prolink/deck_verdict.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "prolink/beat_packet.h"
#include "prolink/status_packet.h"
#include "stagelinq/deck_claim.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;

// The kinds of equipment a deck's values can come from.
enum Kind : std::size_t {
  StatusAndPositions,  // a Pro DJ Link player that sends position packets
  StatusOnly,          // an older Pro DJ Link player: status reports, no positions
  BeatInfoOnly,        // a StageLinQ device: its BeatInfo stream is the deck's only source
  StateMapOnly,        // a StageLinQ device without BeatInfo: values only when they change
  kKinds
};
const char* const kKindNames[kKinds] = {"status and positions", "status only", "BeatInfo only",
                                        "StateMap only"};

constexpr auto C = DeckVerdict::Current;
constexpr auto N = DeckVerdict::NotYet;
constexpr auto U = DeckVerdict::Unheard;

// One playing deck in a booth on manual clocks, written through the
// observers' own writers, and the bridge's loop that tells its pauses
// (a gap on the wake clock) and feeds the watermark, as the push loops do.
class Booth {
 public:
  Booth(Kind kind, std::string ip = "169.254.0.11") : kind_(kind), ip_(std::move(ip)) {
    state_.pause.note_end(now());  // the run begins listening
    join();
  }

  rt::Instant now() const { return clock_->now(); }
  DeckVerdict verdict() const {
    const auto copy = get_deck(state_, 1, now());
    return copy ? deck_verdict(*copy, state_.pause, now()) : DeckVerdict::Gone;
  }
  ObserverState& state() { return state_; }

  // The device plays and its values reach the bridge for `span`, a report
  // every 100 ms; the bridge's loop steps every 10 ms.
  void hear(rt::Duration span) {
    for (rt::Duration t{}; t < span; t += 10ms) {
      step(10ms);
      since_report_ += 10ms;
      if (since_report_ >= 100ms) {
        since_report_ = {};
        report(now());
      }
    }
  }
  // Nothing reaches the bridge for `span` (a link break): the bridge runs on.
  void break_for(rt::Duration span) {
    for (rt::Duration t{}; t < span; t += 10ms) step(10ms);
  }
  // The bridge's loop does not step for `span`; what the device sent
  // meanwhile waited in the socket, dated by its arrival, and is read at once.
  void stall(rt::Duration span) {
    const auto from = now();
    advance(span);
    for (auto at = from + 100ms; at <= now(); at += 100ms) report(at);
    step(0ms);
  }
  // The bridge itself is stopped or asleep for `span`: nothing is read, and
  // what waited is lost or too old; the loop notices the gap at the wake.
  void pause(rt::Duration span) {
    advance(span);
    step(0ms);
  }
  // A report the device sent `ago` before now, read only now.
  void late_report(rt::Duration ago) { report(now() - ago); }
  // The player loads another track: its position is not known until measured.
  void change_track() {
    ++track_;
    report(now(), false);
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
    } else {
      DeckState& d = state_.deck(1);
      d.ip.clear();  // the loss scan lost the first one
      note_device(state_, d, now());
    }
    join();
  }

 private:
  bool is_stagelinq() const { return kind_ == BeatInfoOnly || kind_ == StateMapOnly; }

  void advance(rt::Duration d) {
    clock_->advance(d);
    wake_->advance(d);
  }
  void step(rt::Duration d) {
    advance(d);
    if (watch_.paused()) note_pause_end(state_, now());
  }
  void join() {
    if (is_stagelinq()) {
      stagelinq::claim_deck_pair(state_, 1, ++connection_, ip_, now());
      DeckState& d = state_.deck(1);
      d.playing = true;  // StateMap: PlayState true
      d.play_state = 3;
    }
    report(now());
  }
  // One report of the device's kind measured at `at`, applied now.
  void report(rt::Instant at, bool with_position = true) {
    switch (kind_) {
      case StatusAndPositions:
      case StatusOnly: {
        CdjStatus s;
        s.device_number = 1;
        for (const char c : std::string_view("CDJ")) s.name.push_back(c);
        s.playing = true;
        s.play_state = 3;
        s.bpm = s.effective_bpm = 120;
        s.track_id = track_;
        s.track_source_player = 1;
        s.track_slot = 3;
        apply_cdj_status(state_, ip_, s, at);
        if (kind_ == StatusAndPositions && with_position) apply_position(state_, 1, {position(at), 120}, at);
        break;
      }
      case BeatInfoOnly: {
        DeckState& d = state_.deck(1);
        if (d.last_position_at && at < *d.last_position_at) break;
        d.position_ms = position(at);
        d.last_position_at = at;
        note_position(state_, d, now());
        break;
      }
      case StateMapOnly:
        break;
    }
  }
  double position(rt::Instant at) const { return rt::ms_between(start_, at); }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::ManualClock> wake_ = std::make_shared<rt::ManualClock>();
  rt::PauseWatch watch_{wake_, 10ms};
  ObserverState state_;
  Kind kind_;
  std::string ip_;
  rt::Instant start_ = clock_->now();
  rt::Duration since_report_{};
  std::uint32_t track_ = 7;
  std::uint64_t connection_ = 0;
};

// What the verdict says of a playing deck of each kind of equipment, at each
// point of one evening: the start, a busy machine's stalls, the bridge's own
// pauses, a link break, a track change, a late frame.
struct Moment {
  const char* what;
  void (*act)(Booth&);
  std::array<DeckVerdict, kKinds> want;
};

const Moment kEvening[] = {
    {"at the start", [](Booth&) {}, {C, N, C, N}},
    {"a position measured", [](Booth& b) { b.hear(200ms); }, {C, N, C, N}},
    {"a second on the link", [](Booth& b) { b.hear(1s); }, {C, C, C, C}},
    {"a 1.5 s stall", [](Booth& b) { b.stall(1500ms); }, {C, C, C, C}},
    {"a 2.5 s stall is no pause", [](Booth& b) { b.stall(2500ms); }, {C, C, C, C}},
    {"the wake after a 10 s pause", [](Booth& b) { b.pause(10s); }, {N, N, N, C}},
    {"a report that waited out the pause", [](Booth& b) { b.late_report(2s); }, {N, N, N, C}},
    {"the first fresh report", [](Booth& b) { b.hear(100ms); }, {C, C, C, C}},
    {"after a 60 s pause", [](Booth& b) { b.pause(60s); }, {N, N, N, C}},
    {"heard again", [](Booth& b) { b.hear(100ms); }, {C, C, C, C}},
    {"3 s into a break", [](Booth& b) { b.break_for(3s); }, {C, C, C, C}},
    {"5 s into it", [](Booth& b) { b.break_for(2s); }, {U, U, N, C}},
    {"the break over", [](Booth& b) { b.hear(100ms); }, {C, C, C, C}},
    {"9 s of silence", [](Booth& b) { b.break_for(9s); }, {U, U, U, C}},
    {"back", [](Booth& b) { b.hear(100ms); }, {C, C, C, C}},
    {"another track loaded", [](Booth& b) { b.change_track(); }, {N, C, C, C}},
    {"its first position", [](Booth& b) { b.hear(100ms); }, {C, C, C, C}},
};

TEST(DeckVerdict, APlayingDeckOfEveryKindThroughAnEvening) {
  for (std::size_t k = 0; k < kKinds; ++k) {
    Booth booth(static_cast<Kind>(k));
    for (const auto& m : kEvening) {
      m.act(booth);
      EXPECT_EQ(booth.verdict(), m.want[k]) << kKindNames[k] << ", " << m.what;
    }
  }
}

// A fact learnt from a device belongs to it: another device on the same
// number starts with none, and streams as its own kind allows. A device that
// was there before the bridge's restart is known at once.
struct Replacement {
  Kind first;
  Kind second;
  DeckVerdict after_a_moment;  // 200 ms after the new device joined
  DeckVerdict after_a_second;
};

TEST(DeckVerdict, ADeviceThatTakesANumberBringsItsOwnFacts) {
  const Replacement rows[] = {
      {StatusAndPositions, StatusOnly, N, C},
      {StatusOnly, StatusAndPositions, C, C},
      {BeatInfoOnly, StateMapOnly, N, C},
      {StateMapOnly, BeatInfoOnly, C, C},
  };
  for (const auto& r : rows) {
    Booth booth(r.first);
    booth.hear(2s);
    booth.replace_by(r.second, "169.254.0.12");
    booth.hear(200ms);
    EXPECT_EQ(booth.verdict(), r.after_a_moment) << kKindNames[r.first] << " → " << kKindNames[r.second];
    booth.hear(1s);
    EXPECT_EQ(booth.verdict(), r.after_a_second) << kKindNames[r.first] << " → " << kKindNames[r.second];
  }
}

TEST(DeckVerdict, TheFactsOfTheDeviceOnANumberOutliveARestartOfTheBridge) {
  for (const Kind kind : {StatusAndPositions, StatusOnly}) {
    Booth before(kind);
    before.hear(2s);
    // The next run's model, with the facts of the last one; its device
    // reports at once, its positions later.
    Booth after(kind == StatusAndPositions ? StatusOnly : kind);
    after.state().carried_facts = device_facts(before.state());
    after.state().decks.clear();
    after.skip(2s);  // the same evening: the restart took its time
    after.hear(200ms);
    const auto want = kind == StatusAndPositions ? N : C;
    EXPECT_EQ(after.verdict(), want) << kKindNames[kind] << ": known from the last run, not re-learnt";
    // The bridge's own pause is not time this run heard the device without them.
    after.pause(10s);
    after.hear(200ms);
    EXPECT_EQ(after.verdict(), want) << kKindNames[kind] << ": a pause spends none of the wait";
    after.hear(kDeckLimits.carried_positions);
    EXPECT_EQ(after.verdict(), C) << kKindNames[kind]
                                  << ": positions that never reach this run hold it no longer";
    Booth stranger(kind == StatusAndPositions ? StatusOnly : kind, "169.254.0.99");
    stranger.state().carried_facts = device_facts(before.state());
    stranger.state().decks.clear();
    stranger.skip(2s);
    stranger.hear(200ms);
    EXPECT_EQ(stranger.verdict(), N) << kKindNames[kind] << ": another device learns its own";
  }
}

}  // namespace
}  // namespace prolink
