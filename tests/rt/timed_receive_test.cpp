// The timed receive: datagrams are delivered, each receive times out on its own.

#include "rt/timed_receive.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(TimedReceiver, DeliversDatagramsAndTimesOutEachReceiveOnItsOwn) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto to = socket->local_endpoint();
  asio::ip::udp::socket peer(io, asio::ip::udp::v4());
  const std::array<std::uint8_t, 12> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<std::optional<std::size_t>> got;
  std::array<std::uint8_t, 8> buffer{};
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        rt::TimedReceiver receiver(socket, co_await asio::this_coro::executor);
        asio::ip::udp::endpoint from;
        peer.send_to(asio::buffer(twelve), to);
        got.push_back(co_await receiver.receive(buffer, from, 60s));  // cut to the buffer
        // A silent socket: the short time-out holds although a long one was armed before.
        got.push_back(co_await receiver.receive(buffer, from, 20ms));
        got.push_back(co_await receiver.receive(buffer, from, 20ms));
        peer.send_to(asio::buffer(twelve.data(), 3), to);
        got.push_back(co_await receiver.receive(buffer, from, 20ms));
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, (std::vector<std::optional<std::size_t>>{8, std::nullopt, std::nullopt, 3}));
  EXPECT_EQ((std::array<std::uint8_t, 3>{buffer[0], buffer[1], buffer[2]}),
            (std::array<std::uint8_t, 3>{1, 2, 3}));
}

// Draining without a wait: what is queued comes in order with its sender,
// cut to the buffer like a timed receive, and an empty queue gives nothing.
TEST(TimedReceiver, TakesQueuedDatagramsWithoutWaiting) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  rt::TimedReceiver receiver(socket, io.get_executor());
  std::array<std::uint8_t, 4> buffer{};
  asio::ip::udp::endpoint from;
  EXPECT_EQ(receiver.try_receive(buffer, from), std::nullopt);
  const std::vector<std::vector<std::uint8_t>> sent = {{1}, {2, 3}, {4, 5, 6, 7, 8, 9}, {10, 11, 12}};
  for (const auto& d : sent) peer.send_to(asio::buffer(d), socket->local_endpoint());
  const struct {
    std::size_t size;
    std::uint8_t first;
  } expected[] = {{1, 1}, {2, 2}, {4, 4}, {3, 10}};
  for (const auto& e : expected) {
    from = {};
    std::optional<std::size_t> n;
    // Loopback queues each datagram at once; a short grace only for a slow scheduler.
    for (int i = 0; i < 1000 && !(n = receiver.try_receive(buffer, from)); ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(n, e.size);
    EXPECT_EQ(buffer[0], e.first);
    EXPECT_EQ(from, peer.local_endpoint());
  }
  EXPECT_EQ(receiver.try_receive(buffer, from), std::nullopt);
}

// With a queue age: what waited in the socket longer than it (as after the
// process was stopped) is dropped, in receive and in the drain alike; what
// came since is delivered, cut and with its sender as ever.
// A datagram read after it waited in the queue tells how long it waited, by
// its arrival stamp: what it carries was measured then, not when it was read.
TEST(TimedReceiver, TellsHowLongTheDatagramItReturnedWaitedInTheQueue) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  rt::TimedReceiver receiver(socket, io.get_executor(), 60s);
  std::this_thread::sleep_for(100ms);  // arrival stamps are on a moment after the socket asks
  const std::array<std::uint8_t, 4> four{1, 2, 3, 4};
  peer.send_to(asio::buffer(four), socket->local_endpoint());
  std::this_thread::sleep_for(300ms);
  std::array<std::uint8_t, 4> buffer{};
  asio::ip::udp::endpoint from;
  std::optional<std::size_t> got;
  for (int i = 0; i < 1000 && !got; ++i) {
    got = receiver.try_receive(buffer, from);
    if (!got) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(got, 4u);
  EXPECT_GE(receiver.queued_for(), 300ms);
}

TEST(TimedReceiver, DropsDatagramsThatWaitedLongerThanTheQueueAge) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "receive" : "try_receive");
    asio::io_context io;
    auto socket = std::make_shared<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    rt::TimedReceiver receiver(socket, io.get_executor(), 100ms);
    // The kernel turns arrival stamps on a moment after the first socket of
    // the system asks; a datagram that comes before is stamped when read.
    std::this_thread::sleep_for(100ms);
    const std::array<std::uint8_t, 12> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (std::uint8_t i = 0; i < 100; ++i)
      peer.send_to(asio::buffer(twelve.data(), 1 + i % 3), socket->local_endpoint());
    // Older than the queue age, however slow the machine.
    std::this_thread::sleep_for(300ms);
    peer.send_to(asio::buffer(twelve.data() + 4, 6), socket->local_endpoint());
    std::array<std::uint8_t, 4> buffer{};
    asio::ip::udp::endpoint from;
    std::optional<std::size_t> got;
    if (timed) {
      bool done = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            got = co_await receiver.receive(buffer, from, 10s);
            done = true;
            io.stop();  // the receive's timer is still armed
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      io.run_for(20s);
      ASSERT_TRUE(done);
    } else {
      for (int i = 0; i < 1000 && !got; ++i) {
        got = receiver.try_receive(buffer, from);
        if (!got) std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer[0], 5) << "the fresh datagram, not a queued one";
    EXPECT_EQ(from, peer.local_endpoint());
  }
}

// A state that stays true until the next one is news however long it waited.
TEST(TimedReceiver, KeepsTheDatagramsItsRuleNamesHoweverLongTheyWaited) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  rt::TimedReceiver receiver(socket, io.get_executor(), 100ms,
                             [](std::span<const std::uint8_t> d) { return !d.empty() && d[0] == 9; });
  std::this_thread::sleep_for(100ms);  // arrival stamps on (see above)
  for (const std::uint8_t first : {1, 9, 2}) {
    const std::array<std::uint8_t, 3> datagram{first, 0, 0};
    peer.send_to(asio::buffer(datagram), socket->local_endpoint());
  }
  std::this_thread::sleep_for(300ms);
  const std::array<std::uint8_t, 1> fresh{5};
  peer.send_to(asio::buffer(fresh), socket->local_endpoint());
  std::array<std::uint8_t, 4> buffer{};
  asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> firsts;
  for (int i = 0; i < 1000 && firsts.size() < 2; ++i) {
    if (receiver.try_receive(buffer, from)) {
      firsts.push_back(buffer[0]);
      if (buffer[0] == 9) {
        EXPECT_GE(receiver.queued_for(), 300ms) << "returned with its age";
      }
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{9, 5}));
}

}  // namespace
