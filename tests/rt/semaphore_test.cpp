/*
 * Tests a semaphore whose permit is an object: holding it occupies a place, and destroying or
 * releasing it gives the place back. The coroutines keep the permit in their frame, so it lasts
 * across suspensions and is returned when the frame goes. They report through atomics owned by the
 * test, which waits for the tasks before reading the results.
 */
#include "rt/semaphore.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutine lambdas must not capture: the lambda object dies before the
// coroutine ends. State comes in as parameters, which live in the frame.
asio::awaitable<void> hold(rt::Semaphore* sem, std::atomic<int>* inside, std::atomic<int>* most,
                           std::atomic<int>* done) {
  auto permit = co_await sem->acquire();
  const int now = ++*inside;
  *most = std::max(most->load(), now);
  // Suspending with the permit held gives the other seven tasks, on four workers, the chance to
  // enter; if one did, most would exceed 1.
  co_await sleep_ms(2);
  --*inside;
  ++*done;
}

asio::awaitable<void> take(rt::Semaphore* sem, std::atomic<bool>* got) {
  auto permit = co_await sem->acquire();
  *got = true;
}

TEST(Semaphore, OnePermitIsHeldByOneTaskAtATimeAcrossAwaits) {
  rt::Runtime rt(4);
  rt::Semaphore sem(1);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<rt::Task> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(rt::spawn(rt.executor(), "holder", hold(&sem, &inside, &most, &done)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
  // The permit goes back only when a coroutine's frame is destroyed, so this also shows that the
  // ended tasks left none behind.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TryAcquireFailsWhileHeldAndPermitReturnsOnRelease) {
  rt::Semaphore sem(1);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(sem.try_acquire());
  p->release();
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 1u);  // the temporary above gave it back
}

TEST(Semaphore, AbortedWaiterLeavesTheQueueAndThePermitPassesOn) {
  rt::Runtime rt(2);
  rt::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> first_got{false}, second_got{false};
  auto first = rt::spawn(rt.executor(), "first", take(&sem, &first_got));
  // The pauses let first join the queue ahead of second; otherwise the abort might hit a task that
  // was not next in line.
  std::this_thread::sleep_for(20ms);
  auto second = rt::spawn(rt.executor(), "second", take(&sem, &second_got));
  std::this_thread::sleep_for(20ms);
  first.abort();
  ASSERT_TRUE(first.wait_for(test_support::patient(2s)));
  // Released only after first has ended: had its entry stayed in the queue, the permit would go to
  // it and second would wait until the timeout.
  held->release();
  ASSERT_TRUE(second.wait_for(test_support::patient(2s)));
  EXPECT_FALSE(first_got);
  EXPECT_TRUE(second_got);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
