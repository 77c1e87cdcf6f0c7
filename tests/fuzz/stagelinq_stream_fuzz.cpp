// Arbitrary bytes from a device's TCP stream into the directory message
// reader (first byte even) or the service frame reader (odd), through a real
// loopback connection that ends after the bytes. Every read must end, and
// nothing read may be larger than what was sent. Broken invariants trap.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "stagelinq/connection.h"
#include "stagelinq/stream.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace std::chrono_literals;

asio::awaitable<void> read_all(stagelinq::SharedStream stream, bool frames, std::size_t sent) {
  stagelinq::StreamReader reader(stream);
  for (int i = 0; i < 10000; ++i) {
    check(reader.buffered() <= sent);
    if (frames) {
      auto r = co_await stagelinq::read_frame(reader, 20ms);
      if (auto* p = std::get_if<stagelinq::ByteSpan>(&r)) {
        check(p->size() + 4 <= sent);
        continue;
      }
      co_return;
    }
    auto m = co_await stagelinq::read_directory_message(reader, 20ms);
    if (auto* a = std::get_if<stagelinq::ServiceAnnouncement>(&m)) {
      check(a->name.size() <= 3 * stagelinq::kMaxServiceNameBytes);
      continue;
    }
    if (std::holds_alternative<stagelinq::TimestampMessage>(m) ||
        std::holds_alternative<stagelinq::ServiceRequestMessage>(m) ||
        std::holds_alternative<stagelinq::UnknownMessage>(m) ||
        std::holds_alternative<stagelinq::NameTooLong>(m)) {
      continue;
    }
    co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static asio::ip::tcp::acceptor acceptor(io,
                                          asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (size == 0) return 0;
  auto server = std::make_shared<asio::ip::tcp::socket>(io);
  asio::ip::tcp::socket client(io);
  // libFuzzer's time-out alarm can interrupt these calls; that is no finding.
  std::error_code ec;
  do {
    client.close(ec);
    client.connect(acceptor.local_endpoint(), ec);
  } while (ec == std::errc::interrupted);
  if (ec) return 0;
  // An interrupted connect may still have completed in the kernel: a
  // connection left over in the backlog is not this input's, so only the
  // one from this client is read.
  for (;;) {
    do {
      acceptor.accept(*server, ec);
    } while (ec == std::errc::interrupted);
    if (ec) return 0;
    std::error_code a, b;
    if (server->remote_endpoint(a) == client.local_endpoint(b) && !a && !b) break;
    server->close(ec);
  }
  asio::write(client, asio::buffer(data + 1, size - 1), ec);
  client.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  auto done = asio::co_spawn(io, read_all(server, data[0] & 1, size - 1), asio::use_future);
  io.restart();
  io.run();
  done.get();
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  const stagelinq::Token t{1, 2, 3};
  std::vector<std::uint8_t> directory = {0};
  for (const auto& m : {stagelinq::build_service_announcement(t, "StateMap", 5),
                        stagelinq::build_timestamp_message(t), stagelinq::build_service_request(t)}) {
    directory.insert(directory.end(), m.begin(), m.end());
  }
  std::vector<std::uint8_t> frames = {1, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40};
  return {directory, frames};
}
