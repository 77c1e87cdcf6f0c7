// The stream reader against a real loopback connection: what it reads is what
// was sent, whatever sizes the frames have and however the bytes arrive.

#include "stagelinq/stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <thread>

namespace stagelinq {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

B patterned(std::size_t n, std::uint8_t seed) {
  B b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

asio::awaitable<void> read_frames(SharedStream s, std::size_t count, std::vector<B>* out,
                                  std::string* error) {
  StreamReader reader(s);
  // Bytes put back in front of the stream come first.
  const B head = {0, 0, 0, 3, 'a', 'b', 'c'};
  reader.unread(head);
  for (std::size_t i = 0; i < count; ++i) {
    auto r = co_await read_frame(reader, 20s);
    if (auto* f = std::get_if<ByteSpan>(&r)) {
      out->emplace_back(f->begin(), f->end());
      continue;
    }
    if (auto* e = std::get_if<StreamError>(&r)) *error = e->text;
    if (std::holds_alternative<TimedOut>(r)) *error = "timed out";
    co_return;
  }
}

// Frames around the buffer's growth steps and the largest one, sent back to
// back from another thread in pieces of odd sizes, come out whole and in order.
TEST(StreamReader, FramesOfEverySizeArriveWhole) {
  const std::vector<std::size_t> sizes = {0,     1,     4095,  4096,   4097, 8191,           65535,
                                          65536, 65537, 70000, 300000, 1,    kMaxFrameBytes, 5};
  std::vector<B> payloads;
  B wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    payloads.push_back(patterned(sizes[i], static_cast<std::uint8_t>(i)));
    const auto n = static_cast<std::uint32_t>(sizes[i]);
    for (int sh = 24; sh >= 0; sh -= 8) wire.push_back(static_cast<std::uint8_t>(n >> sh));
    wire.insert(wire.end(), payloads.back().begin(), payloads.back().end());
  }

  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread writer([&wire, to = acceptor.local_endpoint()] {
    asio::io_context wio;
    Tcp::socket c(wio);
    c.connect(to);
    std::size_t at = 0;
    for (std::size_t piece = 1; at < wire.size(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece % 100000 + 1, wire.size() - at);
      asio::write(c, asio::buffer(wire.data() + at, n));
      at += n;
    }
  });
  auto server = std::make_shared<Tcp::socket>(io);
  acceptor.accept(*server);
  std::vector<B> got;
  std::string error;
  auto done = asio::co_spawn(io, read_frames(server, sizes.size() + 1, &got, &error), asio::use_future);
  io.run();
  done.get();
  writer.join();

  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), sizes.size() + 1);
  EXPECT_EQ(got[0], (B{'a', 'b', 'c'}));
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(got[i + 1] == payloads[i]) << "frame " << i;
}

}  // namespace
}  // namespace stagelinq
