#include "networking/reassembly.h"

#include <algorithm>

namespace networking {
namespace {

std::uint64_t summed_length(const ChunkMap& chunks) {
  std::uint64_t n = 0;
  for (const auto& [order, data] : chunks) n += data.size();
  return n;
}

// Orders present are exactly 0..size-1.
bool contiguous_from_zero(const ChunkMap& chunks) {
  return !chunks.empty() && chunks.rbegin()->first == chunks.size() - 1;
}

}  // namespace

bool reassembly_complete(std::uint32_t total_packets, std::uint64_t total, const ChunkMap& chunks) {
  if (total_packets != 0) {
    // Orders at or beyond the count never get in, so `size` counts 0..N-1 only;
    // the check still holds on its own for a map built elsewhere.
    if (chunks.size() != total_packets || !contiguous_from_zero(chunks)) return false;
  } else if (!contiguous_from_zero(chunks)) {
    return false;
  }
  return summed_length(chunks) == total;
}

// Files one chunk into `set` and judges the set. Outcomes other than Pending
// (and OrderBeyondTotal, which leaves the set untouched) mean the set is done
// with, whole or not.
ChunkOutcome ChunkReassembler::file(Reassembly& set, qtn::BinaryMessage& chunk, rt::Instant now) const {
  using namespace chunk_outcome;
  if (set.total_packets != 0 && chunk.order >= set.total_packets) {
    return OrderBeyondTotal{chunk.order, set.total_packets};
  }
  set.last_chunk_at = now;

  auto existing = set.chunks.find(chunk.order);
  if (existing == set.chunks.end() && set.chunks.size() >= limits_.max_chunks) {
    return TooManyChunks{set.chunks.size() + 1};
  }
  if (existing != set.chunks.end()) {
    set.stored_bytes -= existing->second.size();
    set.stored_bytes += chunk.data.size();
    existing->second = std::move(chunk.data);
  } else {
    set.stored_bytes += chunk.data.size();
    set.chunks.emplace(chunk.order, std::move(chunk.data));
  }

  // More data than Total can never add up to it: drop the set now, which
  // also keeps every set's memory within its Total.
  const bool all_present =
      set.total_packets != 0 ? set.chunks.size() == set.total_packets : contiguous_from_zero(set.chunks);
  if (set.stored_bytes > set.total ||
      (set.total_packets != 0 && all_present && set.stored_bytes != set.total)) {
    return LengthMismatch{set.stored_bytes, set.chunks.size(), set.total};
  }
  if (!all_present || set.stored_bytes != set.total) return Pending{};

  Complete done;
  done.payload.reserve(static_cast<std::size_t>(set.total));
  for (const auto& [order, data] : set.chunks)
    done.payload.insert(done.payload.end(), data.begin(), data.end());
  return done;
}

ChunkOutcome ChunkReassembler::add(qtn::BinaryMessage chunk, rt::Instant now, bool* evicted) {
  using namespace chunk_outcome;
  if (evicted) *evicted = false;
  if (chunk.hash.size() != std::tuple_size_v<Key>) return BadHash{};
  Key key;
  std::copy(chunk.hash.begin(), chunk.hash.end(), key.begin());

  auto it = sets_.find(key);
  if (it != sets_.end()) {
    ChunkOutcome outcome = file(it->second, chunk, now);
    if (!std::holds_alternative<Pending>(outcome) && !std::holds_alternative<OrderBeyondTotal>(outcome)) {
      sets_.erase(it);
    }
    return outcome;
  }

  if (chunk.total > limits_.max_total) return TotalTooLarge{chunk.total};
  // A new set is judged before it takes a place in the table, so a chunk that
  // completes or fails on its own (a one-chunk command, say) never evicts a
  // set that is still being collected.
  Reassembly fresh;
  fresh.last_chunk_at = now;
  fresh.total = chunk.total;
  fresh.total_packets = chunk.total_packets;
  ChunkOutcome outcome = file(fresh, chunk, now);
  if (!std::holds_alternative<Pending>(outcome)) return outcome;
  if (sets_.size() >= limits_.max_pending && !sets_.empty()) {
    auto oldest = std::min_element(sets_.begin(), sets_.end(), [](const auto& a, const auto& b) {
      return a.second.last_chunk_at < b.second.last_chunk_at;
    });
    sets_.erase(oldest);
    if (evicted) *evicted = true;
  }
  sets_.emplace(key, std::move(fresh));
  return outcome;
}

ChunkReassembler::SweepResult ChunkReassembler::sweep(rt::Instant now) {
  SweepResult r;
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (now - it->second.last_chunk_at >= limits_.expiry) {
      it = sets_.erase(it);
      ++r.removed;
    } else {
      ++it;
    }
  }
  r.remaining = sets_.size();
  return r;
}

}  // namespace networking
