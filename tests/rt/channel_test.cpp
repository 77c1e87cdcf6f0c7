/*
 * Exercises a channel with several senders and one receiver, first by polling from plain threads
 * and then from a coroutine on a runtime. Dropping an end is what closes the channel, so the tests
 * move an end into a short scope or overwrite it to make that happen at a known point. The short
 * sleeps give the spawned receiver time to suspend before the next step.
 */
#include "rt/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Channel, OrderIsKeptPerSenderAcrossSenders) {
  auto [tx, rx] = rt::make_channel<std::pair<int, int>>();
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({s, i});
    });
  // Joining first means the queue is complete before it is read, so the loop below stops when it
  // is drained and not because a sender is slow.
  for (auto& t : threads) t.join();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto v = rx.try_receive()) {
    // Senders may interleave freely, but the numbers of one sender must come out as 0, 1, 2 and so
    // on; next holds the number due from each.
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Channel, TryReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = rt::make_channel<int>();
  EXPECT_EQ(rx.try_receive().error(), rt::TryReceiveError::Empty);
  tx.send(7);
  { auto gone = std::move(tx); }
  // A queued value still arrives after the last sender is gone.
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), rt::TryReceiveError::Disconnected);
}

TEST(Channel, SendAfterReceiverIsGoneFailsWithoutThrowing) {
  auto [tx, rx] = rt::make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  // A default-constructed sender belongs to no channel, and its send fails in the same way.
  rt::Sender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(Channel, AwaitedReceiveWakesOnSendAndEndsOnClose) {
  rt::Runtime rt(2);
  auto [tx, rx] = rt::make_channel<int>();
  auto got = std::make_shared<std::vector<int>>();
  auto task =
      rt::spawn(rt.executor(), "receiver",
                [](rt::Receiver<int> rx, std::shared_ptr<std::vector<int>> got) -> asio::awaitable<void> {
                  while (auto v = co_await rx.receive()) got->push_back(*v);
                }(std::move(rx), got));
  std::this_thread::sleep_for(10ms);
  tx.send(1);
  std::this_thread::sleep_for(5ms);
  tx.send(2);
  tx = rt::Sender<int>();  // last sender gone: the loop ends
  ASSERT_TRUE(task.wait_for(test_support::patient(2s)));
  // The vector has no lock: it is read only after the task that fills it has ended.
  EXPECT_EQ(*got, (std::vector<int>{1, 2}));
}

TEST(Channel, AbortedReceiverEnds) {
  rt::Runtime rt(2);
  auto [tx, rx] = rt::make_channel<int>();
  auto task = rt::spawn(rt.executor(), "receiver", [](rt::Receiver<int> rx) -> asio::awaitable<void> {
    while (co_await rx.receive()) {
    }
  }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  task.abort();
  EXPECT_TRUE(task.wait_for(test_support::patient(2s)));
  // The receiver is a parameter of the aborted coroutine, so it goes when the task ends and the
  // send finds nobody.
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
