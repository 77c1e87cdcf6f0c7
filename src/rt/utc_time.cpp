/*
 * Formats a system clock time as UTC text by splitting it into calendar fields and a microsecond
 * remainder, which both formatters share.
 */
#include "rt/utc_time.h"

#include <fmt/format.h>

#include <ctime>

namespace rt {

namespace {

struct Split {
  std::tm tm{};
  long long micros = 0;
};

Split split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1'000'000;
  long long frac = us % 1'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, corrected to -1 and 999999, which prints as 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  Split s;
  const std::time_t tt = static_cast<std::time_t>(secs);
  ::gmtime_r(&tt, &s.tm);
  s.micros = frac;
  return s;
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto s = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                     s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.micros);
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const auto s = split(t);
  return fmt::format("{:04}-{:02}-{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
}

}  // namespace rt
