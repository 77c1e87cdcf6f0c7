#pragma once
// Reassembly of chunked QTN commands (datagram type 5), keyed by the chunk's
// 32-byte Hash. Owned by the listener task alone: no lock, no logging (the
// listener logs the outcomes).
//
// A set completes only when it is whole: with TotalPackets N > 0, every Order
// 0..N-1 is present and the joined length equals Total (an Order >= N is
// refused); with TotalPackets 0, the Orders present are exactly 0..k-1 and
// their lengths add up to exactly Total. The first chunk of a set fixes Total
// and TotalPackets; a repeated Order replaces the earlier data.
//
// Hostile input cannot grow the table without bound: at most `max_pending`
// sets (the least recently fed one is evicted for a new set that is left
// pending; a chunk that completes or fails on its own needs no place), Total
// at most `max_total` bytes, stored data never beyond Total, at most
// `max_chunks` chunks per set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "qtn/messages.h"
#include "rt/clock.h"

namespace networking {

using ChunkMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;

// True once the chunks make up the whole payload (rules above).
bool reassembly_complete(std::uint32_t total_packets, std::uint64_t total, const ChunkMap& chunks);

// One chunked command being collected.
struct Reassembly {
  rt::Instant last_chunk_at{};
  std::uint64_t total = 0;
  ChunkMap chunks;
  std::uint32_t total_packets = 0;
  std::uint64_t stored_bytes = 0;  // summed length of `chunks`
};

struct ReassemblyLimits {
  std::size_t max_pending = 64;
  std::uint64_t max_total = 1024 * 1024;
  std::size_t max_chunks = 2048;
  rt::Duration expiry = std::chrono::seconds(10);
};

namespace chunk_outcome {
// Stored; the set is still incomplete.
struct Pending {};
// The set is whole: its data joined in Order.
struct Complete {
  std::vector<std::uint8_t> payload;
};
// Hash is not 32 bytes: dropped without a word.
struct BadHash {};
// The chunk was refused; the set (if any) stays as it was.
struct TotalTooLarge {
  std::uint64_t total;
};
struct OrderBeyondTotal {
  std::uint32_t order;
  std::uint32_t total_packets;
};
// The set can never complete and was removed.
struct LengthMismatch {
  std::uint64_t stored;
  std::size_t chunks;
  std::uint64_t total;
};
struct TooManyChunks {
  std::size_t chunks;
};
}  // namespace chunk_outcome

using ChunkOutcome = std::variant<chunk_outcome::Pending, chunk_outcome::Complete, chunk_outcome::BadHash,
                                  chunk_outcome::TotalTooLarge, chunk_outcome::OrderBeyondTotal,
                                  chunk_outcome::LengthMismatch, chunk_outcome::TooManyChunks>;

class ChunkReassembler {
 public:
  using Key = std::array<std::uint8_t, 32>;

  explicit ChunkReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Files one decoded chunk that arrived at `now`. `evicted` is set when a set
  // had to make room for this one.
  ChunkOutcome add(qtn::BinaryMessage chunk, rt::Instant now, bool* evicted = nullptr);

  struct SweepResult {
    std::size_t removed = 0;
    std::size_t remaining = 0;
  };
  // Removes every set whose last chunk came `expiry` or longer before `now`.
  SweepResult sweep(rt::Instant now);

  std::size_t pending() const { return sets_.size(); }
  const std::map<Key, Reassembly>& sets() const { return sets_; }
  const ReassemblyLimits& limits() const { return limits_; }

 private:
  ChunkOutcome file(Reassembly& set, qtn::BinaryMessage& chunk, rt::Instant now) const;

  ReassemblyLimits limits_;
  std::map<Key, Reassembly> sets_;
};

}  // namespace networking
