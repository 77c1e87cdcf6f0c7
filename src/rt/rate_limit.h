#pragma once
// Rate limit for log lines that a datagram can cause. A hostile sender must
// never turn into a log flood, so such a line is written at most `burst`
// times (once by default) per period for each kind and sender, and the line
// that is written says how many were left out since the last one. The table is bounded because sender
// addresses can be spoofed: when it is full, senders without a place share
// one entry per kind.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/clock.h"

namespace rt {

class LogRateLimiter {
 public:
  static constexpr Duration kDefaultPeriod = std::chrono::seconds(10);
  static constexpr std::size_t kDefaultMaxKeys = 256;

  // `burst`: lines admitted per period and key, for lines that ordinary
  // traffic also writes a few of at once.
  explicit LogRateLimiter(std::shared_ptr<const Clock> clock = steady_clock(),
                          Duration period = kDefaultPeriod, std::size_t max_keys = kDefaultMaxKeys,
                          std::size_t burst = 1);

  // Thread-safe. nullopt: leave the line out. Otherwise write it, with the
  // returned count of lines left out before it (0 for the first).
  std::optional<std::uint64_t> admit(std::string_view kind, std::string_view sender);

 private:
  struct Entry {
    std::string kind;
    std::string sender;
    Instant last{};    // the last line admitted
    Instant window{};  // the start of the period that counts `admitted`
    std::size_t admitted = 0;
    std::uint64_t suppressed = 0;
  };
  Entry* find_or_add(std::string_view kind, std::string_view sender, Instant now);

  std::shared_ptr<const Clock> clock_;
  Duration period_;
  std::size_t max_keys_;
  std::size_t burst_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// " (N similar lines left out)" when N > 0, else "": the suffix for an admitted line.
std::string suppressed_suffix(std::uint64_t left_out);

}  // namespace rt
