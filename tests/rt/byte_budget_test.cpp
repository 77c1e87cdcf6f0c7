/*
 * Checks how a byte budget of 100 is shared between leases, both when growth is tried at once and
 * when a coroutine waits for it. The first test plays a table of step lists against a fresh budget
 * per case, polling the io_context after each step so that waiters can advance. The second covers
 * the two ways a wait ends without bytes: its time-out and its cancellation.
 */
#include "rt/byte_budget.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Coroutine lambdas must not capture: state comes in as parameters.
asio::awaitable<void> wait_for_room(rt::ByteBudget::Lease* lease, std::size_t bytes,
                                    std::optional<bool>* out) {
  *out = co_await lease->grow_to(bytes, 1h);
}

// Which fields of a Step count depends on the operation: Held ignores the lease number, and New,
// Granted and Release ignore `bytes`.
enum class Op {
  New,      // a new lease, younger than those before
  Try,      // try_grow_to(bytes) gives `expect`
  Wait,     // grow_to(bytes) in a task of its own
  Granted,  // that task has (or has not) got its bytes
  Release,
  Held,  // all leases hold `bytes`
};
// `bytes` is the total a lease should reach, not an increment: after a Try to 60, a Try to 61 asks
// for one byte more. `expect` is read by Try and Granted only.
struct Step {
  Op op;
  int lease = 0;
  std::size_t bytes = 0;
  bool expect = true;
};
// Steps build on the state left by those before them. With the oldest at 95 and five others at 10
// each, for example, the budget holds 145, and an eleventh byte for the last one is refused.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// A budget of 100 bytes throughout.
const std::vector<Case> kCases = {
    {"holders share the capacity, and no more",
     {{Op::New, 0},
      {Op::New, 1},
      {Op::Try, 0, 40},
      {Op::Try, 1, 60},
      {Op::Try, 1, 61, false},
      {Op::Held, 0, 100}}},
    {"a file larger than the budget is still taken in, and leaves the others half the capacity",
     {{Op::New, 0},
      {Op::Try, 0, 250},
      {Op::New, 1},
      {Op::Try, 1, 50},
      {Op::Try, 1, 51, false},
      {Op::Held, 0, 300}}},
    {"beside an oldest holder past half the capacity, five small ones still grow",
     {{Op::New, 0},
      {Op::Try, 0, 95},
      {Op::New, 1},
      {Op::New, 2},
      {Op::New, 3},
      {Op::New, 4},
      {Op::New, 5},
      {Op::Try, 1, 10},
      {Op::Try, 2, 10},
      {Op::Try, 3, 10},
      {Op::Try, 4, 10},
      {Op::Try, 5, 10},
      {Op::Try, 5, 11, false},
      {Op::Held, 0, 145}}},
    {"two partial holders never wait on each other: the older goes on",
     {{Op::New, 0},
      {Op::New, 1},
      {Op::Try, 0, 50},
      {Op::Try, 1, 50},
      {Op::Wait, 1, 80},
      {Op::Granted, 1, 0, false},
      {Op::Try, 0, 90},
      {Op::Granted, 1, 0, false},
      {Op::Release, 0},
      {Op::Granted, 1},
      {Op::Held, 0, 80}}},
    {"a dripping holder costs what it took: healthy ones pass it one after another",
     {{Op::New, 0},
      {Op::Try, 0, 1},
      {Op::New, 1},
      {Op::Try, 1, 99},
      {Op::New, 2},
      {Op::Wait, 2, 99},
      {Op::Granted, 2, 0, false},
      {Op::Release, 1},
      {Op::Granted, 2},
      {Op::Try, 0, 2, true},
      {Op::Held, 0, 101}}},
    {"bytes given back go to every waiter that fits, younger ones too",
     {{Op::New, 0},
      {Op::New, 1},
      {Op::New, 2},
      {Op::New, 3},
      {Op::Try, 0, 40},
      {Op::Try, 1, 55},
      {Op::Wait, 2, 30},
      {Op::Wait, 3, 10},
      {Op::Granted, 2, 0, false},
      {Op::Granted, 3, 0, false},
      {Op::Release, 1},
      {Op::Granted, 2},
      {Op::Granted, 3},
      {Op::Held, 0, 80}}},
    {"once the oldest is gone the next one may grow past the capacity",
     {{Op::New, 0},
      {Op::New, 1},
      {Op::Try, 0, 100},
      {Op::Wait, 1, 150},
      {Op::Granted, 1, 0, false},
      {Op::Release, 0},
      {Op::Granted, 1},
      {Op::Held, 0, 150}}},
    {"a lease gives back everything it held when it goes",
     {{Op::New, 0},
      {Op::New, 1},
      {Op::Try, 0, 30},
      {Op::Try, 1, 70},
      {Op::Try, 1, 20},
      {Op::Release, 1},
      {Op::Held, 0, 30},
      {Op::Release, 0},
      {Op::Held, 0, 0}}},
};

