/*
 * Keeps the latest pause end in one atomic number, which the silence and age checks read as their
 * earliest starting point.
 */
#include "rt/pause_mark.h"

#include <algorithm>

namespace rt {

void PauseMark::note_end(Instant at) {
  const auto rep = at.time_since_epoch().count();
  auto seen = end_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has noted a later
  // instant.
  while (seen < rep && !end_.compare_exchange_weak(seen, rep, std::memory_order_relaxed)) {
  }
}

std::optional<Instant> PauseMark::since() const {
  const auto rep = end_.load(std::memory_order_relaxed);
  if (rep == kNone) return std::nullopt;
  return Instant(Duration(rep));
}

Instant PauseMark::heard_from(Instant last) const {
  const auto end = since();
  return end ? std::max(last, *end) : last;
}

bool PauseMark::silent_beyond(std::optional<Instant> last, Instant now, Duration limit) const {
  if (!last) return false;
  const Instant from = heard_from(*last);
  // With a pause ending at 10 s, `last` 0 s, `now` 12 s and limit 5 s, silence is 2 s: false.
  return now > from && now - from > limit;
}

bool PauseMark::since_pause(std::optional<Instant> at) const {
  if (!at) return false;
  const auto end = since();
  return !end || *at >= *end;
}

}  // namespace rt
