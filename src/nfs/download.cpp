// Whole-file download with up to six READs in flight.

#include <fmt/format.h>

#include <array>
#include <deque>

#include "nfs/client.h"
#include "rt/bytes.h"
#include "rt/limits.h"

namespace nfs {

namespace {

constexpr std::uint32_t kChunk = 8192;
constexpr std::size_t kMaxInFlight = 6;

struct Request {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
};

struct InFlight {
  bool used = false;
  std::uint32_t xid = 0;
  Request req;
  rt::Instant last_send{};
};

Bytes read_args(const Handle& h, const Request& r) {
  Bytes args(h.begin(), h.end());
  put_be32(args, r.offset);
  put_be32(args, r.count);
  put_be32(args, 0);
  return args;
}

}  // namespace

asio::awaitable<std::expected<Bytes, std::string>> NfsClient::download_file(const Handle& handle,
                                                                            std::uint32_t size) {
  return download_file(handle, size, rt::kMaxAudioFileBytes);
}

asio::awaitable<std::expected<Bytes, std::string>> NfsClient::download_file(const Handle& handle,
                                                                            std::uint32_t size,
                                                                            std::uint64_t max_bytes) {
  if (size == 0) co_return Bytes{};
  if (size > max_bytes) {
    co_return std::unexpected(fmt::format("file size {} exceeds the limit of {} bytes", size, max_bytes));
  }
  Bytes result(size, 0);
  // The queue of requests not yet sent: the file's chunks in order (a cursor),
  // then the remainders of short replies, first in first out.
  std::uint64_t next_chunk = 0;
  std::deque<Request> requeued;
  auto queue_empty = [&] { return next_chunk >= size && requeued.empty(); };
  auto pop_queue = [&] {
    if (next_chunk < size) {
      const Request r{static_cast<std::uint32_t>(next_chunk),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - next_chunk))};
      next_chunk += r.count;
      return r;
    }
    const Request r = requeued.front();
    requeued.pop_front();
    return r;
  };

  std::array<InFlight, kMaxInFlight> flight{};
  std::size_t in_flight = 0;
  std::uint32_t remaining = size;
  rt::Instant last_progress = transport_->now();

  auto send = [&](const InFlight& f) -> asio::awaitable<void> {
    // A failed send is not reported: the request stays in flight and goes again after the re-send period.
    (void)co_await transport_->send(
        encode_call(f.xid, kNfsProgram, kNfsVersion, kProcRead, read_args(handle, f.req)), nfs_port_);
  };

  transport_->drain();
  while (true) {
    if (remaining == 0) co_return result;
    while (in_flight < kMaxInFlight && !queue_empty()) {
      auto& slot = *std::find_if(flight.begin(), flight.end(), [](const InFlight& f) { return !f.used; });
      slot = InFlight{true, next_xid(), pop_queue(), transport_->now()};
      ++in_flight;
      co_await send(slot);
    }
    if (queue_empty() && in_flight == 0) co_return result;

    if (const auto got = co_await transport_->receive(recv_buf_, timing_.read_wait); got && got->from_host) {
      const ByteSpan d(recv_buf_.data(), got->size);
      const auto xid = rt::be32_at(d, 0);
      const auto it = xid ? std::find_if(flight.begin(), flight.end(),
                                         [&](const InFlight& f) { return f.used && f.xid == *xid; })
                          : flight.end();
      if (it != flight.end()) {
        const Request req = it->req;
        it->used = false;
        --in_flight;
        const auto data = parse_read_data(d);
        if (!data) co_return std::unexpected(fmt::format("read at offset {}: {}", req.offset, data.error()));
        // Never more than was asked for: an over-long reply must not write
        // over the next request's range.
        const std::uint32_t n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({req.count, std::uint64_t{size} - req.offset, data->size()}));
        std::copy_n(data->begin(), n, result.begin() + req.offset);
        remaining -= std::min(remaining, n);
        // An empty reply is no progress, so a server that only sends those ends in the stall error.
        if (n > 0) last_progress = transport_->now();
        if (n < req.count && std::uint64_t{req.offset} + n < size) {
          requeued.push_back(Request{req.offset + n, req.count - n});
        }
      }
    }

    const auto now = transport_->now();
    for (auto& f : flight) {
      if (!f.used || now - f.last_send <= timing_.resend_after) continue;
      f.last_send = now;
      co_await send(f);
    }
    if (now - last_progress > timing_.stall_after) {
      co_return std::unexpected(
          fmt::format("NFS download stalled with {} of {} bytes remaining", remaining, size));
    }
  }
}

}  // namespace nfs
