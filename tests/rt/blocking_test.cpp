#include "rt/blocking.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <stdexcept>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> both_ways(asio::any_io_executor pool, std::thread::id* worker, std::thread::id* own,
                                int* sum, std::string* error) {
  auto on_pool = [worker] {
    *worker = std::this_thread::get_id();
    return 40;
  };
  auto on_thread = [own] {
    *own = std::this_thread::get_id();
    return 2;
  };
  auto failing = []() -> int { throw std::runtime_error("analysis fault"); };
  *sum = co_await rt::run_blocking(pool, std::move(on_pool));
  *sum += co_await rt::run_on_new_thread(std::move(on_thread));
  try {
    co_await rt::run_blocking(pool, std::move(failing));
  } catch (const std::runtime_error& e) {
    *error = e.what();
  }
}

TEST(Blocking, ResultsAndExceptionsComeBackToTheAwaitingTask) {
  rt::Runtime rt(1, 1);
  std::thread::id worker, own;
  int sum = 0;
  std::string error;
  auto task =
      rt::spawn(rt.executor(), "waiter", both_ways(rt.blocking_executor(), &worker, &own, &sum, &error));
  ASSERT_TRUE(task.wait_for(test_support::patient(5s)));
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(error, "analysis fault");
  EXPECT_NE(worker, std::thread::id{});
  EXPECT_NE(own, worker);
}

asio::awaitable<void> slow(std::atomic<bool>* release) {
  auto wait_for_release = [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
    return 0;
  };
  co_await rt::run_on_new_thread(std::move(wait_for_release));
}

asio::awaitable<void> tick(std::atomic<int>* ticks) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    ++*ticks;
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Blocking, AWaitingTaskLeavesItsOnlyWorkerFree) {
  rt::Runtime rt(1, 1);
  std::atomic<bool> release{false};
  std::atomic<int> ticks{0};
  auto waiting = rt::spawn(rt.executor(), "analysis", slow(&release));
  auto other = rt::spawn(rt.executor(), "ticker", tick(&ticks));
  for (int i = 0; i < 2000 && ticks < 50; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks, 50);
  release = true;
  EXPECT_TRUE(waiting.wait_for(test_support::patient(5s)));
  other.abort();
  EXPECT_TRUE(other.wait_for(test_support::patient(5s)));
}

}  // namespace
