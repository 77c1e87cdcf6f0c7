// One datagram through the receive path of the observer's loops (a receive
// with a time-out, as the status, beat and discovery ports use it), on a
// single-threaded io_context over the loopback. Every allocation is counted
// through the global operator new; "allocs/datagram" should read 0. (Tasks on
// the bridge runtime run on strands of a pool, which add their own handler
// dispatch on top of this.)

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "alloc_counter.h"
#include "prolink/observer_net.h"
#include "rt/timed_receive.h"

namespace {

void BM_TimedReceive(benchmark::State& state) {
  asio::io_context io;
  auto socket = std::make_shared<prolink::UdpSocket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socket->local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::array<std::uint8_t, 200> datagram{};

  std::uint64_t received = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        rt::TimedReceiver receiver(socket, co_await asio::this_coro::executor);
        std::array<std::uint8_t, 1024> buffer{};
        asio::ip::udp::endpoint from;
        while (!stop) {
          if (co_await receiver.receive(buffer, from, std::chrono::milliseconds(1000))) ++received;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });

  const auto one = [&] {
    const auto before = received;
    ::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    while (received == before) io.run_one();
  };
  for (int i = 0; i < 100; ++i) one();  // warm the handler caches

  const auto allocs_before = g_allocations.load();
  for (auto _ : state) one();
  state.counters["allocs/datagram"] =
      static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(state.iterations());

  stop = true;
  ::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  io.run_for(std::chrono::seconds(2));
  ::close(peer);
}
BENCHMARK(BM_TimedReceive);

}  // namespace
