/*
 * World joins a fixture file tree, a manual clock and the fixture's transport to a real NfsClient,
 * and run drives one coroutine at a time to its end. Tests must call connect before mount, count
 * or any use of client, because core, transport and client are empty until then. The clock and the
 * transport stay reachable through World, so a test can measure elapsed time and read what was
 * sent.
 */
#pragma once
// A client on the fixture's protocol logic, without sockets, on a manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "nfs-fixture/fixture.h"
#include "nfs/client.h"

namespace nfs_test {

// Runs one awaitable to completion; the fake transport never really waits.
template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [&](std::exception_ptr e) { err = e; });
  io.run();
  // An exception leaves out empty, so it must be rethrown before out is read.
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline nfs_fixture::Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  nfs_fixture::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    // Equal seeds give equal bytes, so a run can be repeated exactly.
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Lends a transport to a client, so that a test still reads it after the client is gone.
class Lent final : public nfs::Transport {
 public:
  explicit Lent(std::shared_ptr<nfs::Transport> t) : t_(std::move(t)) {}
  asio::awaitable<bool> send(std::span<const std::uint8_t> d, std::uint16_t port) override {
    return t_->send(d, port);
  }
  asio::awaitable<std::optional<nfs::Received>> receive(std::span<std::uint8_t> b,
                                                        std::chrono::nanoseconds timeout) override {
    return t_->receive(b, timeout);
  }
  void drain() override { t_->drain(); }
  asio::awaitable<void> pause(std::chrono::nanoseconds d) override { return t_->pause(d); }
  rt::Instant now() const override { return t_->now(); }

 private:
  std::shared_ptr<nfs::Transport> t_;
};

struct World {
  static constexpr const char* kHost = "10.0.0.1";
  static constexpr std::uint16_t kServicePort = 2049;

  std::shared_ptr<nfs_fixture::FixtureFs> fs = std::make_shared<nfs_fixture::FixtureFs>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<nfs_fixture::FixtureCore> core;
  std::shared_ptr<nfs_fixture::FixtureTransport> transport;
  std::optional<nfs::NfsClient> client;

  std::expected<void, std::string> connect(nfs_fixture::FaultPlan plan = {}, nfs::Timing timing = {}) {
    core = std::make_shared<nfs_fixture::FixtureCore>(fs, plan, kServicePort);
    transport = std::make_shared<nfs_fixture::FixtureTransport>(core, clock);
    auto c = run(nfs::NfsClient::connect(std::make_unique<Lent>(transport), kHost, timing));
    if (!c) return std::unexpected(c.error());
    client.emplace(std::move(*c));
    return {};
  }
  nfs::Handle mount() {
    auto h = run(client->mount("/C/"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed mount is recorded
    // here and the test goes on with a default handle.
    EXPECT_TRUE(h) << (h ? "" : h.error());
    return h ? *h : nfs::Handle{};
  }
  std::size_t count(std::uint32_t procedure, std::uint32_t program = nfs::kNfsProgram) const {
    std::size_t n = 0;
    // Procedure numbers repeat between programs (1 is GETATTR in NFS and MNT in MOUNT), so both
    // must match.
    for (const auto& r : core->log()) n += r.program == program && r.procedure == procedure;
    return n;
  }
};

}  // namespace nfs_test
