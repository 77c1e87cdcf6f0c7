// Throughput of a 64 MiB download from the NFS fixture server on loopback:
// the client's download_file against a bare loop on the same fixture thread
// (8192-byte READs of the same file, 6 in flight, no retry bookkeeping, no
// faults). The goal is at least 0.7 of the bare loop's bytes per second.
// Each case reports the median of 5 runs.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "nfs-fixture/fixture.h"
#include "nfs/client.h"
#include "rt/bytes.h"

namespace {

constexpr std::uint32_t kFileBytes = 64u << 20;
constexpr std::uint32_t kChunk = 8192;
constexpr std::size_t kInFlight = 6;

struct Served {
  std::shared_ptr<nfs_fixture::FixtureFs> fs = std::make_shared<nfs_fixture::FixtureFs>();
  std::unique_ptr<nfs_fixture::FixtureServer> server;
  Served() {
    nfs_fixture::Bytes data(kFileBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    fs->add_file("/C/big.bin", std::move(data));
    server = std::make_unique<nfs_fixture::FixtureServer>(fs, nfs_fixture::FaultPlan{}, "127.0.0.1", 0, "");
  }
};

Served& served() {
  static Served s;
  return s;
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

// A client with the big file resolved, or the error text.
struct Opened {
  std::optional<nfs::NfsClient> client;
  std::optional<nfs::LookupResult> file;
  std::string error;
};

Opened open_big_file(asio::io_context& io) {
  Opened o;
  auto c =
      run(io, nfs::NfsClient::connect("127.0.0.1", nfs::Timing{.portmap_port = served().server->port()}));
  if (!c) {
    o.error = c.error();
    return o;
  }
  o.client.emplace(std::move(*c));
  const auto root = run(io, o.client->mount("/C/"));
  auto f = root ? run(io, o.client->resolve_path(*root, "big.bin")) : std::unexpected(root.error());
  if (!f) {
    o.error = f.error();
    return o;
  }
  o.file = *f;
  return o;
}

void BM_ClientDownload(benchmark::State& state) {
  asio::io_context io;
  Opened o = open_big_file(io);
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  auto& client = o.client;
  const auto& file = o.file;
  for (auto _ : state) {
    auto data = run(io, client->download_file(file->handle, file->attr.size));
    if (!data || data->size() != kFileBytes) return state.SkipWithError("download failed");
    benchmark::DoNotOptimize(data->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

// The same READs with a blocking socket: send six, then one more per reply.
void BM_BareLoop(benchmark::State& state) {
  asio::io_context io;
  Opened o = open_big_file(io);
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const auto& file = o.file;

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(served().server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> buf(nfs::kReceiveBufferBytes);
  std::uint32_t xid = 1u << 30;
  for (auto _ : state) {
    std::vector<std::uint8_t> result(kFileBytes);
    std::vector<std::uint32_t> offset_of(kFileBytes / kChunk + kInFlight);
    const std::uint32_t base = xid;
    std::uint32_t next = 0, received = 0;
    auto send_next = [&] {
      nfs::Bytes args(file->handle.begin(), file->handle.end());
      nfs::put_be32(args, next);
      nfs::put_be32(args, kChunk);
      nfs::put_be32(args, 0);
      const auto call = nfs::encode_call(xid, nfs::kNfsProgram, nfs::kNfsVersion, nfs::kProcRead, args);
      offset_of[xid - base] = next;
      ++xid;
      next += kChunk;
      ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    for (std::size_t i = 0; i < kInFlight && next < kFileBytes; ++i) send_next();
    while (received < kFileBytes) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return state.SkipWithError("bare loop lost a datagram");
      }
      const std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
      const auto data = nfs::parse_read_data(d);
      const std::uint32_t at = offset_of[*rt::be32_at(d, 0) - base];
      std::copy(data->begin(), data->end(), result.begin() + at);
      received += static_cast<std::uint32_t>(data->size());
      if (next < kFileBytes) send_next();
    }
    benchmark::DoNotOptimize(result.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

BENCHMARK(BM_ClientDownload)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareLoop)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
