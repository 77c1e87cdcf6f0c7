// Throughput of a 64 MiB download from the NFS fixture server on loopback:
// the client's download_file against a bare loop on the same fixture thread
// (8192-byte READs of the same file, 6 in flight, no retry bookkeeping, no
// faults, its own RPC bytes). The goal is at least 0.9 of the bare loop's
// bytes per second of wall time. Each case reports the median of 5 runs.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "nfs-fixture/fixture.h"
#include "nfs/client.h"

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

// Runs the io_context until `a` is done, and no longer: a timer the client
// leaves armed (an attempt's) must not hold the benchmark until it fires.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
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

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The same READs with a blocking socket: send six, then one more per reply.
// Its own RPC bytes, written and read in place, so that a slower codec in
// the client shows as a lower ratio instead of slowing both sides.
void BM_BareLoop(benchmark::State& state) {
  asio::io_context io;
  Opened o = open_big_file(io);
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const auto& file = o.file;
  constexpr std::size_t kHandle = 32;
  if (file->handle.size() != kHandle) return state.SkipWithError("unexpected file handle size");

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(served().server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // ONC RPC call, AUTH_UNIX (stamp, empty machine name, uid 0, gid 0, no
  // groups), null verifier, then READ's handle, offset, count, total count.
  std::array<std::uint8_t, 15 * 4 + kHandle + 12> call{};
  {
    const std::uint32_t header[] = {0, 0, 2, 100003, 2, 6, 1, 20, 0xDEADBEEF, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(header); ++i) put32(call.data() + 4 * i, header[i]);
    std::copy(file->handle.begin(), file->handle.end(), call.begin() + 60);
    put32(call.data() + 60 + kHandle + 4, kChunk);
  }
  std::array<std::uint8_t, 9216> buf{};
  std::uint32_t xid = 1u << 30;
  for (auto _ : state) {
    // Not zero-filled: every byte is written by a reply.
    const auto result = std::make_unique_for_overwrite<std::uint8_t[]>(kFileBytes);
    std::vector<std::uint32_t> offset_of(kFileBytes / kChunk + kInFlight);
    const std::uint32_t base = xid;
    std::uint32_t next = 0, received = 0;
    auto send_next = [&] {
      put32(call.data(), xid);
      put32(call.data() + 60 + kHandle, next);
      offset_of[xid - base] = next;
      ++xid;
      next += kChunk;
      ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    for (std::size_t i = 0; i < kInFlight && next < kFileBytes; ++i) send_next();
    while (received < kFileBytes) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // xid, REPLY, accepted, verifier (flavour, length, body), accept
      // status, NFS status, attributes (68 bytes), data length, data.
      if (n < 28) {
        ::close(fd);
        return state.SkipWithError("bare loop lost a datagram");
      }
      const std::size_t size = static_cast<std::size_t>(n);
      const std::size_t at = 24 + ((get32(buf.data() + 16) + 3u) & ~3u);
      if (size < at + 4 + 68 + 4 || get32(buf.data() + at - 4) != 0 || get32(buf.data() + at) != 0) {
        ::close(fd);
        return state.SkipWithError("bare loop got a failed READ");
      }
      const std::size_t length = std::min<std::size_t>(get32(buf.data() + at + 72), size - (at + 76));
      const std::uint32_t index = get32(buf.data()) - base;
      if (index >= offset_of.size() || offset_of[index] + length > kFileBytes) {
        ::close(fd);
        return state.SkipWithError("bare loop got a stray reply");
      }
      std::memcpy(result.get() + offset_of[index], buf.data() + at + 76, length);
      received += static_cast<std::uint32_t>(length);
      if (next < kFileBytes) send_next();
    }
    benchmark::DoNotOptimize(result.get());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

BENCHMARK(BM_ClientDownload)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareLoop)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace
