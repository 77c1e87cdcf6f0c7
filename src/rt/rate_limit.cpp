/*
 * Decides whether a log line is written, using a bounded table with one entry per kind and sender.
 * admit() finds or makes the entry under the lock, restarts its period if that has run out, then
 * either counts the line as left out or admits it and hands back the count so far.
 */
#include "rt/rate_limit.h"

#include <fmt/format.h>

namespace rt {
namespace {
constexpr std::string_view kOverflowSender = "*";
}

LogRateLimiter::LogRateLimiter(std::shared_ptr<const Clock> clock, Duration period, std::size_t max_keys,
                               std::size_t burst)
    : clock_(std::move(clock)),
      period_(period),
      max_keys_(max_keys < 2 ? 2 : max_keys),
      burst_(burst < 1 ? 1 : burst) {
  entries_.reserve(max_keys_);
}

LogRateLimiter::Entry* LogRateLimiter::find_or_add(std::string_view kind, std::string_view sender,
                                                   Instant now) {
  for (auto& e : entries_)
    if (e.kind == kind && e.sender == sender) return &e;
  if (entries_.size() >= max_keys_) {
    // Reuse a place whose sender has been quiet for a whole period and owes no count.
    for (auto& e : entries_) {
      if (e.sender != kOverflowSender && now - e.last >= period_ && e.suppressed == 0) {
        e.kind.assign(kind);
        e.sender.assign(sender);
        // A zero `window` makes admit() open a new period for the new owner.
        e.last = e.window = Instant{};
        e.admitted = 0;
        return &e;
      }
    }
    for (auto& e : entries_)
      if (e.kind == kind && e.sender == kOverflowSender) return &e;
    // The overflow entry of a new kind takes the oldest place.
    Entry* oldest = &entries_.front();
    for (auto& e : entries_)
      if (e.last < oldest->last) oldest = &e;
    oldest->kind.assign(kind);
    oldest->sender.assign(kOverflowSender);
    oldest->last = oldest->window = Instant{};
    oldest->admitted = 0;
    oldest->suppressed = 0;
    return oldest;
  }
  entries_.push_back(Entry{std::string(kind), std::string(sender), Instant{}, Instant{}, 0, 0});
  return &entries_.back();
}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view kind, std::string_view sender) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  Entry* e = find_or_add(kind, sender, now);
  // With a 10 s period and burst 1, a line at 100 s is admitted, those at 103 s and 107 s are
  // counted, and one at 111 s opens a new period and returns 2.
  if (e->window == Instant{} || now - e->window >= period_) {
    e->window = now;
    e->admitted = 0;
  }
  if (e->admitted >= burst_) {
    ++e->suppressed;
    return std::nullopt;
  }
  ++e->admitted;
  const std::uint64_t left_out = e->suppressed;
  e->suppressed = 0;
  e->last = now;
  return left_out;
}

std::string suppressed_suffix(std::uint64_t left_out) {
  if (left_out == 0) return {};
  return fmt::format(" ({} similar lines left out)", left_out);
}

}  // namespace rt
