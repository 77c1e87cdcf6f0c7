/*
 * Checks that blocking work started from a coroutine runs on another thread while the coroutine
 * stays suspended. The coroutines take raw pointers to locals of the tests, write what they saw
 * through them, and the tests read these once the spawned task has ended. The tests look at
 * results and exceptions, at a lone worker staying free, at the thread on which the work's
 * captures are destroyed, and at an io_context destroyed while the work still runs. The last two
 * use Witness, which reports through a promise where it was destroyed.
 */
#include "rt/blocking.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The pointers must stay valid until the task has ended. The pool's 40 is stored first and the new
// thread's 2 is added to it, so a sum of 42 needs both results.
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
  // An ASSERT, because the plain variables below are written by the task and may be read only once
  // it has finished.
  ASSERT_TRUE(task.wait_for(test_support::patient(5s)));
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(error, "analysis fault");
  // A default-constructed id stands for no thread, so a different value shows that the pool lambda
  // ran.
  EXPECT_NE(worker, std::thread::id{});
  EXPECT_NE(own, worker);
}

// The thread polls the flag every millisecond, so the caller must set it or the task never ends.
asio::awaitable<void> slow(std::atomic<bool>* release) {
  auto wait_for_release = [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
    return 0;
  };
  co_await rt::run_on_new_thread(std::move(wait_for_release));
}

// Has no exit of its own: it ends only when an abort makes the await throw.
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
  // Stops at 50 ticks, or gives up after 2000 sleeps of at least 1 ms, about 2 s. The blocking
  // work is still held during this loop, so the ticks can't come from a worker freed by its end.
  for (int i = 0; i < 2000 && ticks < 50; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks, 50);
  release = true;
  EXPECT_TRUE(waiting.wait_for(test_support::patient(5s)));
  other.abort();
  EXPECT_TRUE(other.wait_for(test_support::patient(5s)));
}

// Tells, when the last live copy of it goes, on which thread that was. The
// work's captures (a downloaded file) must not go on the awaiting worker.
struct Witness {
  // Moving empties the source's pointer, so the destructors of moved-from objects report nothing
  // and the promise is set once. A second set_value would throw out of a destructor and end the
  // process. Declaring the move constructor also rules out copies.
  std::shared_ptr<std::promise<std::thread::id>> gone = std::make_shared<std::promise<std::thread::id>>();
  Witness() = default;
  Witness(Witness&& o) noexcept : gone(std::move(o.gone)) {}
  Witness& operator=(Witness&&) = delete;
  ~Witness() {
    if (gone) gone->set_value(std::this_thread::get_id());
  }
};

asio::awaitable<void> hand_off(asio::any_io_executor pool, bool own_thread, Witness w,
                               std::thread::id* awaiting) {
  *awaiting = std::this_thread::get_id();
  // The init capture moves the witness out of the coroutine's parameter, so the closure alone
  // carries it from here and the end of the frame reports nothing.
  auto work = [w = std::move(w)] { return 1; };
  if (own_thread)
    co_await rt::run_on_new_thread(std::move(work));
  else
    co_await rt::run_blocking(pool, std::move(work));
  *awaiting = std::this_thread::get_id();
}

TEST(Blocking, TheWorkAndItsCapturesEndOffTheAwaitingWorker) {
  for (const bool own_thread : {false, true}) {
    rt::Runtime rt(1, 1);
    Witness w;
    // Must be taken before the witness is moved into the task, since the move leaves w.gone null.
    auto gone = w.gone->get_future();
    std::thread::id awaiting;
    auto task = rt::spawn(rt.executor(), "waiter",
                          hand_off(rt.blocking_executor(), own_thread, std::move(w), &awaiting));
    ASSERT_TRUE(task.wait_for(5s));
    ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
    EXPECT_NE(gone.get(), awaiting) << (own_thread ? "own thread" : "pool");
  }
}

// in_frame is never used in the body: as a parameter it lives as long as the coroutine frame, so
// its expiry tells the test that the frame was destroyed.
asio::awaitable<void> held_in_frame(asio::any_io_executor pool, bool own_thread,
                                    std::shared_ptr<int> in_frame,
                                    std::shared_ptr<std::promise<void>> started,
                                    std::shared_future<void> release, Witness w) {
  // The promise and the future are captured by copy, because the work goes on using them after the
  // frame that holds the parameters is gone.
  auto work = [started, release, w = std::move(w)] {
    started->set_value();
    release.wait();
    return 1;
  };
  if (own_thread)
    co_await rt::run_on_new_thread(std::move(work));
  else
    co_await rt::run_blocking(pool, std::move(work));
  ADD_FAILURE() << "resumed in a context that ended";
}

// A context that ends while its blocking work runs drops the awaiting side
// then, as it drops every pending handler; the work that ends afterwards must
// neither post into the context nor hold a strand of it.
TEST(Blocking, AContextThatEndsBeforeItsWorkDropsTheAwaitingSide) {
  for (const bool own_thread : {false, true}) {
    asio::thread_pool pool(1);
    // Held in an optional so that the context can be destroyed in the middle of the test.
    std::optional<asio::io_context> io(std::in_place);
    auto in_frame = std::make_shared<int>(0);
    const std::weak_ptr<int> frame_alive = in_frame;
    auto started = std::make_shared<std::promise<void>>();
    auto has_started = started->get_future();
    std::promise<void> release;
    Witness w;
    auto work_gone = w.gone->get_future();
    asio::co_spawn(asio::make_strand(*io),
                   held_in_frame(pool.get_executor(), own_thread, std::move(in_frame), started,
                                 release.get_future().share(), std::move(w)),
                   asio::detached);
    std::thread runner([&] { io->run(); });
    // Without this wait the context could stop before the work had begun, and the case of work
    // outliving its context would not be tested.
    has_started.wait();
    // The order matters: stop makes run return, join makes sure that it has, and only then may the
    // context be destroyed.
    io->stop();
    runner.join();
    io.reset();
    EXPECT_TRUE(frame_alive.expired()) << (own_thread ? "own thread" : "pool");
    // Comes after the reset, so the work returns its result when the context no longer exists.
    release.set_value();
    ASSERT_EQ(work_gone.wait_for(test_support::patient(5s)), std::future_status::ready);
    pool.join();
  }
}

}  // namespace