TEST(ByteBudget, KeepsHoldersWithinTheCapacityBesideTheOldest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rt::ByteBudget budget(100);
    // Waiting coroutines keep pointers into both maps. That works because std::map never moves its
    // elements when others are inserted.
    std::map<int, rt::ByteBudget::Lease> leases;
    std::map<int, std::optional<bool>> waits;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case Op::New:
          leases.emplace(s.lease, budget.lease());
          break;
        case Op::Try:
          EXPECT_EQ(leases.at(s.lease).try_grow_to(s.bytes), s.expect);
          break;
        case Op::Wait:
          asio::co_spawn(io, wait_for_room(&leases.at(s.lease), s.bytes, &waits[s.lease]), asio::detached);
          break;
        case Op::Granted:
          // A wait still pending has no value and counts as not granted, just like one that ended
          // with false.
          EXPECT_EQ(waits[s.lease].value_or(false), s.expect);
          break;
        case Op::Release:
          leases.at(s.lease).release();
          break;
        case Op::Held:
          EXPECT_EQ(budget.held(), s.bytes);
          break;
      }
      // Lets a new wait start, or a granted one resume, before the next step looks at it. Poll
      // doesn't block on the one-hour timers, and the restart is needed because poll stops a
      // context that has run out of work.
      io.poll();
      io.restart();
    }
    EXPECT_LE(budget.held(), budget.peak());
    // Each Wait in the table is granted before its case ends, so no suspended coroutine still
    // points at a lease destroyed here.
    leases.clear();
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(ByteBudget, AWaitWithoutRoomEndsAtItsTimeOutAndACancelledOneLeavesTheQueue) {
  asio::io_context io;
  rt::ByteBudget budget(100);
  auto oldest = budget.lease();
  auto timed = budget.lease();
  auto cancelled = budget.lease();
  // Beside it the others share half the capacity: each waiter asks for more.
  ASSERT_TRUE(oldest.try_grow_to(100));
  std::optional<bool> timed_out;
  // The lambda captures nothing and gets its pointers as arguments, which are copied into the
  // coroutine frame, so the temporary closure may go before the coroutine runs.
  asio::co_spawn(
      io,
      [](rt::ByteBudget::Lease* l, std::optional<bool>* out) -> asio::awaitable<void> {
        *out = co_await l->grow_to(60, 20ms);
      }(&timed, &timed_out),
      asio::detached);
  asio::cancellation_signal cancel;
  std::optional<bool> never;
  bool aborted = false;
  // The slot is bound to the completion handler, through which co_spawn takes cancellation. The
  // handler notes whether the coroutine ended with an exception.
  asio::co_spawn(
      io, wait_for_room(&cancelled, 60, &never),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  // Both coroutines must have reached their waits first, so that the signal hits a queued waiter.
  // Each asks for 60, while only 50 are open to them beside the oldest.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Returns once the 20 ms wait has run out. A cancelled waiter that stayed queued would keep it
  // busy for up to its hour.
  io.run();
  EXPECT_EQ(timed_out, std::optional<bool>(false));
  EXPECT_TRUE(aborted);
  // Stays empty because the await threw before the assignment, whereas the timed-out wait returned
  // false normally.
  EXPECT_FALSE(never.has_value());
  // Frees the whole capacity, so a request still in the queue would now be granted and show up in
  // the counts below.
  oldest.release();
  // Neither waiter took the bytes that came free.
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(timed.held(), 0u);
  EXPECT_EQ(cancelled.held(), 0u);
}

}  // namespace
