// The timed receive: datagrams are delivered, each receive times out on its own.

#include "rt/timed_receive.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>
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

}  // namespace
