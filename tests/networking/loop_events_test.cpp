/*
 * Checks how repeated observations of a deck, a looping flag and optional bounds in milliseconds,
 * become loop_enter and loop_exit events. The tracker keeps a state per deck, rounds the bounds to
 * whole milliseconds and yields an event when the result differs from what it last announced. A
 * loop without bounds is held back for 300 ms, then announced without values. Removing a deck
 * forgets its state and yields the exit that an announced loop still owes. A manual clock drives
 * the wait, so the tests hit its boundary exactly.
 */
#include "networking/loop_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace loop_events {
namespace {

using namespace std::chrono_literals;
using Range = std::optional<std::pair<double, double>>;

const LoopEvent kExit{"loop_exit", {}};
const LoopEvent kEnterNoValues{"loop_enter", {}};
// Takes seconds, as events carry them, while the observed ranges are in milliseconds: a range of
// 500 to 1500 is expected as enter(0.5f, 1.5f).
LoopEvent enter(float start_s, float end_s) { return LoopEvent{"loop_enter", {start_s, end_s}}; }

// One observation of deck 1 at `at_ms` after the scenario's start.
struct Step {
  // An offset from the start, not from the previous step, so a scenario can also let the clock go
  // backwards.
  int at_ms;
  bool looping;
  // Empty while the deck has reported no bounds. An empty expected value below means that update
  // must yield nothing.
  Range range;
  std::optional<LoopEvent> expected;
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

class LoopEventTrackerTable : public ::testing::TestWithParam<Scenario> {};

// One tracker lives through all steps of a scenario, so each expected event depends on the steps
// before it.
TEST_P(LoopEventTrackerTable, YieldsTheExpectedEvents) {
  const auto& s = GetParam();
  auto clock = std::make_shared<rt::ManualClock>();
  const auto start = clock->now();
  LoopEventTracker tracker(clock);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const auto& step = s.steps[i];
    clock->set(start + std::chrono::milliseconds(step.at_ms));
    EXPECT_EQ(tracker.update(1, step.looping, step.range), step.expected) << s.what << ", step " << i;
  }
}

// Changes are judged after rounding: starts of 1000.2 and 1000.4 both give 1000 and yield nothing
// new, while 1000.5 gives 1001 and enters again. The wait ends at exactly 300 ms, counted from the
// first looping observation; leaving the loop cancels it, so looping again at 400 ms announces at
// 700 ms. The wait applies to a loop not yet announced: bounds lost later are told at once. When
// the clock steps from 500 back to 100, the wait still ends at 800, 300 ms after its start.
INSTANTIATE_TEST_SUITE_P(
    Table, LoopEventTrackerTable,
    ::testing::Values(
        Scenario{"not looping, first and later observations", {{0, false, {}, {}}, {10, false, {}, {}}}},
        Scenario{"not looping ignores a stale range", {{0, false, std::pair{1000.0, 2000.0}, {}}}},
        Scenario{"enter with bounds rounds to whole ms",
                 {{0, true, std::pair{1000.4, 5000.6}, enter(1.0f, 5.001f)},
                  {10, true, std::pair{1000.4, 5000.6}, {}}}},
        Scenario{"movement within the same whole ms yields nothing, half a ms more re-enters",
                 {{0, true, std::pair{1000.2, 2000.0}, enter(1.0f, 2.0f)},
                  {10, true, std::pair{1000.4, 2000.0}, {}},
                  {20, true, std::pair{1000.5, 2000.0}, enter(1.001f, 2.0f)}}},
        Scenario{"end change alone re-enters without an exit",
                 {{0, true, std::pair{0.0, 2000.0}, enter(0.0f, 2.0f)},
                  {10, true, std::pair{0.0, 4000.0}, enter(0.0f, 4.0f)}}},
        Scenario{"bounds arriving within the wait: one enter with bounds",
                 {{0, true, {}, {}},
                  {100, true, {}, {}},
                  {200, true, std::pair{500.0, 1500.0}, enter(0.5f, 1.5f)}}},
        Scenario{"bounds never arrive: enter without values at 300 ms, later bounds re-enter",
                 {{0, true, {}, {}},
                  {299, true, {}, {}},
                  {300, true, {}, kEnterNoValues},
                  {310, true, {}, {}},
                  {900, true, {}, {}},
                  {1000, true, std::pair{100.0, 200.0}, enter(0.1f, 0.2f)}}},
        Scenario{"the wait counts from the first looping observation, not the last",
                 {{0, true, {}, {}}, {150, true, {}, {}}, {450, true, {}, kEnterNoValues}}},
        Scenario{"looping stops during the wait: nothing, and a new wait starts later",
                 {{0, true, {}, {}},
                  {200, false, {}, {}},
                  {400, true, {}, {}},
                  {650, true, {}, {}},
                  {700, true, {}, kEnterNoValues}}},
        Scenario{"bounds lost during a loop: enter without values at once",
                 {{0, true, std::pair{1000.0, 2000.0}, enter(1.0f, 2.0f)}, {10, true, {}, kEnterNoValues}}},
        Scenario{"leave and re-enter",
                 {{0, true, std::pair{1000.0, 2000.0}, enter(1.0f, 2.0f)},
                  {10, false, {}, kExit},
                  {20, false, {}, {}},
                  {30, true, std::pair{1000.0, 2000.0}, enter(1.0f, 2.0f)}}},
        Scenario{"leave a loop announced without values",
                 {{0, true, {}, {}}, {300, true, {}, kEnterNoValues}, {310, false, {}, kExit}}},
        Scenario{"negative start and NaN end become 0",
                 {{0, true, std::pair{-12.7, std::nan("")}, enter(0.0f, 0.0f)}}},
        Scenario{"a clock that steps back keeps waiting",
                 {{500, true, {}, {}}, {100, true, {}, {}}, {800, true, {}, kEnterNoValues}}}));

// Converting a double outside the target's range to an integer is undefined in C++, so whole_ms
// must bound its input first. 4294967295.5 would round to one more than 32 bits hold and stays at
// the maximum; negative values and NaN give 0.
TEST(LoopEventTracker, WholeMillisecondConversionRoundsHalvesAwayAndSaturates) {
  const struct {
    double in;
    std::uint32_t out;
  } cases[] = {
      {1000.5, 1001},
      {1000.4, 1000},
      {-0.4, 0},
      {-1000.0, 0},
      {0.5, 1},
      {4294967295.4, 4294967295u},
      {4294967295.5, 4294967295u},
      {1e300, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_ms(c.in), c.out) << c.in;
}

// A float holds 24 significant bits, so 16777217, which is 2^24 + 1, becomes 16777216 before the
// division. Dividing as double and narrowing afterwards could give a different last digit.
TEST(LoopEventTracker, EventValuesAreF32SecondsDividedInF32) {
  const auto v = event_values({1000, 5001});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 5.001f);
  // 16777217 is not an f32; the conversion rounds it before dividing.
  EXPECT_EQ(event_values({16777217, 0})[0], 16777216.0f / 1000.0f);
}

// Brings four decks into different states before removing them: 1 in a loop with bounds, 2
// announced without values, 3 out of its loop, 4 still waiting. An exit is due just for 1 and 2,
// whose enter was announced and not yet closed.
TEST(LoopEventTracker, RemoveDeckExitsOnlyActiveLoopsAndForgetsTheDeck) {
  auto clock = std::make_shared<rt::ManualClock>();
  LoopEventTracker tracker(clock);
  EXPECT_EQ(tracker.remove_deck(9), std::nullopt) << "never seen";

  tracker.update(1, true, std::pair{1.0, 2.0});
  tracker.update(2, true, std::nullopt);
  clock->advance(300ms);
  EXPECT_EQ(tracker.update(2, true, std::nullopt), kEnterNoValues);
  tracker.update(3, true, std::pair{1.0, 2.0});
  tracker.update(3, false, std::nullopt);
  tracker.update(4, true, std::nullopt);  // waiting for bounds, nothing announced

  EXPECT_EQ(tracker.remove_deck(1), kExit) << "loop with bounds";
  EXPECT_EQ(tracker.remove_deck(2), kExit) << "loop without bounds";
  EXPECT_EQ(tracker.remove_deck(3), std::nullopt) << "left its loop";
  EXPECT_TRUE(tracker.waiting(4));
  EXPECT_EQ(tracker.remove_deck(4), std::nullopt) << "never announced";
  EXPECT_FALSE(tracker.waiting(4));
  // No value means the deck is unknown, unlike a deck that merely left its loop, which keeps an
  // empty state.
  for (std::uint8_t d : {1, 2, 3, 4}) EXPECT_EQ(tracker.state_of(d), std::nullopt);

  // A removed deck that comes back starts afresh: its loop is entered again
  // and the wait for bounds starts over.
  EXPECT_EQ(tracker.update(1, true, std::pair{1.0, 2.0}), enter(0.001f, 0.002f));
  EXPECT_EQ(tracker.update(4, true, std::nullopt), std::nullopt);
  // One millisecond short of the wait, so deck 4 must still be silent.
  clock->advance(299ms);
  EXPECT_EQ(tracker.update(4, true, std::nullopt), std::nullopt);
}

// Deck 1 waits from 0 ms and deck 2 from 200 ms. At 300 ms the first wait is over while the second
// has run for 100 ms, and deck 3 enters and leaves without touching either.
TEST(LoopEventTracker, DecksAreTrackedIndependently) {
  auto clock = std::make_shared<rt::ManualClock>();
  LoopEventTracker tracker(clock);
  EXPECT_EQ(tracker.update(1, true, std::nullopt), std::nullopt);
  clock->advance(200ms);
  EXPECT_EQ(tracker.update(2, true, std::nullopt), std::nullopt);
  EXPECT_EQ(tracker.update(3, true, std::pair{0.0, 10.0}), enter(0.0f, 0.01f));
  clock->advance(100ms);
  EXPECT_EQ(tracker.update(1, true, std::nullopt), kEnterNoValues);
  EXPECT_EQ(tracker.update(2, true, std::nullopt), std::nullopt);
  EXPECT_EQ(tracker.update(3, false, std::nullopt), kExit);
  EXPECT_EQ(tracker.state_of(3), std::optional<LoopState>(LoopState{}))
      << "a deck that left keeps an entry with none";
}

// With the instant passed in, the wait is computed from t0 and t0 + 300 ms, whatever the tracker's
// own clock says. The packet adds the deck number to the event's name and values.
TEST(LoopEventTracker, ExplicitInstantOverloadAndEventPacket) {
  LoopEventTracker tracker;
  const rt::Instant t0{};
  EXPECT_EQ(tracker.update(5, true, std::nullopt, t0), std::nullopt);
  const auto e = tracker.update(5, true, std::nullopt, t0 + 300ms);
  ASSERT_EQ(e, kEnterNoValues);
  const auto p = to_event_packet(enter(1.5f, 2.0f), 5);
  EXPECT_EQ(p.event, "loop_enter");
  EXPECT_EQ(p.deck, 5);
  EXPECT_EQ(p.values, (std::vector<float>{1.5f, 2.0f}));
}

}  // namespace
}  // namespace loop_events
