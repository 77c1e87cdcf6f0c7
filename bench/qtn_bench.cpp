// Cost of the QTN sends: one DeckPacket encoded and sent to a loopback
// receiver (the 10 ms push loop's unit of work, with its allocation count),
// and a 1 MB payload encoded and cut into chunks (pacing excluded).
//
// The 1 MB cases allocate a few megabytes per iteration; on machines where
// page faults are slow, glibc handing that memory back and forth dominates
// (compare with MALLOC_TOP_PAD_=8000000 in the environment).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "alloc_counter.h"
#include "qtn/messages.h"
#include "qtn/sender.h"

namespace {

// A bound UDP socket on 127.0.0.1 that nobody reads: the kernel drops what
// overflows its buffer, the sender's sendto() still completes.
struct Sink {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  Sink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd); }
};

qtn::DeckPacket sample_deck() {
  return {1.0123, 93.456, 23.75, 0.31, 126.4, 301.2, 0.5f, 0.5f, 0.5f, 2, 3, 4};
}

// Runs `body` as a coroutine on a private io_context, rethrowing what escapes it.
template <typename F>
void run_on_context(F body) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_DeckPacketEncodeAndSend(benchmark::State& state) {
  Sink sink;
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", sink.port, false).value();
  sender->shift_decks = true;
  const auto packet = sample_deck();
  std::uint64_t allocations = 0;
  std::int64_t failures = 0;
  run_on_context([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 16; ++i) co_await sender->send_deck(packet);  // warm the buffers and frame cache
    const auto before = g_allocations.load();
    for (auto _ : state) {
      auto r = co_await sender->send_deck(packet);
      failures += !r;
    }
    allocations = g_allocations.load() - before;
  });
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["failed_sends"] = static_cast<double>(failures);
}
BENCHMARK(BM_DeckPacketEncodeAndSend);

void BM_DeckPacketEncode(benchmark::State& state) {
  const auto packet = sample_deck();
  std::vector<std::uint8_t> buf;
  buf.reserve(256);
  for (auto _ : state) {
    buf.clear();
    benchmark::DoNotOptimize(qtn::encode_into(packet, buf));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_DeckPacketEncode);

void BM_Chunked1MBPayloadEncodeAndChunk(benchmark::State& state) {
  const std::vector<std::uint8_t> waveform(1 << 20, 0x5a);
  const std::string key = qtn::track_key("Some Track Title");
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto payload = qtn::encode(qtn::WaveformPayload{qtn::payload_hash(key), waveform, false}).value();
    auto dgrams = qtn::build_chunks(qtn::kTypeChunk, "waveform", payload).value();
    chunks = dgrams.size();
    benchmark::DoNotOptimize(dgrams.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Chunked1MBPayloadEncodeAndChunk)->Unit(benchmark::kMillisecond);

void BM_Chunked1MBPayloadEncodeChunkAndSend(benchmark::State& state) {
  Sink sink;
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", sink.port, false).value();
  const std::vector<std::uint8_t> waveform(1 << 20, 0x5a);
  const std::string key = qtn::track_key("Some Track Title");
  run_on_context([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto payload = qtn::encode(qtn::WaveformPayload{qtn::payload_hash(key), waveform, false}).value();
      auto dgrams = qtn::build_chunks(qtn::kTypeChunk, "waveform", payload).value();
      for (const auto& d : dgrams) co_await sender->send_raw(d);  // no pacing here
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Chunked1MBPayloadEncodeChunkAndSend)->Unit(benchmark::kMillisecond);

}  // namespace
