/*
 * Checks a broadcast channel through make_broadcast, subscribe, send and the two ways to receive.
 * Three tests read with try_receive and need no event loop; the last drives the awaited receive on
 * an io_context in the test's own thread. Results carry either a value or an error whose kind
 * tells empty, lagged, closed and timed out apart.
 */
#include "rt/broadcast.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace rt {
namespace {

using Kind = BroadcastError::Kind;

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  auto tx = make_broadcast<int>(4);
  EXPECT_FALSE(tx.send(1)) << "no receiver: dropped";
  auto a = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  auto b = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(a.try_receive(), 2);
  EXPECT_EQ(a.try_receive(), 3);
  EXPECT_EQ(a.try_receive().error().kind, Kind::Empty);
  EXPECT_EQ(b.try_receive(), 3);
}

TEST(Broadcast, ALaggingReceiverLosesTheOldestAndIsToldHowMany) {
  auto tx = make_broadcast<int>(3);
  auto rx = tx.subscribe();
  // Sends 0 to 7 into room for three: 5, 6 and 7 stay, so the first read reports 5 missed and the
  // next ones go on from 5.
  for (int i = 0; i < 8; ++i) tx.send(i);
  auto lag = rx.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 5u);
  EXPECT_EQ(rx.try_receive(), 5);
  EXPECT_EQ(rx.try_receive(), 6);
  EXPECT_EQ(rx.try_receive(), 7);
}

TEST(Broadcast, ClosesOnceEverySenderIsGoneAndTheRestIsRead) {
  auto tx = make_broadcast<int>(8);
  auto copy = tx;
  auto rx = tx.subscribe();
  tx.send(1);
  tx.reset();
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive().error().kind, Kind::Empty) << "one sender is left";
  copy.send(2);
  copy.reset();
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive().error().kind, Kind::Closed);
}

TEST(Broadcast, AwaitedReceiveWakesOnSendAndTimesOut) {
  asio::io_context io;
  auto tx = make_broadcast<int>(8);
  auto rx = tx.subscribe();
  auto waiting = asio::co_spawn(io, rx.receive(), asio::use_future);
  // Runs the coroutine up to its wait, so the send below meets a suspended receiver rather than
  // filling the queue beforehand.
  io.poll();
  tx.send(42);
  io.run();
  EXPECT_EQ(waiting.get(), 42);
  auto timed = asio::co_spawn(io, rx.receive(std::chrono::milliseconds(5)), asio::use_future);
  // The earlier run ended for lack of work and left the context stopped; without a restart, run
  // would return at once and get would block forever.
  io.restart();
  io.run();
  EXPECT_EQ(timed.get().error().kind, Kind::TimedOut);
  tx.reset();
  auto closed = asio::co_spawn(io, rx.receive(), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(closed.get().error().kind, Kind::Closed);
}

}  // namespace
}  // namespace rt
