#include "rt/task.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Progress {
  std::atomic<bool> started{false};
  std::atomic<bool> reached_end{false};
};

asio::awaitable<void> long_sleeper(std::shared_ptr<Progress> p) {
  p->started = true;
  co_await sleep_for(10s);
  p->reached_end = true;
}

TEST(Task, RunsToCompletion) {
  rt::Runtime rt(2);
  auto p = std::make_shared<Progress>();
  auto t = rt::spawn(rt.executor(), "short", [](std::shared_ptr<Progress> p) -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    p->reached_end = true;
  }(p));
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  EXPECT_TRUE(p->reached_end);
  EXPECT_TRUE(t.finished());
}

TEST(Task, AbortWhileRunningEndsTheTask) {
  rt::Runtime rt(2);
  auto p = std::make_shared<Progress>();
  auto t = rt::spawn(rt.executor(), "sleeper", long_sleeper(p));
  while (!p->started) std::this_thread::sleep_for(1ms);
  t.abort();
  t.abort();  // idempotent
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  EXPECT_FALSE(p->reached_end);
}

TEST(Task, AbortBeforeItRunsPreventsTheBody) {
  rt::Runtime rt(1);
  // Occupy the only worker so the new task cannot start before abort().
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  asio::post(rt.executor(), [gate_future] { gate_future.wait(); });
  auto p = std::make_shared<Progress>();
  auto t = rt::spawn(rt.executor(), "never", long_sleeper(p));
  t.abort();
  gate.set_value();
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  EXPECT_FALSE(p->started);
}

TEST(Task, AbortAfterEndIsHarmless) {
  rt::Runtime rt(2);
  auto t = rt::spawn(rt.executor(), "quick", []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  t.abort();
  rt::Task empty;
  empty.abort();
  EXPECT_TRUE(empty.finished());
}

TEST(Task, JoinAfterAbortCompletes) {
  rt::Runtime rt(2);
  auto p = std::make_shared<Progress>();
  auto target = rt::spawn(rt.executor(), "target", long_sleeper(p));
  auto joined = std::make_shared<std::atomic<bool>>(false);
  auto joiner = rt::spawn(rt.executor(), "joiner",
                          [](rt::Task t, std::shared_ptr<std::atomic<bool>> j) -> asio::awaitable<void> {
                            co_await t.join();
                            *j = true;
                          }(target, joined));
  while (!p->started) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(*joined);
  target.abort();
  EXPECT_TRUE(joiner.wait_for(test_support::patient(2s)));
  EXPECT_TRUE(*joined);
  // Joining a task that has already ended completes at once.
  auto late = rt::spawn(rt.executor(), "late",
                        [](rt::Task t) -> asio::awaitable<void> { co_await t.join(); }(target));
  EXPECT_TRUE(late.wait_for(test_support::patient(2s)));
}

TEST(Task, EscapedExceptionIsLoggedWithTheName) {
  test_support::LogCapture logs;
  rt::Runtime rt(2);
  auto t = rt::spawn(rt.executor(), "thrower", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  EXPECT_TRUE(logs.contains("Task thrower ended with an error: boom"));
}

// The push loops' thread is not one of the workers: a loop there keeps its
// period while every worker is held up, and an abort ends it like any task.
TEST(Task, ATaskOnThePushThreadRunsWhileEveryWorkerIsBusy) {
  rt::Runtime rt(1);
  std::promise<void> three_periods;
  auto done = three_periods.get_future();
  std::promise<void> worker_free;
  asio::post(rt.executor(), [&] {
    // Held until the push task has slept three periods: on the worker's own
    // context it could never get there.
    done.wait_for(test_support::patient(10s));
    worker_free.set_value();
  });
  auto t = rt::spawn(rt.push_executor(), "push", [](std::promise<void>& reached) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await rt::sleep_for(5ms);
    reached.set_value();
    co_await rt::sleep_for(10s);
  }(three_periods));
  auto freed = worker_free.get_future();
  ASSERT_EQ(freed.wait_for(test_support::patient(10s)), std::future_status::ready);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);

  t.abort();
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
}

// A loop's cycles on the push threads go on while every worker is held up; an
// abort of the loop's task stops them, and the task ends only once they have.
TEST(PushThreads, CyclesGoOnWhileEveryWorkerIsBusyAndEndWithTheirTask) {
  rt::Runtime rt(1);
  std::atomic<int> steps{0};
  std::promise<void> worker_free;
  asio::post(rt.executor(), [&] {
    test_support::within(
        test_support::patient(10000ms), [&] { return steps >= 3; }, 1ms);
    worker_free.set_value();
  });
  auto t = rt::spawn(rt.push_executor(), "push", rt.push_threads()->run(2ms, [&] { ++steps; }));
  ASSERT_EQ(worker_free.get_future().wait_for(test_support::patient(10s)), std::future_status::ready);
  EXPECT_GE(steps.load(), 3);

  t.abort();
  ASSERT_TRUE(t.wait_for(test_support::patient(2s)));
  const int at_end = steps;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), at_end) << "a step after the loop's task ended";
}

TEST(PushThreads, AStepThatThrowsEndsItsTaskWithTheError) {
  test_support::LogCapture logs;
  rt::Runtime rt(1);
  auto t = rt::spawn(rt.push_executor(), "thrower",
                     rt.push_threads()->run(1ms, [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(t.wait_for(test_support::patient(2s)));
  EXPECT_TRUE(logs.contains("Task thrower ended with an error: boom"));
}

// The runtime's shutdown stops the loops' threads before it returns, and a loop
// started after it (a start racing the shutdown) gets no thread at all.
TEST(PushThreads, ShutdownEndsEveryThreadAndStartsNoMore) {
  rt::Runtime rt(1);
  std::atomic<int> steps{0};
  auto t = rt::spawn(rt.push_executor(), "push", rt.push_threads()->run(1ms, [&] { ++steps; }));
  ASSERT_TRUE(test_support::within(
      test_support::patient(5000ms), [&] { return steps >= 2; }, 1ms));
  rt.shutdown();
  const int at_stop = steps;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), at_stop) << "a step after the shutdown";

  asio::io_context io;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await rt.push_threads()->run(1ms, [&] { ++steps; });
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(steps.load(), at_stop);
}

}  // namespace
