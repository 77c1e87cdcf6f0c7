// Whole-file download with up to six READs in flight.

#include <fmt/format.h>

#include <array>
#include <deque>
#include <optional>

#include "nfs/client.h"
#include "rt/bytes.h"
#include "rt/grow.h"
#include "rt/limits.h"

namespace nfs {

namespace {

constexpr std::uint32_t kChunk = 8192;
constexpr std::size_t kMaxInFlight = 6;
// How far new requests may run ahead of the first byte not yet received.
constexpr std::uint64_t kMaxAhead = 1024 * 1024;
// A lease grows by this much at a time, ahead of the requests it covers.
constexpr std::uint64_t kLeaseStep = 256 * 1024;
// How often a download waiting for room asks whether to go on.
constexpr std::chrono::seconds kRoomPoll{1};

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

asio::awaitable<std::expected<rt::GrowBuffer, std::string>> NfsClient::download_file(const Handle& handle,
                                                                                     std::uint32_t size) {
  return download_file(handle, size, rt::kMaxAudioFileBytes);
}

asio::awaitable<std::expected<rt::GrowBuffer, std::string>> NfsClient::download_file(
    const Handle& handle, std::uint32_t size, std::uint64_t max_bytes, KeepGoing keep_going,
    rt::ByteBudget::Lease* lease) {
  if (size == 0) co_return rt::GrowBuffer{};
  if (size > max_bytes) {
    co_return std::unexpected(fmt::format("file size {} exceeds the limit of {} bytes", size, max_bytes));
  }
  // Grows with the bytes that arrive: the size a player announces is a
  // ceiling, reserved as address space only, and what arrived never moves.
  rt::GrowBuffer result(size);
  // The queue of requests not yet sent: the file's chunks in order (a cursor),
  // then the remainders of short replies, first in first out.
  std::uint64_t next_chunk = 0;
  std::deque<Request> requeued;
  std::array<InFlight, kMaxInFlight> flight{};
  std::size_t in_flight = 0;
  auto queue_empty = [&] { return next_chunk >= size && requeued.empty(); };
  // Every byte below this has arrived.
  auto lowest_missing = [&] {
    std::uint64_t low = next_chunk;
    for (const auto& f : flight)
      if (f.used) low = std::min<std::uint64_t>(low, f.req.offset);
    for (const auto& r : requeued) low = std::min<std::uint64_t>(low, r.offset);
    return low;
  };
  // The lease's bytes cover every request sent: it grows a step at a time,
  // and only while the budget has room.
  auto lease_target = [&] {
    const std::uint64_t end = std::min<std::uint64_t>(size, next_chunk + kChunk);
    return std::min<std::uint64_t>(size, (end + kLeaseStep - 1) / kLeaseStep * kLeaseStep);
  };
  std::uint64_t leased = lease ? lease->held() : 0;
  auto covered = [&] {
    if (!lease || std::min<std::uint64_t>(size, next_chunk + kChunk) <= leased) return true;
    if (!lease->try_grow_to(lease_target())) return false;
    leased = lease_target();
    return true;
  };
  auto pop_queue = [&]() -> std::optional<Request> {
    // New chunks run at most kMaxAhead past the first missing byte, so the
    // buffer cannot grow far beyond what arrived; the remainders come first then.
    if (next_chunk < size && next_chunk < lowest_missing() + kMaxAhead && covered()) {
      const Request r{static_cast<std::uint32_t>(next_chunk),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - next_chunk))};
      next_chunk += r.count;
      return r;
    }
    if (requeued.empty()) return std::nullopt;
    const Request r = requeued.front();
    requeued.pop_front();
    return r;
  };

  std::uint32_t remaining = size;
  // Progress is at least stall_bytes (or the rest) within stall_after; a
  // window opens at the start and again each time it is reached.
  rt::Instant window_start = transport_->now();
  std::uint64_t window_bytes = 0;
  std::uint64_t window_goal = std::min<std::uint64_t>(timing_.stall_bytes, remaining);

  auto send = [&](const InFlight& f) -> asio::awaitable<void> {
    // A failed send is not reported: the request stays in flight and goes again after the re-send period.
    (void)co_await transport_->send(
        encode_call(f.xid, kNfsProgram, kNfsVersion, kProcRead, read_args(handle, f.req)), nfs_port_);
  };

  transport_->drain();
  while (true) {
    if (remaining == 0) co_return result;
    while (in_flight < kMaxInFlight) {
      if (keep_going && !keep_going()) co_return std::unexpected(std::string(kDownloadStopped));
      const auto next = pop_queue();
      if (!next) break;
      auto& slot = *std::find_if(flight.begin(), flight.end(), [](const InFlight& f) { return !f.used; });
      slot = InFlight{true, next_xid(), *next, transport_->now()};
      ++in_flight;
      co_await send(slot);
    }
    if (queue_empty() && in_flight == 0) co_return result;
    if (in_flight == 0 && lease) {
      // Nothing in flight and no room for the next request: the download
      // waits for bytes to come free, and the wait is not the player's stall.
      while (!co_await lease->grow_to(lease_target(), kRoomPoll))
        if (keep_going && !keep_going()) co_return std::unexpected(std::string(kDownloadStopped));
      leased = lease_target();
      window_start = transport_->now();
      window_bytes = 0;
      continue;
    }

    if (const auto got = co_await transport_->receive(recv_buf_, timing_.read_wait); got && got->from_host) {
      const ByteSpan d(recv_buf_.data(), got->size);
      const auto xid = rt::be32_at(d, 0);
      const auto it = xid ? std::find_if(flight.begin(), flight.end(),
                                         [&](const InFlight& f) { return f.used && f.xid == *xid; })
                          : flight.end();
      if (it != flight.end()) {
        const Request req = it->req;
        const auto data = parse_read_data(d);
        if (!data) co_return std::unexpected(fmt::format("read at offset {}: {}", req.offset, data.error()));
        // Never more than was asked for: an over-long reply must not write
        // over the next request's range.
        const std::uint32_t n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({req.count, std::uint64_t{size} - req.offset, data->size()}));
        // An empty reply is treated as a lost one: the request stays in flight
        // and goes again by the re-send period, not at once, so a file whose
        // size is claimed larger than its data does not flood the player.
        if (n > 0) {
          it->used = false;
          --in_flight;
          result.place_at(req.offset, data->first(n));
          remaining -= std::min(remaining, n);
          window_bytes += n;
          if (n < req.count && std::uint64_t{req.offset} + n < size) {
            requeued.push_back(Request{req.offset + n, req.count - n});
          }
        }
      }
    }

    const auto now = transport_->now();
    if (window_bytes >= window_goal) {
      window_start = now;
      window_bytes = 0;
      window_goal = std::min<std::uint64_t>(timing_.stall_bytes, remaining);
    }
    for (auto& f : flight) {
      if (!f.used || now - f.last_send <= timing_.resend_after) continue;
      f.last_send = now;
      co_await send(f);
    }
    if (now - window_start > timing_.stall_after) {
      co_return std::unexpected(
          fmt::format("NFS download stalled with {} of {} bytes remaining", remaining, size));
    }
  }
}

}  // namespace nfs
